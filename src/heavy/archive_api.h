// libarchive's writing functions as the on-demand library hands them out, so
// that the source packer uses the library without the executable linking it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include <archive.h>
#include <archive_entry.h>

extern "C" {

struct NorvaneArchiveApi {
  archive* (*write_new)();
  int (*write_set_format_pax_restricted)(archive* a);
  int (*write_add_filter_gzip)(archive* a);
  int (*write_set_filter_option)(archive* a, const char* module, const char* option, const char* value);
  int (*write_set_bytes_in_last_block)(archive* a, int bytes);
  int (*write_open_fd)(archive* a, int fd);
  int (*write_header)(archive* a, archive_entry* entry);
  la_ssize_t (*write_data)(archive* a, const void* data, size_t size);
  int (*write_close)(archive* a);
  int (*write_free)(archive* a);
  const char* (*error_string)(archive* a);
  int (*errno_of)(archive* a);
  archive_entry* (*entry_new)();
  void (*entry_free)(archive_entry* entry);
  int (*entry_update_pathname_utf8)(archive_entry* entry, const char* name);
  void (*entry_set_filetype)(archive_entry* entry, unsigned int type);
  void (*entry_set_perm)(archive_entry* entry, mode_t perm);
  void (*entry_set_size)(archive_entry* entry, la_int64_t size);
  void (*entry_set_mtime)(archive_entry* entry, time_t sec, long nsec);
};

// The table, defined in the on-demand library only (heavy/archive.cc).
extern const NorvaneArchiveApi kNorvaneArchiveApi;
}
