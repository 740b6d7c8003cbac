#include "model/curl_library.h"

#include <dlfcn.h>

#include <cstdarg>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

namespace brelk {
namespace {

// libcurl built on GnuTLS (ABI 4, libcurl's since 2006), not the OpenSSL
// build, whose global set-up runs OpenSSL's too and keeps about 0.6 MB more
// resident. Either build loads GnuTLS, and its constructor sets it up, since
// librtmp and libldap need it.
constexpr const char* kCurlFile = "libcurl-gnutls.so.4";

using AnyFunction = void (*)();

// libcurl's own entry points, found in the opened library.
struct CurlFunctions {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
};

struct LibraryCloser {
  void operator()(void* library) const { dlclose(library); }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

struct OpenedCurl {
  LibraryHandle library;
  CurlFunctions functions;
};

template <class Function>
bool find(void* library, const char* name, Function& slot) {
  slot = reinterpret_cast<Function>(dlsym(library, name));
  return slot != nullptr;
}

Result<OpenedCurl> open_curl(const std::string& file) {
  dlerror();
  LibraryHandle library(dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL));
  if (!library) {
    const char* why = dlerror();
    return Error(fmt::format("не удалось загрузить библиотеку HTTP-клиента {}: {}", file,
                             why ? why : "причина неизвестна"));
  }
  OpenedCurl opened{std::move(library), {}};
  void* lib = opened.library.get();
  CurlFunctions& f = opened.functions;
  const char* missing = nullptr;
  auto need = [&](const char* name, auto& slot) {
    if (!missing && !find(lib, name, slot)) missing = name;
  };
  need("curl_global_init", f.global_init);
  need("curl_easy_init", f.easy_init);
  need("curl_easy_setopt", f.easy_setopt);
  need("curl_easy_perform", f.easy_perform);
  need("curl_easy_cleanup", f.easy_cleanup);
  need("curl_easy_reset", f.easy_reset);
  need("curl_easy_getinfo", f.easy_getinfo);
  need("curl_easy_strerror", f.easy_strerror);
  need("curl_slist_append", f.slist_append);
  need("curl_slist_free_all", f.slist_free_all);
  need("curl_share_init", f.share_init);
  need("curl_share_setopt", f.share_setopt);
  need("curl_share_cleanup", f.share_cleanup);
  need("curl_multi_init", f.multi_init);
  need("curl_multi_cleanup", f.multi_cleanup);
  need("curl_multi_add_handle", f.multi_add_handle);
  need("curl_multi_remove_handle", f.multi_remove_handle);
  need("curl_multi_perform", f.multi_perform);
  need("curl_multi_poll", f.multi_poll);
  need("curl_multi_wakeup", f.multi_wakeup);
  need("curl_multi_info_read", f.multi_info_read);
  need("curl_multi_strerror", f.multi_strerror);
  if (missing) {
    return Error(
        fmt::format("библиотека HTTP-клиента {} не подходит: в ней нет функции {}", file, missing));
  }
  return opened;
}

// The process's libcurl, opened at the first call. Never closed: a thread may
// still be inside it while the process exits.
struct LoadedCurl {
  OpenedCurl opened;
  std::string problem;  // empty once opened
};

const LoadedCurl& loaded() {
  static const LoadedCurl* const curl = [] {
    auto opened = open_curl(kCurlFile);
    if (!opened) return new LoadedCurl{{}, opened.error().message()};
    return new LoadedCurl{std::move(*opened), {}};
  }();
  return *curl;
}

const CurlFunctions* curl() {
  const LoadedCurl& c = loaded();
  return c.opened.library ? &c.opened.functions : nullptr;
}

using SshInit = int (*)(int);

// libssh2's own libssh2_init, among the opened library's dependencies.
SshInit real_ssh_init() {
  static const SshInit init = [] {
    void* library = loaded().opened.library.get();
    return library ? reinterpret_cast<SshInit>(dlsym(library, "libssh2_init")) : nullptr;
  }();
  return init;
}

}  // namespace

Status load_curl_library() {
  if (!curl()) return Error(loaded().problem);
  return {};
}

Status probe_curl_library(const std::string& file) {
  auto opened = open_curl(file);
  if (!opened) return opened.take_error();
  return {};
}

}  // namespace brelk

// The forwarders. The variadic setters pass on the one argument each option
// takes, read as the type libcurl reads it for that option's range.
extern "C" {

using brelk::curl;

CURLcode curl_global_init(long flags) {
  const auto* f = curl();
  return f ? f->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const auto* f = curl();
  return f ? f->easy_init() : nullptr;
}

CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  const auto* f = curl();
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code = CURLE_OK;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = f->easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = f->easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = f->easy_setopt(handle, option, va_arg(args, brelk::AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = f->easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    code = f->easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* handle) {
  const auto* f = curl();
  return f ? f->easy_perform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
  if (const auto* f = curl()) f->easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (const auto* f = curl()) f->easy_reset(handle);
}

// Every CURLINFO_* takes one pointer to where the value goes.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  const auto* f = curl();
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode code = f->easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return code;
}

const char* curl_easy_strerror(CURLcode code) {
  const auto* f = curl();
  return f ? f->easy_strerror(code) : brelk::loaded().problem.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* line) {
  const auto* f = curl();
  return f ? f->slist_append(list, line) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const auto* f = curl()) f->slist_free_all(list);
}

CURLSH* curl_share_init() {
  const auto* f = curl();
  return f ? f->share_init() : nullptr;
}

CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
  const auto* f = curl();
  if (!f) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode code = CURLSHE_OK;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      code = f->share_setopt(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      code = f->share_setopt(share, option, va_arg(args, brelk::AnyFunction));
      break;
    default:
      code = f->share_setopt(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return code;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const auto* f = curl();
  return f ? f->share_cleanup(share) : CURLSHE_NOT_BUILT_IN;
}

CURLM* curl_multi_init() {
  const auto* f = curl();
  return f ? f->multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const auto* f = curl();
  return f ? f->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  const auto* f = curl();
  return f ? f->multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  const auto* f = curl();
  return f ? f->multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const auto* f = curl();
  return f ? f->multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms,
                          int* ready) {
  const auto* f = curl();
  return f ? f->multi_poll(multi, extra, extra_count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const auto* f = curl();
  return f ? f->multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  const auto* f = curl();
  return f ? f->multi_info_read(multi, queued) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  const auto* f = curl();
  return f ? f->multi_strerror(code) : brelk::loaded().problem.c_str();
}

// libcurl's global set-up calls libssh2_init(0), and libssh2 then sets up
// OpenSSL's engines and every algorithm they bring: about 1.6 MB of code
// run once and kept resident, for SCP and SFTP, which this program never
// asks for (its transfers are limited to HTTP and HTTPS). The program
// exports this definition (see src/cli/CMakeLists.txt), so libcurl's call
// lands here first; libssh2 is then set up without OpenSSL, which sets
// itself up at its first use if it is ever needed.
int libssh2_init(int flags) {
  constexpr int kNoCrypto = 0x0001;  // LIBSSH2_INIT_NO_CRYPTO
  const auto init = brelk::real_ssh_init();
  return init && init != &libssh2_init ? init(flags | kNoCrypto) : 0;
}

}  // extern "C"
