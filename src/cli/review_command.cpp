/*
 * Runs an agent over the transcript of another session and leaves the result in a review session
 * of its own. review_command loads the configuration and picks the session; cmd_review then marks
 * the reviewed transcript, resets the review transcript to a header, runs the audit tool, appends
 * the filled prompt and starts the agent. Each step relies on what the one before left on disk or
 * in the open log, so their order matters. A failure after the reset leaves a review transcript
 * without its earlier run.
 */
#include "cli/review_command.h"

#include <iostream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/time.h"
#include "base/unicode.h"
#include "cli/options.h"
#include "cli/review_prompt.h"
#include "cli/session_choice.h"
#include "config/cfg.h"
#include "exec/exec.h"
#include "log/children.h"
#include "log/log_read.h"
#include "log/session_paths.h"
#include "platform/fs.h"
#include "runtime/agent.h"
#include "runtime/output_sink.h"
#include "runtime/review_launch.h"
#include "runtime/tickets.h"
#include "tools/registry.h"

namespace brelk {

namespace {

constexpr std::uint64_t kAuditTimeoutSeconds = 60;
constexpr std::uint64_t kAuditMaxChars = 200000;
// 32 MiB: 32 * 1024 * 1024 = 33554432.
constexpr std::uint64_t kAuditMaxAttachmentBytes = 33554432;

// A transcript to review: a file of its own, not a directory or a link.
bool is_reviewable_file(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, where status would follow it and make the test for
  // links below useless. A path that cannot be examined counts as not reviewable instead of
  // throwing.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return false;
  return !std::filesystem::is_directory(status) && !std::filesystem::is_symlink(status);
}

// Appends the `review` record to the reviewed session's own transcript.
Status mark_reviewed(const std::filesystem::path& sessions_dir, const std::string& session_id,
                     const std::filesystem::path& reviewed) {
  // Read before the marker is appended, so the turn count in the marker describes the transcript
  // as it stood without it.
  auto records = read_log_lines(reviewed, std::cerr);
  if (!records) return records.take_error();
  auto log = open_session_log(sessions_dir, session_id, "", std::nullopt);
  if (!log) return log.take_error();
  return append_record(**log, review_session_id_and_title(session_id, count_turns(*records)));
}

}  // namespace

Result<std::unique_ptr<SessionLog>> prepare_review_transcript(const std::filesystem::path& sessions_dir,
                                                              const std::string& session_id,
                                                              const std::filesystem::path& reviewed,
                                                              std::ostream& err) {
  const std::string review_id = review_session_id(session_id);
  const std::filesystem::path review_path = transcript_path(sessions_dir, review_id);
  // Asked before the log is opened, so that the answer tells of an earlier run and not of a file
  // made by this call.
  const bool existed = path_exists(review_path);

  // Held until the header is in place, so a second review of the same
  // session fails here instead of interleaving with this one.
  auto holder = open_session_log(sessions_dir, review_id, "", std::nullopt);
  if (!holder) return holder.take_error();

  auto reviewed_records = read_log_lines(reviewed, err);
  if (!reviewed_records) return reviewed_records.take_error();
  // The size after replays are expanded, not the number of lines in the file: a transcript that
  // itself starts with a replay counts the records it brings in.
  const std::uint64_t lines =
      read_session_log(std::move(*reviewed_records), sessions_dir, 0, err).size();

  // An earlier header may replay more records than the reviewed transcript
  // holds now (it was cut since); the new header replays what is there now.
  if (auto head = parse_log_records(review_path, 2); !head) return head.take_error();
  auto existing = read_log_lines(review_path, err);
  if (!existing) return existing.take_error();

  std::vector<Rec> header;
  // Keeping the old `meta` record keeps the review session's original start across repeated
  // reviews; only the records after it are given up.
  if (!existing->empty() && existing->front().is<Rec::Meta>()) {
    header.push_back(existing->front());
  } else {
    header.push_back(Rec::Meta{.ts = unix_now()});
  }
  header.push_back(Rec::Replay{.ts = unix_now(), .session = session_id, .lines = lines});
  std::string text;
  for (const Rec& r : header) {
    serialize_rec(r, text);
    text += '\n';
  }

  // The new content is built under this name, so the old transcript stays whole until the rename
  // below.
  const std::filesystem::path temp = transcript_temp_path(sessions_dir, review_id);
  // Only the lock holder writes this name, so a leftover is from a review
  // that died midway.
  (void)remove_file(temp);
  if (auto st = write_new_file_synced(temp, text, kPrivateFileMode); !st) return st.take_error();
  // Expands the header just as a later reader of the transcript would. If it promises 120 records
  // and only 100 come back, the temporary file is removed and the review stops with the old
  // transcript still in place.
  const std::size_t expanded = read_session_log(header, sessions_dir, 0, err).size();
  if (expanded != lines) {
    (void)remove_file(temp);
    return Error(fmt::format("{}: ссылка на {} записей не сходится (раскрылось {}) — лог не тронут",
                             session_id, lines, expanded));
  }
  if (auto st = rename_path(temp, review_path); !st) return st.take_error();
  // Nothing was appended through the holder; closing it releases the lock.
  holder->reset();
  // Reported only after the rename, because every earlier return leaves the previous run where it
  // was.
  if (existed) {
    err << fmt::format("[brelk] {}: лог перезаписан, прошлый прогон ревью этой сессии потерян\n",
                       review_id)
        << std::flush;
  }
  // The holder was opened on the file that the rename replaced, so the run needs a log opened on
  // the new one.
  return open_session_log(sessions_dir, review_id, "", std::nullopt);
}

namespace {

// Steps before the audit: the transcript to review exists, is marked, and
// the review transcript is rewritten to its header and open for the run.
Result<std::unique_ptr<SessionLog>> start_review(const Config& config, const std::string& session_id,
                                                 std::ostream& err) {
  const std::filesystem::path sessions_dir = config.sessions_dir;
  const std::filesystem::path reviewed = transcript_path(sessions_dir, session_id);
  if (!is_reviewable_file(reviewed)) {
    return Error(fmt::format("сессии {} нет: {}", session_id, reviewed.string()));
  }
  // The marker is only a note in the reviewed session and the review does not depend on it, so a
  // failure is reported and passed over. A failure to prepare the review transcript, by contrast,
  // ends the review.
  if (auto st = mark_reviewed(sessions_dir, session_id, reviewed); !st) {
    err << fmt::format("[brelk] ревью {}: маркер в журнал сессии не записан ({}) — продолжаю\n",
                       review_session_id(session_id), st.error().message())
        << std::flush;
  }
  return prepare_review_transcript(sessions_dir, session_id, reviewed, err);
}

// The pointer leads into `registry` and is valid only as long as that vector is left unchanged;
// null means there is no such tool.
const ToolEntry* find_audit_tool(const std::vector<ToolEntry>& registry) {
  for (const ToolEntry& entry : registry) {
    if (entry.name == "audit") return &entry;
  }
  return nullptr;
}

ExecRequest audit_request(const ToolEntry& audit, const std::filesystem::path& reviewed) {
  ExecRequest request = tool_exec_request(audit.exe.string(), {reviewed.string()});
  request.timeout_seconds = kAuditTimeoutSeconds;
  request.max_chars = kAuditMaxChars;
  request.max_attachment_bytes = kAuditMaxAttachmentBytes;
  request.reduce_output = false;
  return request;
}

// Separates three outcomes: the tool could not be run, it ran and exited with a non-zero code, or
// it succeeded. In the second case its output becomes part of the error, trimmed; on success the
// text is passed on as it is.
Result<std::string> audit_text(const Result<ExecResult>& audited) {
  if (!audited) return audited.error();
  if (audited->exit != 0) {
    return Error(fmt::format("audit вернул код {}: {}", audited->exit, trim(audited->text)));
  }
  return audited->text;
}

// Fills the template (built-in or the `review_prompt` file) and appends the
// prompt as the review session's `user` record.
Status append_review_prompt(const Config& config, const std::string& session_id,
                            const std::string& audit, SessionLog& log) {
  const std::string tickets = open_tickets_block(load_tickets(config.tickets_dir));
  std::string template_text(kReviewPromptTemplate);
  if (config.review_prompt) {
    auto custom = read_text_file(*config.review_prompt);
    // A configured template that cannot be read is an error; falling back to the built-in one
    // would hide that the setting had no effect.
    if (!custom) {
      return Error(fmt::format("review_prompt {}: {}", *config.review_prompt, custom.error().message()));
    }
    template_text = std::move(*custom);
  }
  const std::string prompt = fill_review_prompt(template_text,
                                                ReviewPromptValues{.session = session_id,
                                                                   .audit = audit,
                                                                   .tickets = tickets,
                                                                   .tickets_dir = config.tickets_dir,
                                                                   .date = utc_date_text(unix_now())});
  return append_record(log, Rec::User{.ts = unix_now(), .text = prompt, .source = "review"});
}

}  // namespace

// `session_id` is taken by value so that it lives in the coroutine's frame. `startup`, `out` and
// `err` are references and must outlive the awaitable.
boost::asio::awaitable<Result<std::string>> cmd_review(RunStartup& startup, std::string session_id,
                                                       std::ostream& out, std::ostream& err) {
  const Config& config = startup.config;
  // Opened before the audit and kept to the end, so the review transcript stays held during the
  // whole run.
  auto log = start_review(config, session_id, err);
  if (!log) co_return log.take_error();

  // Prepares the tools only if the caller has not done so; the registry is needed to find `audit`.
  if (!startup.tools) {
    if (auto prepared = co_await startup.prepare_tools(err); !prepared) co_return prepared.take_error();
  }
  const ToolEntry* audit = find_audit_tool(startup.tools->registry);
  if (!audit) co_return Error("тул audit не найден в реестре — собери: brelk build");
  const auto reviewed = transcript_path(config.sessions_dir, session_id);
  const Result<ExecResult> ran = co_await run_process(audit_request(*audit, reviewed));
  auto audited = audit_text(ran);
  if (!audited) co_return audited.take_error();

  // The prompt has to be in the log before run_agent_session starts on that log, since it is not
  // handed over in any other way here.
  if (auto st = append_review_prompt(config, session_id, *audited, **log); !st) {
    co_return st.take_error();
  }
  err << fmt::format("[brelk] ревью {} → {} ({})\n", review_session_id(session_id), config.base_url,
                     config.model)
      << std::flush;

  // Both sinks, like `log`, live in this coroutine's frame and so outlast the awaited run that
  // uses them.
  OutputSink sink(OutputSink::stream_writer(out));
  OutputSink notes(OutputSink::stream_writer(err));
  auto outcome = co_await run_agent_session(startup.inputs(**log, sink, notes));
  if (!outcome) co_return outcome.error();
  // The answer is read back from the review transcript, not taken from `outcome`. A run that ended
  // without a final text still counts as a success.
  co_return final_assistant_text(config.sessions_dir, review_session_id(session_id), err).value_or("");
}

boost::asio::awaitable<Status> review_command(const CommandArgs& args) {
  const OptionMap& options = args.cli.options;
  auto config = load_command_config(options);
  if (!config) co_return config.take_error();
  // Must come before start_up_run, which takes the configuration by move and leaves `config` unfit
  // for further use.
  const std::string session_id = resolve_session_id(config->sessions_dir, options);
  auto startup = start_up_run(std::move(*config));
  if (!startup) co_return startup.take_error();
  // The run writes its texts to standard output as it goes, so `text` is examined only for an
  // error.
  auto text = co_await cmd_review(*startup, session_id, std::cout, std::cerr);
  if (!text) co_return text.take_error();
  co_return Status();
}

}  // namespace brelk
