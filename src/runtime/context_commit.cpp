/*
 * Turns an edited mirror file into a context revision record, or into a rejection that explains
 * why the draft was refused. commit_context_draft publishes what run_commit returns; run_commit
 * compares the file with mirror.prepared, checks that the log prefix still matches, applies the
 * draft, and then appends the revision and refreshes the mirror, in that order. A rejected draft
 * is an ordinary text outcome, while an Error bypasses the notice.
 */
#include "runtime/context_commit.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/notes.h"
#include "base/time.h"
#include "log/log_read.h"
#include "model/context.h"
#include "model/context_filter.h"
#include "model/token_estimate.h"
#include "platform/fs.h"

namespace brelk {

namespace {

namespace json = boost::json;

// Feeds the two figures in the outcome text; acceptance does not depend on them.
std::uint64_t tokens_of(const json::array& messages) {
  std::uint64_t sum = 0;
  for (const auto& m : messages) sum += estimate_tokens(m);
  return sum;
}

// The outcome of the procedure before it is published.
Result<std::string> run_commit(SessionLog& log, ContextMirror& mirror, const Config& config,
                               const std::optional<std::string>& helper) {
  auto reject = [&](std::string reason) {
    return reject_context_draft(mirror, log, config, reason, helper);
  };
  auto bytes = read_context_file(mirror.path);
  if (!bytes.ok()) {
    if (bytes.error().is_not_found()) return reject("mirror file missing");
    return bytes.take_error();
  }
  // Checked before the dereference below. A missing file is rejected earlier, so it wins over an
  // unprepared mirror.
  if (!mirror.prepared) return Error("prepare context before apply");
  const PreparedContext& current = *mirror.prepared;
  auto draft = deserialize_context_document(*bytes);
  if (!draft.ok()) return reject("malformed JSON: " + draft.error().message());

  const std::vector<Rec>& records = log.records(dropped_notes());
  // An unedited draft returns before the prefix check and leaves the file as it is. The backward
  // search finds the newest revision, which the reply names.
  if (*draft == current.document) {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (const auto* rev = it->get_if<Rec::ContextRevision>()) {
        return fmt::format(
            "context already applied: revision {}:{} (принята, повторять commit не нужно)", rev->anchor,
            rev->digest);
      }
    }
    return std::string("context unchanged: no edit to apply");
  }

  const std::uint64_t count = records.size();
  // The count test comes first, so the digest is not asked for more records than exist. Records
  // past mirror.count are accepted, since the model's own step adds some.
  if (mirror.count > count || records_digest(records, mirror.count, mirror.digests) != mirror.digest) {
    return reject("raw prefix changed");
  }
  auto applied = apply_context_draft(current, *draft);
  if (!applied.ok()) return reject(applied.error().message());
  auto messages = filter_context_maintenance_calls(std::move(*applied), mirror.path, mirror.count,
                                                   records, config);
  if (!messages.ok()) return reject(messages.error().message());

  // Validates the existing projection before anything is appended, so a failure here leaves the
  // log unchanged.
  auto old = check_context_revision(records, count, config, helper, mirror.digests, mirror.images);
  if (!old.ok()) return old.take_error();
  const std::uint64_t before = tokens_of(*old);
  const std::uint64_t after = tokens_of(*messages);
  // The digest covers the records before the revision, so anchor equals the revision's own index
  // in the log. The text is formatted before digest is moved into rec.
  std::string digest = records_digest(records, count, mirror.digests);
  std::string revision = fmt::format("{}:{}", count, digest);

  Rec::ContextRevision rec;
  rec.ts = unix_now();
  rec.anchor = count;
  rec.digest = std::move(digest);
  rec.messages.assign(messages->begin(), messages->end());
  // Appended before the mirror is rewritten, because the new document must be built from a log
  // that contains the revision.
  if (auto st = append_record(log, rec); !st) return st.take_error();

  // The same list, now with the revision.
  if (auto written = update_context_mirror(mirror, records, records.size(), config,
                                           /*preserve_edits=*/false, helper);
      !written.ok()) {
    return written.take_error();
  }
  return fmt::format("context applied: revision {}; tokens ~{} -> ~{}", revision, before, after);
}

}  // namespace

bool step_requests_context_commit(std::span<const Call> calls) {
  for (const auto& call : calls) {
    if (call.name != "ctx") continue;
    // With repeated keys the last one counts: a "status" followed by a "commit" requests a commit.
    // Arguments that do not parse skip this call, and later calls are still examined.
    auto args = parse_json(call.args, JsonDuplicates::kKeepLast);
    if (!args.ok()) continue;
    const auto* obj = args->if_object();
    const auto* action = obj ? obj->if_contains("action") : nullptr;
    if (!action || !action->is_string() || action->get_string() == "commit") return true;
  }
  return false;
}

Result<std::string> commit_context_draft(SessionLog& log, ContextMirror& mirror, const Config& config,
                                         OutputSink& sink,
                                         const std::optional<std::string>& privileged_helper) {
  auto outcome = run_commit(log, mirror, config, privileged_helper);
  if (!outcome.ok()) return outcome;
  sink_notice(sink, *outcome);
  Rec::ContextNotice notice{.ts = unix_now(), .text = "[Harness context status] " + *outcome};
  // The sink has already been told at this point, so a failed append returns an error after the
  // line was printed.
  if (auto st = append_record(log, notice); !st) return st.take_error();
  return outcome;
}

}  // namespace brelk
