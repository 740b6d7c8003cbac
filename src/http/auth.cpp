/*
 * Takes a token from a request, from the header first and from the query second, then looks for a
 * match. The API token is compared as it stands. The paired clients' entries hold a SHA-256
 * digest, so the presented token is hashed before their list is searched under its lock.
 */
#include "http/auth.h"

#include <string_view>

#include "base/digest.h"

namespace brelk {

namespace {

constexpr std::string_view kBearer = "Bearer ";

bool visible_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string> header_token(const HttpRequest& request) {
  const std::string* value = request.header("authorization");
  if (!value || !visible_ascii_or_tab(*value)) return std::nullopt;
  // The HTTP parser drops trailing white space, so "Bearer " arrives as
  // "Bearer": still a presented, empty token.
  if (*value == "Bearer") return std::string();
  if (!std::string_view(*value).starts_with(kBearer)) return std::nullopt;
  return value->substr(kBearer.size());
}

std::optional<std::string> query_token(const HttpRequest& request) {
  if (request.method != "GET" || !request.path().ends_with("/events")) return std::nullopt;
  auto query = request.query();
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  for (;;) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    auto eq = piece.find('=');
    // In "token=" the equals sign is at 5 and the size is 6, so 5 + 1 < 6 fails and the loop moves
    // on to the next pair.
    if (eq != std::string_view::npos && piece.substr(0, eq) == "token" && eq + 1 < piece.size()) {
      return std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest = rest.substr(amp + 1);
  }
}

}  // namespace

std::optional<std::string> presented_token(const HttpRequest& request) {
  // An empty header token still counts as a value here, so the query is not consulted after it.
  if (auto t = header_token(request)) return t;
  return query_token(request);
}

std::optional<Credential> authorize(const AuthContext& auth, const HttpRequest& request) {
  auto token = presented_token(request);
  if (!token) return std::nullopt;
  if (constant_time_equal(*token, auth.api_token)) return Credential{};
  if (!auth.clients) return std::nullopt;
  std::string digest = sha256_hex(*token);
  // Held for the whole loop, because the entries are read in place by reference.
  std::lock_guard<std::mutex> g(auth.clients->lock);
  for (const Client& c : auth.clients->clients) {
    if (constant_time_equal(c.token_sha256, digest)) return Credential{std::move(digest)};
  }
  return std::nullopt;
}

bool is_authorized(const AuthContext& auth, const HttpRequest& request) {
  return authorize(auth, request).has_value();
}

}  // namespace brelk
