// Loading libcurl with dlopen and taking its functions with dlsym.
#include "action/curl_api.h"

#include <dlfcn.h>

#include <string>

namespace fq::action {
namespace {

// Takes one function; remembers the first name that is missing.
template <class F>
void take(void* lib, const char* name, F& fn, const char*& missing) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  // Only the first failure is kept, so the error names the earliest missing function in the order
  // of the calls.
  if (fn == nullptr && missing == nullptr) {
    missing = name;
  }
}

}  // namespace

Expected<CurlApi> openCurl(const char* library) {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // library's symbols out of the lookups of others.
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // dlerror may return null, which must not reach the string concatenation.
    const char* why = dlerror();
    return Error(std::string("cannot load ") + library + ": " +
                 (why != nullptr ? why : "unknown reason"));
  }
  CurlApi api{};
  const char* missing = nullptr;
  take(lib, "curl_global_init", api.global_init, missing);
  take(lib, "curl_easy_init", api.easy_init, missing);
  take(lib, "curl_easy_setopt", api.easy_setopt, missing);
  take(lib, "curl_easy_perform", api.easy_perform, missing);
  take(lib, "curl_easy_getinfo", api.easy_getinfo, missing);
  take(lib, "curl_easy_reset", api.easy_reset, missing);
  take(lib, "curl_easy_cleanup", api.easy_cleanup, missing);
  take(lib, "curl_easy_strerror", api.easy_strerror, missing);
  take(lib, "curl_slist_append", api.slist_append, missing);
  take(lib, "curl_slist_free_all", api.slist_free_all, missing);
  take(lib, "curl_url", api.url, missing);
  take(lib, "curl_url_set", api.url_set, missing);
  take(lib, "curl_url_get", api.url_get, missing);
  take(lib, "curl_url_cleanup", api.url_cleanup, missing);
  take(lib, "curl_free", api.free, missing);
  // One check covers all the calls above. Unloading is possible here because the pointers in api
  // are dropped with it.
  if (missing != nullptr) {
    dlclose(lib);
    return Error(std::string("cannot load ") + library + ": function " +
                 missing + " is missing");
  }
  // Looked up without take, so that its absence leaves a null pointer instead of failing the load.
  api.url_strerror = reinterpret_cast<decltype(api.url_strerror)>(
      dlsym(lib, "curl_url_strerror"));
  // The handle is not closed, because the returned pointers lead into the library.
  return api;
}

}  // namespace fq::action
