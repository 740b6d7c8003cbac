// The paths of the API's routes: the server registers these patterns, and
// its clients (terminal client, run mirror, pairing commands) fill them in.
// `{name}` stands for one path segment.
#ifndef BRELK_API_ROUTES_H_
#define BRELK_API_ROUTES_H_

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace brelk::route {

// Where `serve` listens unless told otherwise; its clients reach it there by
// default.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:7420";
inline std::string default_base_url() { return "http://" + std::string(kDefaultListen); }

// Every route lies under "/v1"; a path there that no route has is an API
// answer, never the web client's page.
constexpr bool is_api_path(std::string_view path) { return path == "/v1" || path.starts_with("/v1/"); }

inline constexpr std::string_view kSessions = "/v1/sessions";
inline constexpr std::string_view kSession = "/v1/sessions/{id}";
inline constexpr std::string_view kSessionMessages = "/v1/sessions/{id}/messages";
inline constexpr std::string_view kSessionTools = "/v1/sessions/{id}/tools";
inline constexpr std::string_view kToolResult = "/v1/sessions/{sid}/runs/{rid}/tools/{call_id}/result";
inline constexpr std::string_view kSearch = "/v1/search";
inline constexpr std::string_view kTickets = "/v1/tickets";
inline constexpr std::string_view kTicket = "/v1/tickets/{name}";
inline constexpr std::string_view kReviews = "/v1/reviews";
inline constexpr std::string_view kSessionContext = "/v1/sessions/{id}/context";
inline constexpr std::string_view kSessionAttachments = "/v1/sessions/{id}/attachments";
inline constexpr std::string_view kSessionFile = "/v1/sessions/{id}/file";
inline constexpr std::string_view kSessionStop = "/v1/sessions/{id}/stop";
inline constexpr std::string_view kSessionApproval = "/v1/sessions/{id}/approvals/{aid}";
inline constexpr std::string_view kSessionEvents = "/v1/sessions/{id}/events";
inline constexpr std::string_view kSessionHistory = "/v1/sessions/{id}/history";
inline constexpr std::string_view kSessionIngest = "/v1/sessions/{id}/ingest";
inline constexpr std::string_view kModel = "/v1/model";
inline constexpr std::string_view kMemory = "/v1/memory";
inline constexpr std::string_view kConfig = "/v1/config";
inline constexpr std::string_view kProviders = "/v1/providers";
inline constexpr std::string_view kProvider = "/v1/providers/{name}";
inline constexpr std::string_view kProviderActivate = "/v1/providers/{name}/activate";
inline constexpr std::string_view kEvents = "/v1/events";
inline constexpr std::string_view kPairStart = "/v1/pair/start";
inline constexpr std::string_view kPairStatus = "/v1/pair/status";
inline constexpr std::string_view kPairClaim = "/v1/pair/claim";
inline constexpr std::string_view kClients = "/v1/clients";
inline constexpr std::string_view kClient = "/v1/clients/{id}";

// The pattern with its parameters replaced, in order, by `segments`, which
// are put in as given: a caller encodes what needs encoding. A parameter
// left without a segment stays as written.
std::string fill_segments(std::string_view pattern, std::span<const std::string_view> segments);

template <class... Segments>
std::string fill(std::string_view pattern, const Segments&... segments) {
  const std::array<std::string_view, sizeof...(Segments)> given{std::string_view(segments)...};
  return fill_segments(pattern, given);
}

}  // namespace brelk::route

#endif  // BRELK_API_ROUTES_H_
