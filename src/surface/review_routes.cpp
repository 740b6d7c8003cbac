/*
 * Builds the list of reviews from the transcript files alone. A request copies the sessions
 * directory's path and runs review_list on the blocking pool, which turns each matching file name
 * into an entry and sorts the entries. A log that cannot be read still gives an entry, filled with
 * defaults.
 */
#include "surface/review_routes.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include <boost/json/array.hpp>

#include "api/routes.h"
#include "base/text.h"
#include "base/unicode.h"
#include "http/blocking_reply.h"
#include "log/log_read.h"
#include "log/session_id.h"
#include "log/session_index.h"
#include "log/session_paths.h"
#include "platform/directory.h"
#include "platform/fs.h"
#include "surface/route_binding.h"

namespace brelk {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using boost::asio::awaitable;

constexpr std::string_view kReviewSuffix = "-review";

}  // namespace

json::object ReviewEntry::to_json() const {
  return json::object{{"id", id},
                      {"session", session},
                      {"status", status},
                      {"summary", summary},
                      {"ts", ts}};
}

std::optional<ReviewEntry> review_entry_from_log(const fs::path& sessions_dir,
                                                 std::string_view file_name) {
  auto stem = transcript_id_of(file_name);
  if (!stem || !is_valid_utf8(*stem) || stem->size() < kReviewSuffix.size() ||
      !stem->ends_with(kReviewSuffix)) {
    return std::nullopt;
  }
  // "abc-review" leaves "abc", which must itself be a valid session id.
  std::string_view reviewed = stem->substr(0, stem->size() - kReviewSuffix.size());
  if (!is_valid_session_id(reviewed)) return std::nullopt;

  const fs::path path = sessions_dir / file_name;
  std::ostringstream ignored;
  auto read = read_log_lines(path, ignored);
  // A failed read counts as an empty log: the entry keeps the file's modification time, the status
  // "running" and no summary.
  std::vector<Rec> records = read ? std::move(*read) : std::vector<Rec>{};

  ReviewEntry e;
  e.id = std::string(*stem);
  e.session = std::string(reviewed);
  // Only the second record can name another session; an empty name there leaves the one taken from
  // the file name.
  if (records.size() >= 2) {
    if (auto* replay = records[1].get_if<Rec::Replay>(); replay && !replay->session.empty()) {
      e.session = replay->session;
    }
  }

  if (records.empty()) {
    e.ts = mtime_seconds(path);
  } else {
    // The first record's time is the fallback, replaced by that of the first user record whose
    // source is "review".
    e.ts = records.front().ts();
    for (const Rec& r : records) {
      auto* user = r.get_if<Rec::User>();
      if (user && user->source == "review") {
        e.ts = user->ts;
        break;
      }
    }
  }

  e.status = "running";
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (auto* done = it->get_if<Rec::Done>()) {
      e.status = done->status;
      break;
    }
  }
  // Going backwards past assistant records without text or with only white space finds the last
  // answer that says something.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    auto* answer = it->get_if<Rec::Assistant>();
    if (!answer || !answer->text) continue;
    std::string_view text = trim(*answer->text);
    if (text.empty()) continue;
    e.summary = clip_chars(text, kReviewSummaryChars);
    break;
  }
  return e;
}

std::vector<ReviewEntry> review_list(const fs::path& sessions_dir) {
  std::vector<ReviewEntry> out;
  auto names = list_directory(sessions_dir);
  // A directory that cannot be listed gives an empty list, which the route still answers with 200.
  if (!names) return out;
  for (const std::string& name : *names) {
    if (auto entry = review_entry_from_log(sessions_dir, name)) out.push_back(std::move(*entry));
  }
  // std::sort is not stable, so the id settles the order of equal times.
  std::sort(out.begin(), out.end(), [](const ReviewEntry& a, const ReviewEntry& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.id < b.id;
  });
  return out;
}

namespace {

awaitable<HttpResponse> list_reviews(ServerState& state, const RouteRequest&) {
  const fs::path dir = state.config.loaded().sessions_dir;
  // Capturing dir by reference holds because this coroutine's frame keeps it until the awaited
  // work is done.
  co_return co_await blocking_reply(state.blocking.get(), [&dir] {
    json::array list;
    for (const ReviewEntry& e : review_list(dir)) list.push_back(e.to_json());
    return HttpResponse::json(200, json::object{{"reviews", std::move(list)}});
  });
}

}  // namespace

std::vector<RouteSpec> review_routes(const std::shared_ptr<ServerState>& state) {
  return {{"GET", route::kReviews, with_state(state, list_reviews)}};
}

}  // namespace brelk
