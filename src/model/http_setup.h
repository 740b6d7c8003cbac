#ifndef BRELK_MODEL_HTTP_SETUP_H_
#define BRELK_MODEL_HTTP_SETUP_H_

#include "base/error.h"

namespace brelk {

// Opening libcurl (curl_library.h) and its global set-up: about 5 MB stay
// resident once the set-up has run (libcurl, the libraries it brings and
// their constructors' work). The model client runs it at its first call, so
// a server that has not called a model holds none of it; a program about to
// call one runs it first, so that a set-up that fails stops it before it
// starts. Once per process; later calls return the first
// one's outcome.
Status set_up_http_client();

}  // namespace brelk

#endif  // BRELK_MODEL_HTTP_SETUP_H_
