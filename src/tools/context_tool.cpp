/*
 * Carries out the ctx tool's three actions, chosen by the "action" argument. Commit only returns a
 * fixed reply, status reports the budget and the newest context revision from the log, and clear
 * picks old tool results to elide. Clear rewrites no result: it appends one record that maps call
 * ids to placeholder texts, and later clears skip the ids already covered. Arguments of the wrong
 * type count as not given, and failures come back as results with exit -1.
 */
#include "tools/context_tool.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "base/notes.h"
#include "base/text.h"
#include "base/time.h"
#include "config/cfg.h"
#include "log/log_read.h"
#include "model/context.h"
#include "model/context_document.h"

namespace brelk {

namespace {

ExecResult succeed(std::string text) {
  ExecResult r;
  r.bytes = text.size();
  r.text = std::move(text);
  return r;
}

ExecResult fail(std::string text) {
  ExecResult r;
  r.text = std::move(text);
  r.exit = -1;
  return r;
}

// Null both for a missing name and for arguments that are no object, so callers need no check of
// their own.
const boost::json::value* member(const boost::json::value& arguments, std::string_view name) {
  const auto* obj = arguments.if_object();
  return obj ? obj->if_contains(name) : nullptr;
}

std::optional<std::string> string_member(const boost::json::value& arguments, std::string_view name) {
  const auto* v = member(arguments, name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Negative, fractional and non-integer numbers count as not given.
std::optional<std::uint64_t> count_member(const boost::json::value& arguments, std::string_view name) {
  const auto* v = member(arguments, name);
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

ExecResult status(const std::filesystem::path& session_output_dir, const Config& config,
                  SessionLog& log) {
  std::string revision = "нет";
  // An unreadable log does not fail status: the revision then stays at "нет", as when there is
  // none yet.
  if (auto records = load_session_records(log, dropped_notes()); records.ok()) {
    // From the newest record back, so the first revision met is the latest one.
    for (auto it = records->rbegin(); it != records->rend(); ++it) {
      if (const auto* rev = it->get_if<Rec::ContextRevision>()) {
        revision = std::to_string(rev->anchor);
        break;
      }
    }
  }
  return succeed(fmt::format(
      "Зеркало: {}\nБюджет: {} токенов; цель уборки: {}\nТул ctx доступен: да (ты его вызвал — "
      "значит он в схеме; commit применит правку)\nПоследняя принятая ревизия: {}",
      (session_output_dir / kContextFileName).string(), effective_context_budget(config),
      effective_context_target(config), revision));
}

ExecResult clear(const boost::json::value& arguments, SessionLog& log) {
  auto records = load_session_records(log, dropped_notes());
  if (!records.ok()) return fail("ctx clear: не читается лог: " + records.error().message());
  // Ids found here are skipped below, which keeps a repeated clear from counting the same bytes
  // again.
  auto already = cleared_call_ids(*records, records->size());

  std::vector<const Rec::ToolResult*> candidates;
  for (const auto& rec : *records) {
    if (const auto* result = rec.get_if<Rec::ToolResult>()) candidates.push_back(result);
  }
  const std::uint64_t n = candidates.size();

  auto before = string_member(arguments, "before");
  std::set<std::string> listed;
  if (const auto* ids = member(arguments, "call_ids"); ids && ids->is_array()) {
    for (const auto& id : ids->get_array()) {
      if (id.is_string()) listed.emplace(id.get_string());
    }
  }
  auto keep_last = count_member(arguments, "keep_last");
  // The index of the first result to keep: with 5 results and keep_last 2 it is 3, so 0 to 2 may
  // go. A missing keep_last, or one larger than n, gives 0 and keeps everything, so a clear
  // without any selector removes nothing.
  std::uint64_t keep_threshold = keep_last && *keep_last <= n ? n - *keep_last : 0;
  auto tool = string_member(arguments, "tool");
  auto min_bytes = count_member(arguments, "min_bytes");

  // A `before` that names no result would otherwise select every result:
  // a mistyped id must not wipe the whole history.
  if (before) {
    bool found = false;
    for (const auto* c : candidates) found = found || c->call_id == *before;
    if (!found) {
      return fail(fmt::format("ctx clear: нет результата с call id {}; ничего не вырезано", *before));
    }
  }

  std::map<std::string, std::string> cleared;
  std::uint64_t freed = 0;
  // Turns true at the named result and stays so, which excludes that result and all later ones;
  // only strictly earlier ones can go.
  bool reached_before = false;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto& c = *candidates[i];
    bool excluded;
    // One selector decides, in this order: before, a non-empty list of call ids, keep_last. The
    // tool and min_bytes filters then narrow whichever was used.
    if (before) {
      reached_before = reached_before || c.call_id == *before;
      excluded = reached_before;
    } else if (!listed.empty()) {
      excluded = !listed.contains(c.call_id);
    } else {
      excluded = i >= keep_threshold;
    }
    if (excluded || already.contains(c.call_id)) continue;
    if (tool && c.tool != *tool) continue;
    if (min_bytes && c.bytes < *min_bytes) continue;
    // The placeholder keeps the tool, size, exit code and a one-line preview of the call, so it
    // stays clear what was removed.
    cleared[c.call_id] = fmt::format("[результат вырезан уборкой контекста: {}, {} Б, exit {} — {}]",
                                     c.tool, c.bytes, c.exit, one_line_preview(c.argv));
    freed += c.bytes;
  }
  if (cleared.empty()) return succeed("ctx clear: нечего вырезать (нет подходящих результатов)");

  Rec::Ctx rec;
  rec.ts = unix_now();
  rec.action = "clear";
  // Taken before the map is moved into the record below.
  rec.elided = cleared.size();
  rec.freed_bytes = freed;
  rec.cleared = std::move(cleared);
  // The clearing exists only as this record, so when the append fails nothing has been elided and
  // the call reports the failure.
  if (auto st = append_record(log, rec); !st) {
    return fail("ctx clear: не записалась уборка: " + st.error().message());
  }
  return succeed(fmt::format("ctx clear: вырезано результатов {}, освобождено {} Б. Диалог не тронут.",
                             rec.elided, freed));
}

}  // namespace

ExecResult run_ctx_tool(const boost::json::value& arguments,
                        const std::filesystem::path& session_output_dir, const Config& config,
                        SessionLog& log) {
  // A missing action, or one that is not a string, means commit; an unknown string is refused at
  // the end.
  std::string action = string_member(arguments, "action").value_or("commit");
  if (action == "commit") return succeed(std::string(kCtxCommitReply));
  if (action == "status") return status(session_output_dir, config, log);
  if (action == "clear") return clear(arguments, log);
  return fail("ctx: неизвестное действие " + action);
}

}  // namespace brelk
