#include "heavy/mhd_api.h"

const NorvaneMhdApi kNorvaneMhdApi{
    MHD_start_daemon,
    MHD_quiesce_daemon,
    MHD_stop_daemon,
    MHD_get_connection_values,
    MHD_create_response_from_buffer,
    MHD_create_response_from_callback,
    MHD_add_response_header,
    MHD_queue_response,
    MHD_destroy_response,
};
