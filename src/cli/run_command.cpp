#include "cli/run_command.h"

#include <iostream>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/time.h"
#include "base/unicode.h"
#include "cli/options.h"
#include "cli/run_signals.h"
#include "cli/session_choice.h"
#include "config/cfg.h"
#include "config/locations.h"
#include "log/children.h"
#include "log/log.h"
#include "log/mailbox.h"
#include "model/llm.h"
#include "platform/env.h"
#include "platform/process_info.h"
#include "platform/spawn.h"
#include "runtime/agent.h"
#include "runtime/output_sink.h"
#include "runtime/review_launch.h"
#include "runtime/run_startup.h"
#include "surface/ingest_forwarder.h"

namespace brelk {

namespace {

std::string option_or_empty(const OptionMap& options, const std::string& name) {
  auto it = options.find(name);
  return it == options.end() ? std::string() : it->second;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) text += ' ';
    text += words[i];
  }
  return text;
}

// The environment with `name` set to `value`, in place when it is there.
void set_in(std::vector<std::pair<std::string, std::string>>& env, const std::string& name,
            std::string value) {
  for (auto& [n, v] : env) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  env.emplace_back(name, std::move(value));
}

Status run_detached(const Config& config, const CliOptions& cli, const std::string& task,
                    std::ostream& out, std::ostream& err) {
  auto exe = current_exe_path();
  if (!exe) return exe.take_error();
  const std::string config_path = config_file_path().string();
  const std::string parent = option_or_empty(cli.options, "parent");
  // The transcript is there before the id is printed, so whoever looks at
  // the child right away finds a fresh log rather than none at all. It is
  // opened with the parent the child will use (run-child falls back to
  // BRELK_PARENT) and closed again before the child takes it over.
  const std::string child_parent = parent.empty() ? env_var("BRELK_PARENT").value_or("") : parent;
  std::string id;
  if (auto log = open_run_session(config.sessions_dir, cli.options, child_parent); !log) {
    return log.take_error();
  } else {
    id = (*log)->id();
  }

  SpawnRequest request;
  request.program = *exe;
  request.argv0 = exe->string();
  request.args = {"run-child", "--session", id, "--config", config_path};
  if (!parent.empty()) {
    request.args.push_back("--parent");
    request.args.push_back(parent);
  }
  request.env = environment_snapshot();
  set_in(request.env, "BRELK_CONFIG", config_path);
  set_in(request.env, "BRELK_PROMPT", task);

  auto pid = spawn_detached(request);
  if (!pid) return pid.take_error();

  // Registered with the parent it runs under, the one from BRELK_PARENT
  // too: the parent's wait for running children reads only these files.
  if (!child_parent.empty()) {
    if (auto s = write_child_pid_file(config.mail_dir, child_parent, id,
                                      static_cast<std::uint32_t>(*pid));
        !s)
      return s;
  }
  out << id << '\n' << std::flush;
  err << fmt::format("[brelk] подагент {}: pid {}\n", id, *pid) << std::flush;
  return {};
}

}  // namespace

std::string child_report_text(std::string_view session, std::string_view status,
                              std::string_view final_text) {
  if (trim(final_text).empty())
    return fmt::format("подагент {} завершился ({}), финального текста нет", session, status);
  return fmt::format("подагент {} завершился ({}):\n{}", session, status, final_text);
}

boost::asio::awaitable<Status> cmd_run(const CommandArgs& args) {
  const CliOptions& cli = args.cli;
  std::ostream& out = args.out;
  std::ostream& err = args.err;
  auto config = load_command_config(cli.options);
  if (!config) co_return config.take_error();
  const std::string task = join_words(cli.positional);
  if (trim(task).empty()) co_return Error("нужен текст запроса");
  if (cli.options.contains("detach")) co_return run_detached(*config, cli, task, out, err);

  auto startup = start_up_run(std::move(*config));
  if (!startup) co_return startup.take_error();
  const Config& started = startup->config;
  auto log = open_run_session(started.sessions_dir, cli.options, option_or_empty(cli.options, "parent"));
  if (!log) co_return log.take_error();
  const std::string id = (*log)->id();
  RunSignalStop signal_stop(co_await boost::asio::this_coro::executor);
  if (auto s = append_record(**log, Rec::User{unix_now(), task, "cli", {}}); !s) co_return s;
  err << fmt::format("[brelk] {} → {} ({})\n", id, started.base_url, started.model) << std::flush;
  if (auto prepared = co_await startup->prepare_tools(err); !prepared) co_return prepared;

  OutputSink output(OutputSink::stream_writer(out));
  output.set_styling(stdout_is_terminal());
  OutputSink notes(OutputSink::stream_writer(err));
  RunInputs inputs = startup->inputs(**log, output, notes);
  inputs.cancel = signal_stop.flag();
  auto outcome = co_await run_agent_session(std::move(inputs));
  signal_stop.exit_if_signalled(err, id);
  if (!outcome) co_return outcome.error();
  // The decision reads the writer's records: the transcript is not read again.
  const std::vector<Rec>& records = (*log)->records(err);
  const auto candidate = review_candidate(std::span(records).subspan((*log)->prefix_records(err)));
  log->reset();  // released first: the background review marks this transcript
  co_return co_await maybe_spawn_review(started, id, candidate, err);
}

boost::asio::awaitable<Status> cmd_run_child(const CommandArgs& args) {
  const CliOptions& cli = args.cli;
  auto config = load_command_config(cli.options);
  if (!config) co_return config.take_error();
  if (config->subagent_model) {
    config->model = *config->subagent_model;
    config->model_overridden = true;
  }
  std::string task = env_var("BRELK_PROMPT").value_or("");
  if (!is_valid_utf8(task)) task.clear();
  if (trim(task).empty()) co_return Error("run-child: пустая задача (BRELK_PROMPT)");
  auto session = cli.options.find("session");
  if (session == cli.options.end()) co_return Error("run-child: нужен --session");
  const std::string id = session->second;
  std::string parent = option_or_empty(cli.options, "parent");
  if (!cli.options.contains("parent")) parent = env_var("BRELK_PARENT").value_or("");

  auto log = open_session_log(config->sessions_dir, id, parent, std::nullopt);
  if (!log) co_return log.take_error();
  if (auto s = append_record(**log, Rec::Started{unix_now(), current_pid()}); !s) co_return s;
  if (auto s = append_record(**log, Rec::User{unix_now(), task, "agent", {}}); !s) co_return s;
  auto startup = start_up_run(*config);
  if (!startup) co_return startup.take_error();
  if (auto prepared = co_await startup->prepare_tools(std::cerr); !prepared) co_return prepared;
  OutputSink output(OutputSink::stdout_writer(std::cout));
  OutputSink notes(OutputSink::stream_writer(std::cerr));

  RunSignalStop signal_stop(co_await boost::asio::this_coro::executor);
  RunInputs inputs = startup->inputs(**log, output, notes);
  inputs.cancel = signal_stop.flag();
  // The report goes out before the `done` record, so a parent that sees the
  // child finished always finds its report waiting.
  if (!parent.empty()) {
    inputs.before_done = [&](const RunOutcome& outcome) {
      // From the writer's memory: this run's thread is the one that appends.
      // Only the transcript's own records count, not a prefix it continues.
      const SessionLog& own = **log;
      std::span<const Rec> records = own.records(std::cerr);
      auto text = final_assistant_text(records.subspan(own.prefix_records(std::cerr))).value_or("");
      (void)deliver_mail(config->mail_dir, parent, id, "report",
                         child_report_text(id, outcome ? "ok" : "error", text));
    };
  }
  // A sub-agent under a running server mirrors its events there.
  std::shared_ptr<IngestMirror> mirror;
  if (auto target = ingest_target_from_env(id, parent)) {
    mirror = IngestMirror::start(co_await boost::asio::this_coro::executor, std::move(*target));
    inputs.events = mirror->sink();
  }
  auto outcome = co_await run_agent_session(std::move(inputs));
  // The last batch carries the run's end: give it the time of one request.
  if (mirror) co_await mirror->finish(kIngestRequestLimit);
  signal_stop.exit_if_signalled(std::cerr, id);
  if (!outcome) co_return outcome.error();
  co_return Status();
}

}  // namespace brelk
