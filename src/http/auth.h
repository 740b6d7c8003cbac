// The one access check of the API: the server's API token or a paired
// device's token, as a bearer header or, on the event streams only, as the
// `token` query parameter.
#ifndef BRELK_HTTP_AUTH_H_
#define BRELK_HTTP_AUTH_H_

#include <memory>
#include <optional>
#include <string>

#include "http/http_message.h"
#include "http/paired_clients.h"

namespace brelk {

struct AuthContext {
  std::string api_token;
  std::shared_ptr<PairedClients> clients;
};

// The token a request presents, if any: the first Authorization header when
// it is printable and starts with exactly "Bearer " (the rest untrimmed, so
// possibly empty), else on a GET of a path ending in "/events" the first
// non-empty `token` query value, taken verbatim.
std::optional<std::string> presented_token(const HttpRequest& request);

// Which token let a request pass.
struct Credential {
  // The paired device's token digest; none for the API token.
  std::optional<std::string> device_sha256;
};

// The credential when the request may pass, else none. Both comparisons
// take the same time wherever the texts differ.
std::optional<Credential> authorize(const AuthContext& auth, const HttpRequest& request);

// Whether the request may pass.
bool is_authorized(const AuthContext& auth, const HttpRequest& request);

}  // namespace brelk

#endif  // BRELK_HTTP_AUTH_H_
