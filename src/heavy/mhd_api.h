// libmicrohttpd's functions as the on-demand library hands them out, so that
// the loopback server in sys/ uses the library without the executable
// linking it.
#pragma once

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/types.h>
#endif

#include <cstdarg>
#include <cstdint>

#include <microhttpd.h>

extern "C" {

struct NorvaneMhdApi {
  MHD_Daemon* (*start_daemon)(unsigned int flags, uint16_t port, MHD_AcceptPolicyCallback apc, void* apc_cls,
                              MHD_AccessHandlerCallback dh, void* dh_cls, ...);
  MHD_socket (*quiesce_daemon)(MHD_Daemon* daemon);
  void (*stop_daemon)(MHD_Daemon* daemon);
  int (*get_connection_values)(MHD_Connection* connection, MHD_ValueKind kind, MHD_KeyValueIterator iterator,
                               void* iterator_cls);
  MHD_Response* (*create_response_from_buffer)(size_t size, void* buffer, MHD_ResponseMemoryMode mode);
  MHD_Response* (*create_response_from_callback)(uint64_t size, size_t block_size, MHD_ContentReaderCallback crc,
                                                 void* crc_cls, MHD_ContentReaderFreeCallback crfc);
  MHD_Result (*add_response_header)(MHD_Response* response, const char* header, const char* content);
  MHD_Result (*queue_response)(MHD_Connection* connection, unsigned int status_code, MHD_Response* response);
  void (*destroy_response)(MHD_Response* response);
};

// The table, defined in the on-demand library only (heavy/mhd.cc).
extern const NorvaneMhdApi kNorvaneMhdApi;
}
