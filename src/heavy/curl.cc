#include "heavy/curl_api.h"

const NorvaneCurlApi kNorvaneCurlApi{
    curl_global_init,
    curl_easy_init,
    curl_easy_cleanup,
    curl_easy_setopt,
    curl_easy_getinfo,
    curl_easy_perform,
    curl_easy_strerror,
    curl_slist_append,
    curl_slist_free_all,
    curl_mime_init,
    curl_mime_free,
    curl_mime_addpart,
    curl_mime_name,
    curl_mime_filename,
    curl_mime_type,
    curl_mime_data,
    curl_mime_data_cb,
};
