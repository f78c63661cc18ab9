#include "heavy/archive_api.h"

const NorvaneArchiveApi kNorvaneArchiveApi{
    archive_write_new,
    archive_write_set_format_pax_restricted,
    archive_write_add_filter_gzip,
    archive_write_set_filter_option,
    archive_write_set_bytes_in_last_block,
    archive_write_open_fd,
    archive_write_header,
    archive_write_data,
    archive_write_close,
    archive_write_free,
    archive_error_string,
    archive_errno,
    archive_entry_new,
    archive_entry_free,
    archive_entry_update_pathname_utf8,
    archive_entry_set_filetype,
    archive_entry_set_perm,
    archive_entry_set_size,
    archive_entry_set_mtime,
};
