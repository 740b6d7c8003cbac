// libcurl is opened at its first use instead of at start: a process that
// never makes an HTTP call (an idle server) maps none of it nor the thirty-odd
// libraries it brings (TLS, Kerberos, LDAP, SSH), about 4 MB resident.
//
// curl_library.cpp defines the libcurl functions this tree calls and forwards
// each to the library, opened once, so callers include <curl/curl.h> and call
// them as usual with every option and error text libcurl has. When the
// library cannot be opened, the functions that make handles return null,
// curl_global_init returns CURLE_FAILED_INIT, and curl_easy_strerror and
// curl_multi_strerror give the reason. It also defines libssh2_init, which
// keeps libcurl's set-up from setting up OpenSSL for SSH (see there).
#ifndef BRELK_MODEL_CURL_LIBRARY_H_
#define BRELK_MODEL_CURL_LIBRARY_H_

#include <string>

#include "base/error.h"

namespace brelk {

// Opens libcurl once per process; later calls return the first outcome. The
// error says which library could not be opened and why.
Status load_curl_library();

// Opens `file` and finds in it every function the tree calls, without
// keeping it: what load_curl_library reports for a file that is not there
// or is not libcurl.
Status probe_curl_library(const std::string& file);

}  // namespace brelk

#endif  // BRELK_MODEL_CURL_LIBRARY_H_
