#include "runtime/agent.h"

#include <exception>
#include <map>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.h"
#include "base/notes.h"
#include "base/time.h"
#include "base/unicode.h"
#include "config/cfg.h"
#include "log/log_read.h"
#include "log/session_paths.h"
#include "model/context.h"
#include "model/context_document.h"
#include "model/context_resume.h"
#include "model/project.h"
#include "model/request_messages.h"
#include "model/system_prompt.h"
#include "platform/descriptor_shortage.h"
#include "runtime/context_commit.h"
#include "runtime/context_pressure.h"
#include "runtime/mail.h"
#include "runtime/memory.h"
#include "runtime/model_call.h"
#include "runtime/run_startup.h"
#include "runtime/turn_tools.h"
#include "tools/dispatch.h"
#include "tools/session_cwd.h"
#include "tools/tool_env.h"

namespace brelk {

namespace asio = boost::asio;

namespace {

struct Run {
  RunInputs& in;
  OutputSink& output;
  OutputSink& notes;
  // The notes as a stream, for the helpers that write notices line by line.
  NoteStream note_lines{[this](std::string_view line) { notes.write(line); }};
  std::optional<std::string> privileged_helper;
  RunTools tools;
  boost::json::array tool_list;  // tools.definitions as sent
  std::uint64_t tool_cost = 0;   // tool_tokens of tool_list, which stays as set up
  std::optional<SessionMail> mail;
  std::filesystem::path output_dir;
  std::filesystem::path mirror_path;
  ContextMirror mirror;
  std::uint64_t cleanup_threshold = 0;
  std::uint32_t turn = 0;
  std::uint32_t empty_replies = 0;
  // The newest reply that answers, of those this run appended.
  std::optional<std::string> answer;
  ToolCallIds call_ids;
  // What the model call in flight has streamed; kept when a stop or a
  // failure cuts it off.
  CutReply streamed;

  bool cancelled() const { return in.cancel && in.cancel->raised(); }

  Status append(const Rec& rec) {
    Status appended = append_record(*in.log, rec);
    if (appended) note_answer(answer, rec);
    return appended;
  }
  // The writer keeps its own copy: the answer takes the record's text.
  Status append(Rec&& rec) {
    Status appended = append_record(*in.log, rec);
    if (appended) note_answer(answer, std::move(rec));
    return appended;
  }

  // The writer's records: the turn loop projects from them instead of
  // reading the file. Only this run's thread appends while it runs.
  const std::vector<Rec>& records() { return in.log->records(note_lines); }

  Status update_mirror(const std::vector<Rec>& records, const Config& config) {
    return update_context_mirror(mirror, records, records.size(), config, true, privileged_helper);
  }

  // The working context in force as the next request sends it, the results
  // cleared by `ctx` replaced.
  RequestMessages working_messages(const std::vector<Rec>& records) const {
    return sent_context_messages(*mirror.state->working.prepared(),
                                 cleared_call_ids(records, records.size()));
  }

  // Appends a `user` record for every waiting steer item, each announced
  // once it is in the log; whether any was.
  Result<bool> take_steer_inbox() {
    if (!in.steer) return false;
    auto items = in.steer->drain();
    for (auto item = items.begin(); item != items.end(); ++item) {
      Rec::User u{unix_now(), item->text, "surface-steer", item->parts};
      if (!item->id.empty()) u.message_id = item->id;
      if (!item->command_id.empty()) u.command_id = item->command_id;
      if (auto s = append(u); !s) {
        // Not in the transcript, so not taken: the run's end hands them on.
        in.steer->put_back(std::vector<SteerInput>(std::make_move_iterator(item),
                                                   std::make_move_iterator(items.end())));
        return s.take_error();
      }
      in.events(event::InputTaken{item->id, item->text});
    }
    return !items.empty();
  }

  // One streamed request. It blocks the run's own thread, which nothing
  // else uses; the cancellation flag ends it early. What had streamed of a
  // call that was stopped or failed stays in `streamed`.
  Result<CompletionReply> call_model(const Config& config, const RequestMessages& messages,
                                     const boost::json::array& tools, bool cancellable) {
    StreamOptions options;
    options.cancel = cancellable && in.cancel ? in.cancel.get() : nullptr;
    options.call_ids = &call_ids;
    // The reader's own text is what a cut-off call keeps: no copy of every
    // fragment beside it.
    StreamedText cut;
    options.streamed = &cut;
    streamed = CutReply{};
    auto reply = request_completion_with_retry(*in.client, config, messages, tools, in.events, output,
                                               notes, options);
    if (cancellable && cancelled()) {
      // A reply that came whole before the stop is cut off all the same.
      if (reply.ok()) cut = StreamedText{std::move(reply->content), std::move(reply->reasoning)};
      streamed = CutReply{std::move(cut.content), std::move(cut.reasoning)};
      return Error::cancelled();
    }
    if (!reply.ok()) {
      streamed = CutReply{std::move(cut.content), std::move(cut.reasoning)};
      return reply;
    }
    for (const auto& call : reply->tool_calls) call_ids.add(call.id);
    return reply;
  }
};

// Takes the reply's texts: a huge answer is not copied for its record.
Rec assistant_record(CompletionReply& reply, bool with_calls) {
  Rec::Assistant a;
  a.ts = unix_now();
  if (!reply.reasoning.empty() && !reply.reasoning_field.empty())
    a.reasoning_field = reply.reasoning_field;
  if (!reply.content.empty()) a.text = std::move(reply.content);
  if (with_calls) {
    a.tool_calls = reply.tool_calls;
  }
  if (!reply.reasoning.empty()) a.reasoning = std::move(reply.reasoning);
  return Rec(std::move(a));
}

std::string usage_line(std::uint32_t turn, const CompletionReply& reply) {
  const auto& u = reply.usage;
  std::string reasoning;
  if (u.reasoning_tokens != 0) {
    reasoning = fmt::format(" (рассуж. {}{})", u.reasoning_tokens,
                            reply.encrypted_reasoning ? " зашифровано" : "");
  }
  std::string cost;
  if (u.cost_micro != 0) cost = fmt::format(" ${:.4f}", static_cast<double>(u.cost_micro) / 1000000.0);
  return fmt::format("[brelk] ход {}: ↑{} (кеш {}) ↓{}{}{}", turn, u.prompt_tokens, u.cached_tokens,
                     u.completion_tokens, reasoning, cost);
}

// The request messages of one iteration, after auto-elision (or with the
// cleared results replaced), with the pending recall last.
Result<RequestMessages> request_messages(Run& run, const Config& config, const std::vector<Rec>& records,
                                         double factor) {
  // The mirror's document is the working context in force: the last
  // revision continued, or the plain projection. Projected once a turn;
  // the elision is planned on the document itself, so the results it
  // collapses are never copied out for the request, and each message the
  // request sends unchanged goes as the text made the first time it went.
  if (auto s = run.update_mirror(records, config); !s) return s.take_error();
  const PreparedContext& working = *run.mirror.state->working.prepared();
  auto replaced = cleared_call_ids(records, records.size());
  RequestMessages messages = sent_context_messages(working, replaced);

  const std::uint64_t budget = effective_context_budget(config);
  const std::uint64_t target = effective_context_target(config);
  const std::uint64_t est = calibrated_estimate(messages.raw_estimate(), factor);
  std::map<std::string, std::string> elided;
  // What the plan reads of each tool message is gathered only when it looks.
  if (elision_due(est, budget)) {
    RequestTally tally;
    visit_sent_messages(
        working, replaced,
        [&tally](const boost::json::value& m, const SentMessage& sent) { tally.add(m, sent); });
    elided = plan_auto_elision(records, tally, replaced, est, factor, budget, target,
                               config.keep_results);
  }
  if (!elided.empty()) {
    Rec::Ctx ctx;
    ctx.ts = unix_now();
    ctx.action = "auto";
    ctx.elided = elided.size();
    ctx.cleared = elided;
    if (auto s = run.append(ctx); !s) return s.take_error();
    replaced.insert(elided.begin(), elided.end());
    messages = sent_context_messages(working, replaced);
  }
  append_pending_recall(messages, records);
  if (!elided.empty()) {
    sink_notice(run.output, fmt::format("автоэлизия: схлопнуто результатов тулов: {}", elided.size()));
  }
  return messages;
}

// The final summary request at the turn limit.
asio::awaitable<Status> final_summary(Run& run, const Config& config) {
  Rec::User limit{unix_now(), std::string(kLimitSummaryRequest), std::string(kLimitSource), {}};
  if (auto s = run.append(limit); !s) co_return s.take_error();
  if (auto s = run.in.log->check_stored_texts(); !s) co_return s.take_error();
  const std::vector<Rec>& records = run.records();
  auto projected = project_context(records, config, run.privileged_helper, run.in.images.get());
  if (!projected) co_return projected.take_error();
  boost::json::array messages = std::move(*projected);
  const std::uint64_t raw = raw_estimate(messages);
  if (calibrated_estimate(raw, calibration_factor(records)) >= physical_window(config)) {
    co_return Error(std::string(kFinalSummaryWindowError));
  }
  auto reply = run.call_model(config, messages, boost::json::array(), false);
  if (!reply) co_return reply.take_error();
  // A reply with text is the run's answer once appended.
  const bool said = !reply->content.empty();
  if (auto s = run.append(assistant_record(*reply, false)); !s) co_return s.take_error();
  if (auto s = run.append(usage_record(*reply, raw, config.model)); !s) co_return s.take_error();
  sink_notice(run.output, fmt::format("лимит {} ходов: запрошен промежуточный итог", config.max_turns));
  co_await retain_turn(*run.in.log, config, run.tools.search_path,
                       said ? std::string_view(*run.answer) : std::string_view(), run.note_lines);
  co_return Status();
}

// One iteration of the loop.
asio::awaitable<Result<LoopStep>> iterate(Run& run) {
  using Outcome = Result<LoopStep>;
  if (run.cancelled()) co_return Outcome(Error::cancelled());
  ++run.turn;
  // Every setting below comes from this one version of the file.
  const ConfigSnapshot snapshot = run.in.config_in_force->for_run(run.in.config);
  const Config& config = *snapshot;

  if (auto s = run.take_steer_inbox(); !s) co_return Outcome(s.take_error());
  run.mail->deliver(*run.in.log);

  // No request carries a result text the transcript no longer holds.
  if (auto s = run.in.log->check_stored_texts(); !s) co_return Outcome(s.take_error());
  const std::vector<Rec>& records = run.records();
  const double factor = calibration_factor(records);
  auto messages = request_messages(run, config, records, factor);
  if (!messages) co_return Outcome(messages.take_error());

  const std::uint64_t budget = effective_context_budget(config);
  const std::uint64_t target = effective_context_target(config);
  const std::uint64_t raw = messages->raw_estimate() + run.tool_cost;
  const std::uint64_t est = calibrated_estimate(raw, factor);
  const auto cleanup = decide_cleanup(est, budget, target, run.cleanup_threshold);
  run.cleanup_threshold = cleanup.threshold;
  if (cleanup.request) {
    run.in.events(event::ContextPressure{est, budget});
    Rec::User ask{unix_now(),
                  cleanup_request_text(est, budget, run.mirror_path, target),
                  fmt::format("{}{}", kCleanupSourcePrefix, cleanup.threshold),
                  {}};
    if (auto s = run.append(ask); !s) co_return Outcome(s.take_error());
    if (auto s = run.update_mirror(records, config); !s) co_return Outcome(s.take_error());
    messages = run.working_messages(records);
    sink_notice(run.output,
                fmt::format("контекст ~{}: запрос уборки (бюджет {}, ctx {})", est, budget, "есть"));
    const boost::json::value note = boost::json::object{
        {"role", "system"},
        {"content", cleanup_system_text(run.mirror_path, budget, target)}};
    messages->insert(1, note);
    append_pending_recall(*messages, records);
  }
  if (messages->raw_estimate() + run.tool_cost >= physical_window(config)) {
    co_return Outcome(Error(std::string(kPhysicalWindowError)));
  }

  auto reply = run.call_model(config, *messages, run.tool_list, true);
  if (!reply) co_return Outcome(reply.take_error());
  if (reply->usage.prompt_tokens + reply->usage.completion_tokens != 0) {
    sink_write_owned(run.output, usage_line(run.turn, *reply));
  }
  const std::string& model_slug = config.model;

  if (reply->tool_calls.empty() && trim(reply->content).empty()) {
    if (auto s = run.append(usage_record(*reply, raw, model_slug)); !s)
      co_return Outcome(s.take_error());
    ++run.empty_replies;
    const std::string reason = reply->finish_reason.empty() ? "провайдер не сообщил finish_reason"
                                                            : "finish_reason=" + reply->finish_reason;
    if (run.empty_replies >= 2) {
      co_return Outcome(Error::model_server(
          fmt::format("пустой ответ модели дважды подряд (ход {}, {}) — прерываю, работа не сделана",
                      run.turn, reason)));
    }
    sink_notice(run.output, fmt::format("пустой ответ модели ({}), повтор запроса", reason));
    co_return Outcome(LoopStep::kNext);
  }

  run.empty_replies = 0;
  if (auto s = run.append(assistant_record(*reply, true)); !s) co_return Outcome(s.take_error());
  if (auto s = run.append(usage_record(*reply, raw, model_slug)); !s) co_return Outcome(s.take_error());
  const auto& u = reply->usage;
  run.in.events(event::Usage{u.prompt_tokens, u.cached_tokens, u.completion_tokens, u.reasoning_tokens,
                             u.cost_micro});

  if (!reply->tool_calls.empty()) {
    DispatchContext dispatch_context{run.tools.registry, run.tools.search_path, run.output_dir, config,
                                     *run.in.log};
    ToolDispatcher dispatch = [&dispatch_context](const Call& call, const boost::json::value& args) {
      return dispatch_tool_call(call, args, dispatch_context);
    };
    if (auto s = co_await run_turn_tool_calls(reply->tool_calls, run.in, dispatch); !s) {
      co_return Outcome(s.take_error());
    }
    if (step_requests_context_commit(reply->tool_calls)) {
      auto committed = commit_context_draft(*run.in.log, run.mirror, config, run.output,
                                            run.privileged_helper);
      if (!committed) co_return Outcome(committed.take_error());
    }
    if (config.max_turns != 0 && run.turn >= config.max_turns) {
      auto summary = co_await final_summary(run, config);
      if (!summary) co_return Outcome(summary.take_error());
      co_return Outcome(LoopStep::kLimit);
    }
    co_return Outcome(LoopStep::kNext);
  }

  // The reply's text, which the appended record made the run's answer.
  co_await retain_turn(*run.in.log, config, run.tools.search_path, *run.answer, run.note_lines);
  ChildWait waited = ChildWait::kFinish;
  if (run.in.cancel) {
    // The wait can last half an hour; a stop must not wait that long.
    auto first = co_await unless_stopped(run.mail->wait_for_children(config, run.output),
                                         run.in.cancel->wait());
    if (!first || run.cancelled()) co_return Outcome(Error::cancelled());
    waited = *first;
  } else {
    waited = co_await run.mail->wait_for_children(config, run.output);
  }
  if (waited == ChildWait::kResume) co_return Outcome(LoopStep::kNext);
  auto steered = run.take_steer_inbox();
  if (!steered) co_return Outcome(steered.take_error());
  if (*steered) co_return Outcome(LoopStep::kNext);
  co_return Outcome(LoopStep::kFinished);
}

// `config`: the version of the file the setup reads, taken as it starts.
asio::awaitable<Status> loop_setup(Run& run, const Config& config) {
  RunInputs& inputs = run.in;

  bool has_system = false;
  for (const Rec& r : run.records()) {
    if (r.get_if<Rec::System>()) has_system = true;
    if (const auto* a = r.get_if<Rec::Assistant>()) {
      for (const auto& c : a->tool_calls) run.call_ids.add(c.id);
    }
  }
  if (!has_system) {
    Rec::System system{unix_now(), build_system_prompt(config, inputs.surface, run.privileged_helper)};
    if (auto s = run.append(system); !s) co_return s.take_error();
  }

  if (inputs.tools) {
    run.tools = std::move(*inputs.tools);
    inputs.tools.reset();
    run.tools.definitions.insert(run.tools.definitions.end(), inputs.client_tools.begin(),
                                 inputs.client_tools.end());
  } else {
    auto tools = co_await prepare_run_tools(config, inputs.client_tools, run.note_lines);
    if (!tools) co_return tools.take_error();
    run.tools = std::move(*tools);
  }
  for (const auto& d : run.tools.definitions) run.tool_list.push_back(d);
  run.tool_cost = tool_tokens(run.tool_list);

  co_await recall_memory(*inputs.log, config, run.tools.search_path, run.note_lines);

  run.output_dir = session_output_dir(inputs.log->path());
  run.mirror_path = context_mirror_path(inputs.log->path());
  run.mirror.path = run.mirror_path;
  run.mirror.digests = &inputs.log->digests();
  run.mirror.images = inputs.images.get();
  // The working context outlives the run: the next run on this writer goes
  // on from it instead of projecting the whole log again.
  auto& kept = inputs.log->derived_state();
  if (!kept) {
    auto state = std::make_shared<ContextMirrorState>();
    // The first run of this process on the session goes on from what the
    // last process kept, when that still fits the transcript.
    if (inputs.log->prefix_records(run.note_lines) == 0) {
      (void)load_context_resume(context_resume_path(inputs.log->path()), inputs.log->path(),
                                run.records(), inputs.log->digests(), *state);
    }
    kept = std::move(state);
  }
  run.mirror.state = std::static_pointer_cast<ContextMirrorState>(kept);
  run.mail.emplace(config.mail_dir, inputs.log->id());
  const std::vector<Rec>& records = run.records();
  // The file only: this write's messages would go to no request.
  if (auto st = update_context_mirror(run.mirror, records, records.size(), config, true,
                                      run.privileged_helper);
      !st) {
    co_return st.take_error();
  }
  run.cleanup_threshold = initial_cleanup_threshold(records, effective_context_budget(config));
  co_return Status();
}

}  // namespace

std::string_view done_status(RunEnd end) {
  switch (end) {
    case RunEnd::kOk:
      return "ok";
    case RunEnd::kLimit:
      return "limit";
    case RunEnd::kCancelled:
    case RunEnd::kError:
      break;
  }
  return "error";
}

asio::awaitable<RunOutcome> turn_loop(RunInputs inputs) {
  OutputSink dropped([](std::string_view) {});
  Run run{inputs, *inputs.output, inputs.notes ? *inputs.notes : dropped};
  run.privileged_helper = privileged_helper_path();
  if (!inputs.config_in_force) inputs.config_in_force = std::make_shared<ConfigInForce>(inputs.config);
  if (!inputs.images) inputs.images = std::make_shared<AttachmentImageCache>();
  const ConfigSnapshot setup_config = inputs.config_in_force->for_run(inputs.config);
  if (auto ready = co_await loop_setup(run, *setup_config); !ready) {
    co_return RunOutcome::failed(ready.take_error());
  }
  for (;;) {
    auto step = co_await iterate(run);
    if (!step) {
      co_return RunOutcome::failed(step.take_error())
          .with_cut_reply(std::move(run.streamed))
          .with_answer(std::move(run.answer));
    }
    if (*step == LoopStep::kFinished) co_return RunOutcome::ok().with_answer(std::move(run.answer));
    if (*step == LoopStep::kLimit) co_return RunOutcome::limit().with_answer(std::move(run.answer));
  }
}

namespace {

// Keeps what the next process on the session takes over. Only a cache: when
// it cannot be written, that process does the full work.
void keep_for_resume(SessionLog& log) {
  auto state = std::static_pointer_cast<ContextMirrorState>(log.derived_state());
  if (!state || log.prefix_records(dropped_notes()) != 0) return;
  (void)save_context_resume(context_resume_path(log.path()), log.path(), log.records(dropped_notes()),
                            log.digests(), *state);
}

// The loop and its closing record, on the run's own thread.
asio::awaitable<std::optional<RunOutcome>> run_session_here(RunInputs inputs) {
  SessionLog& log = *inputs.log;
  auto before_done = std::move(inputs.before_done);
  const bool done_when_cancelled = inputs.done_when_cancelled;
  // A step that throws (the event loop without a descriptor for its timer,
  // say) ends the run as an error, with its `done` record like any other.
  std::optional<RunOutcome> ended;
  try {
    ended.emplace(co_await turn_loop(std::move(inputs)));
  } catch (const std::exception& e) {
    ended.emplace(RunOutcome::failed(error_of_exception(e)));
  }
  RunOutcome outcome = std::move(*ended);
  if (before_done) before_done(outcome);
  if (outcome.end() == RunEnd::kCancelled && !done_when_cancelled) {
    keep_for_resume(log);
    co_return outcome;
  }
  const auto turns = static_cast<std::uint32_t>(count_turns(log.records(dropped_notes())));
  Rec::Done done;
  done.ts = unix_now();
  done.status = std::string(done_status(outcome.end()));
  done.turns = turns;
  const CutReply& cut = outcome.cut_reply();
  if (!cut.text.empty()) done.partial_text = cut.text;
  if (!cut.reasoning.empty()) done.partial_reasoning = cut.reasoning;
  (void)append_record(log, done);
  keep_for_resume(log);
  co_return outcome;
}

}  // namespace

asio::awaitable<RunOutcome> run_agent_session(RunInputs inputs) {
  // A run blocks on model calls and on every flush of its log; it does so on
  // a thread of its own so the caller's I/O threads never wait for it.
  asio::io_context run_context(1);
  // The run's timers need the loop's reactor, which takes descriptors: made
  // now, a run that cannot have them fails before it starts, not after its answer.
  { asio::steady_timer reactor(run_context); }
  auto work = asio::make_work_guard(run_context);
  std::thread runner([&run_context] { run_context.run(); });
  // The thread is joined whatever ends the run: one left joinable would end the process.
  std::optional<std::optional<RunOutcome>> outcome;
  std::exception_ptr failure;
  try {
    outcome.emplace(
        co_await asio::co_spawn(run_context, run_session_here(std::move(inputs)), asio::use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  work.reset();
  run_context.stop();
  runner.join();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(**outcome);
}

}  // namespace brelk
