/*
 * Answers a search request by checking the query, normalising the text sought and scanning the
 * session transcripts on the blocking pool. A bad query is refused and an empty needle answered
 * before any scan is started. Hits are turned into JSON on the pool as well, so the coroutine only
 * passes on the finished response.
 */
#include "surface/search_route.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/routes.h"
#include "async/blocking.h"
#include "http/api_error.h"
#include "http/query_record.h"
#include "log/transcript_search.h"
#include "surface/route_binding.h"

namespace brelk {

namespace {

namespace json = boost::json;

json::object hit_json(const SearchHit& hit) {
  json::array matches;
  for (const SearchMatch& m : hit.matches) {
    matches.push_back(
        json::object{{"role", m.role}, {"seq", m.seq}, {"ts", m.ts}, {"snippet", m.snippet}});
  }
  json::object o{{"id", hit.id},
                 {"matches", std::move(matches)},
                 {"surface", hit.surface},
                 {"updated_at", hit.updated_at}};
  // A session without a title still gets the key, with null, so each hit has the same shape.
  if (hit.title) {
    o["title"] = *hit.title;
  } else {
    o["title"] = nullptr;
  }
  return o;
}

HttpResponse hits_reply(const std::vector<SearchHit>& hits) {
  json::array list;
  for (const SearchHit& hit : hits) list.push_back(hit_json(hit));
  return HttpResponse::json(200, json::object{{"hits", std::move(list)}});
}

}  // namespace

boost::asio::awaitable<HttpResponse> search_handler(ServerState& state, const RouteRequest& request) {
  const QueryRecord query = read_query(request.http, {{"q", true}, {"limit"}});
  if (query.refusal) co_return *query.refusal;
  std::uint64_t limit = kDefaultSearchLimit;
  if (const std::string* text = query.get("limit")) {
    auto n = parse_query_unsigned(*text);
    if (!n) co_return query_refusal("limit: invalid digit found in string");
    // A larger limit is lowered, not refused: 1000 becomes 200. Zero passes through as zero.
    limit = std::min(*n, kMaxSearchLimit);
  }
  // Reading q without a check relies on the refusal above having returned when the required
  // parameter is missing.
  const std::string needle = search_needle(*query.get("q"));
  // The needle can be empty though q was given; the reply is then 200 with an empty list.
  if (needle.empty()) co_return hits_reply({});

  const std::filesystem::path dir = state.config.loaded().sessions_dir;
  // The lambda may capture by reference because this coroutine stays suspended, with its locals
  // alive, until the work is done.
  co_return co_await run_blocking(state.blocking.get(), [&]() -> HttpResponse {
    try {
      auto hits = scan_sessions_for_search(dir, needle, static_cast<std::size_t>(limit),
                                           &state.session_facts);
      // A failure returned by the scan and an exception thrown by it both end as a storage failure
      // reply.
      if (!hits) return storage_failure(hits.error()).response();
      return hits_reply(*hits);
    } catch (const std::exception& e) {
      return storage_failure(e.what()).response();
    }
  });
}

std::vector<RouteSpec> search_routes(const std::shared_ptr<ServerState>& state) {
  return {{"GET", route::kSearch, with_state(state, search_handler)}};
}

}  // namespace brelk
