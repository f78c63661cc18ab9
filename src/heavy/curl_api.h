// libcurl's functions as the on-demand library hands them out, so that the
// HTTP client in sys/ uses the library without the executable linking it.
#pragma once

#include <curl/curl.h>

extern "C" {

struct NorvaneCurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* curl);
  // Variadic like the originals: pass long, pointer or curl_off_t exactly as
  // each option documents, never a plain int.
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  CURLcode (*easy_perform)(CURL* curl);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* line);
  void (*slist_free_all)(curl_slist* list);
  curl_mime* (*mime_init)(CURL* curl);
  void (*mime_free)(curl_mime* mime);
  curl_mimepart* (*mime_addpart)(curl_mime* mime);
  CURLcode (*mime_name)(curl_mimepart* part, const char* name);
  CURLcode (*mime_filename)(curl_mimepart* part, const char* filename);
  CURLcode (*mime_type)(curl_mimepart* part, const char* type);
  CURLcode (*mime_data)(curl_mimepart* part, const char* data, size_t size);
  CURLcode (*mime_data_cb)(curl_mimepart* part, curl_off_t size, curl_read_callback read, curl_seek_callback seek,
                           curl_free_callback free, void* arg);
};

// The table, defined in the on-demand library only (heavy/curl.cc).
extern const NorvaneCurlApi kNorvaneCurlApi;
}
