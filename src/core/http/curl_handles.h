// RAII owners of libcurl handles, and the process-wide libcurl set-up.
//
// Thread-safety: GlobalInit may be called from any thread; each handle
// belongs to one thread at a time.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace tarn::http {

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Runs curl_global_init once per process; false when it failed.
bool GlobalInit();

// Appends one line to a header list, keeping ownership in `list`; false
// when curl could not allocate it.
bool AppendHeader(CurlSlist& list, const char* line);

}  // namespace tarn::http
