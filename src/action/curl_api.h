// The libcurl functions the HTTP client calls, taken from the shared library
// at run time: the program links no libcurl, so its start-up never pays for
// loading it and its dependencies.
#pragma once

#include <curl/curl.h>

#include "base/expected.h"

namespace fq::action {

struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_free) free;
  // Missing before libcurl 7.80; callers fall back to the error number.
  decltype(&curl_url_strerror) url_strerror;
};

// Opens the library by file name and takes its functions; "cannot load
// <name>: <reason>" when it or one of the functions is missing. The library
// stays loaded for the rest of the process.
Expected<CurlApi> openCurl(const char* library);

}  // namespace fq::action
