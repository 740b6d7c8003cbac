/*
 * Estimates what a session's context would cost by projecting its transcript into model messages
 * and sorting their token estimates by kind. The blocking part, context_stats_task, reads the
 * records, takes the calibration factor from them, sums raw estimates and scales each kind. The
 * handler runs it off the coroutine, then adds the tool definitions, which need an awaited
 * registry load, and picks the limit. Raw sums are split so that images and tool calls are taken
 * out of their message's share, and the total is added up from scaled parts.
 */
#include "surface/context_route.h"

#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/routes.h"
#include "async/blocking.h"
#include "config/cfg.h"
#include "http/api_error.h"
#include "log/log_read.h"
#include "log/session_id.h"
#include "log/session_index.h"
#include "log/tool_call_ids.h"
#include "model/project.h"
#include "model/token_estimate.h"
#include "platform/fs.h"
#include "runtime/context_pressure.h"
#include "surface/refusals.h"
#include "surface/route_binding.h"
#include "tools/registry.h"
#include "tools/tool_definitions.h"
#include "tools/tool_env.h"

namespace brelk {

namespace {

namespace json = boost::json;

// What every tool call and definition costs beyond its own text.
constexpr std::uint64_t kPerCallTokens = 8;

// Each image_url part has one flat price, whatever the picture's size: two parts give 2 *
// kImagePartTokens. Content that is plain text or absent has no parts and gives 0.
std::uint64_t image_tokens(const json::object& message) {
  const json::value* content = message.if_contains("content");
  if (!content || !content->is_array()) return 0;
  std::uint64_t images = 0;
  for (const json::value& part : content->get_array()) {
    if (!part.is_object()) continue;
    const json::value* type = part.get_object().if_contains("type");
    if (type && type->is_string() && type->get_string() == "image_url") ++images;
  }
  return images * kImagePartTokens;
}

// Stops at 0, since an unsigned difference below it would wrap to a huge count.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Uncalibrated sums; context_stats_task scales the token fields and copies the two counts as they
// are.
struct RawSums {
  std::uint64_t system = 0, messages = 0, tool_calls = 0, tool_results = 0, images = 0;
  std::uint64_t messages_count = 0, tool_calls_count = 0;
};

RawSums sum_messages(const json::array& projected) {
  RawSums sums;
  sums.messages_count = projected.size();
  for (const json::value& value : projected) {
    const json::object* message = value.if_object();
    const std::uint64_t images = message ? image_tokens(*message) : 0;
    // The images' share comes out of the message here, so it is not counted under both kinds.
    const std::uint64_t estimate = saturating_sub(estimate_tokens(value), images);
    sums.images += images;
    const json::value* role = message ? message->if_contains("role") : nullptr;
    const json::string* name = role && role->is_string() ? &role->get_string() : nullptr;
    if (name && *name == "tool") {
      sums.tool_results += estimate;
    } else if (name && *name == "system") {
      sums.system += estimate;
    } else if (name && *name == "assistant") {
      // An assistant message is split between its calls and the rest. With an estimate of 100 and
      // calls of 30 and 20, tool_calls gets 38 + 28 = 66 and messages 34. The added 8 per call can
      // push the calls past the message's own estimate: 40 with one call of 38 gives 46 and leaves
      // 0.
      std::uint64_t calls = 0;
      const json::value* list = message->if_contains("tool_calls");
      if (list && list->is_array()) {
        for (const json::value& call : list->get_array()) {
          calls += estimate_tokens(call) + kPerCallTokens;
        }
        sums.tool_calls_count += list->get_array().size();
      }
      sums.tool_calls += calls;
      sums.messages += saturating_sub(estimate, calls);
    } else {
      // User messages land here, and so does anything without a readable role, so no estimate is
      // dropped.
      sums.messages += estimate;
    }
  }
  return sums;
}

std::uint64_t scaled(std::uint64_t tokens, double factor) { return calibrated_estimate(tokens, factor); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test subtracts from the maximum instead of adding, so it cannot overflow itself: with a
  // two below the maximum and b = 3, the result is the maximum.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

json::object report_json(const ContextStats& s, std::uint64_t limit) {
  return json::object{{"breakdown", json::object{{"total", s.total},
                                                 {"system", s.system},
                                                 {"messages", s.messages},
                                                 {"tool_calls", s.tool_calls},
                                                 {"tool_results", s.tool_results},
                                                 {"images", s.images},
                                                 {"messages_count", s.messages_count},
                                                 {"tool_calls_count", s.tool_calls_count}}},
                      {"limit", limit}};
}

// The definitions of the registry's tools, as the model would be sent them;
// built-in and client-side tools are not counted.
boost::asio::awaitable<std::uint64_t> registry_definition_tokens(const Config& config) {
  // What the loader writes here is dropped with the stream and does not reach the answer.
  std::ostringstream notices;
  const std::vector<ToolEntry> registry = co_await load_tool_registry(config, notices);
  std::uint64_t tokens = 0;
  for (const json::value& definition : external_tool_schema(registry)) {
    tokens += estimate_tokens(definition) + kPerCallTokens;
  }
  co_return tokens;
}

}  // namespace

Result<ContextStats> context_stats_task(const std::filesystem::path& path, const Config& config,
                                        AttachmentImageCache* images) {
  std::ostringstream notices;
  auto records = read_log_lines(path, notices);
  if (!records) return records.take_error();
  (void)unique_call_ids(*records);
  ContextStats stats;
  // Taken from the records themselves, because the usage reports it needs are not messages of the
  // projection.
  stats.factor = calibration_factor(*records);
  auto context = project_context(*records, config, privileged_helper_path(), images);
  if (!context) return context.take_error();
  const json::array& projected = *context;
  const RawSums sums = sum_messages(projected);
  stats.system = scaled(sums.system, stats.factor);
  stats.messages = scaled(sums.messages, stats.factor);
  stats.tool_calls = scaled(sums.tool_calls, stats.factor);
  stats.tool_results = scaled(sums.tool_results, stats.factor);
  stats.images = scaled(sums.images, stats.factor);
  // The scaled parts are added rather than the raw sum scaled, so rounding cannot make the
  // breakdown disagree with its total. At a factor of 1.5, two parts of 1 become 2 each and total
  // 4, while scaling their sum would give 3.
  for (std::uint64_t part :
       {stats.system, stats.messages, stats.tool_calls, stats.tool_results, stats.images}) {
    stats.total = saturating_add(stats.total, part);
  }
  stats.messages_count = sums.messages_count;
  stats.tool_calls_count = sums.tool_calls_count;
  return stats;
}

boost::asio::awaitable<HttpResponse> context_usage_handler(ServerState& state,
                                                           const RouteRequest& request) {
  const std::string id = request.param("id");
  // Must come before the path is built: the id becomes part of a file name, and the dereference
  // below relies on this check.
  if (!is_valid_session_id(id)) co_return refusal::invalid_session_id().response();
  const std::filesystem::path path = *session_log_path(state.config.loaded().sessions_dir, id);
  // The configuration as the settings routes left it in its file.
  ConfigSnapshot snapshot;

  // Three outcomes come back: no value when there is no transcript, an error when it cannot be
  // read or projected, or the stats. The lambda may use locals by reference because the coroutine
  // stays suspended, with its frame alive, until the work is done.
  auto stats = co_await run_blocking(state.blocking.get(), [&]() -> std::optional<Result<ContextStats>> {
    if (!path_is_file(path)) return std::nullopt;
    snapshot = state.config.reload();
    // An exception is turned into an error here, so it gets the same history-read answer as a
    // failed read.
    try {
      return context_stats_task(path, *snapshot, state.images.get());
    } catch (const std::exception& e) {
      return Result<ContextStats>(Error(e.what()));
    }
  });
  if (!stats) co_return refusal::session_not_found().response();
  if (!*stats) co_return api_error(error_code::kHistoryRead, stats->error().message()).response();
  ContextStats report = **stats;
  // Past the two checks above the snapshot is set, since the task loads it before computing any
  // stats.
  const Config& config = *snapshot;

  // The definitions a run sends along are counted with the calls, so the
  // breakdown still adds up to its total.
  const std::uint64_t definitions = scaled(co_await registry_definition_tokens(config), report.factor);
  // Part and total grow by the same amount: calls of 100 in a total of 500 become 140 and 540 with
  // definitions of 40. tool_calls_count stays, as it counts calls made, not tools offered.
  report.tool_calls = saturating_add(report.tool_calls, definitions);
  report.total = saturating_add(report.total, definitions);

  std::optional<std::uint64_t> own_budget;
  // A session that is not live, or has no record, leaves the budget unset. The hold ends with the
  // inner block, before the answer is built.
  if (std::shared_ptr<LiveSession> room = state.sessions.find(id)) {
    auto held = co_await room->hold();
    if (held->record) own_budget = held->record->context_budget;
  }
  // A budget of 0 counts as none: unset and 0 both fall back to the configuration's limit, while
  // 8000 is used as it is.
  const std::uint64_t limit = own_budget.value_or(0) != 0 ? *own_budget
                                                          : effective_context_budget(config);
  co_return HttpResponse::json(200, report_json(report, limit));
}

std::vector<RouteSpec> context_routes(const std::shared_ptr<ServerState>& state) {
  return {{"GET", route::kSessionContext, with_state(state, context_usage_handler)}};
}

}  // namespace brelk
