/*
 * Turns an ExecRequest into a finished ExecResult. run_process resolves the program, builds the
 * child's environment, runs it with one bounded capture per stream, then shapes the captured
 * output into a single text and appends the notes on attachments. Output that fits in memory is
 * shaped directly, while a stream that overflowed is shaped from its head and tail and its full
 * bytes come from an overflow file in the spill directory. A time-out replaces the output with a
 * notice.
 */
#include "exec/exec.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "exec/attachments.h"
#include "exec/child_run.h"
#include "exec/output_capture.h"
#include "exec/shape.h"
#include "exec/spill.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process_info.h"

namespace brelk {

namespace {

constexpr std::string_view kSpawnFailed = "spawn failed: {}";
constexpr std::string_view kTimeoutNotice =
    "[таймаут {}s: команда прервана, вывод неполный — не падение. Дроби команду, подними "
    "timeout_seconds для этого вызова или уведи в фон]\n";

constexpr std::size_t kMinHeldBytes = 4u << 20;
constexpr std::size_t kMaxHeldBytes = 256u << 20;
constexpr std::size_t kSampleSlack = 8u << 10;

Error spawn_failed(const Error& e) {
  return Error(fmt::format(fmt::runtime(kSpawnFailed), e.message()));
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from,
                         std::chrono::steady_clock::time_point to) {
  // Without this a negative span would turn into a huge unsigned number.
  if (to < from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// A stream that fits is passed whole, with an empty tail and no gap. One that overflowed is passed
// as head and tail, with the gap and its character count.
StreamExcerpt excerpt_of(const OutputCapture& c, const std::string& whole, const std::string& tail) {
  if (!c.overflowed()) return {whole, {}, 0};
  return {c.head(), tail, c.gap(), c.chars()};
}

// The full bytes come from the overflow file or from memory, never from both, while the size is
// the stream's total either way.
RawStream raw_of(const OutputCapture& c, const std::string& whole,
                 const std::optional<std::filesystem::path>& file) {
  RawStream raw;
  raw.size = c.total();
  if (c.overflowed()) {
    raw.file = file;
  } else {
    raw.held = whole;
  }
  return raw;
}

// Shapes captures of which at least one overflowed: their full bytes exist
// only in the overflow files.
ShapedOutput shape_overflowed(OutputCapture& out, OutputCapture& err, const ExecRequest& request) {
  std::string out_whole = out.overflowed() ? std::string() : out.whole();
  std::string err_whole = err.overflowed() ? std::string() : err.whole();
  std::string out_tail = out.tail();
  std::string err_tail = err.tail();
  auto out_file = out.take_overflow_file();
  auto err_file = err.take_overflow_file();
  // An overflowed stream without its file has lost its middle. No spill is written then, since it
  // could not hold the full output.
  bool complete = (!out.overflowed() || out_file) && (!err.overflowed() || err_file);
  auto shaped = shape_excerpts(
      excerpt_of(out, out_whole, out_tail), excerpt_of(err, err_whole, err_tail), request.max_chars,
      request.reduce_output, [&]() -> std::optional<std::filesystem::path> {
        if (!request.spill_dir || !complete) return std::nullopt;
        return spill_streams(raw_of(out, out_whole, out_file), raw_of(err, err_whole, err_file),
                             *request.spill_dir);
      });
  // The overflow files were taken over above, so they are removed here whether or not a spill was
  // made.
  for (const auto& f : {out_file, err_file}) {
    if (f) (void)remove_file(*f);
  }
  return shaped;
}

}  // namespace

std::string timeout_notice(std::uint64_t timeout_seconds) {
  return fmt::format(fmt::runtime(kTimeoutNotice), timeout_seconds);
}

std::size_t output_memory_limit(std::uint64_t max_chars) {
  // Comparing before multiplying keeps a huge max_chars from wrapping around. 40000 wants 168,192
  // bytes and is raised to 4 MiB, 2,000,000 gets 8,008,192, and anything above 67,108,864 gets 256
  // MiB.
  std::uint64_t wanted = max_chars > (kMaxHeldBytes / 4) ? kMaxHeldBytes : max_chars * 4 + kSampleSlack;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, kMinHeldBytes, kMaxHeldBytes));
}

ExecRequest tool_exec_request(std::string program, std::vector<std::string> args) {
  ExecRequest r;
  r.program = std::move(program);
  r.args = std::move(args);
  return r;
}

ExecRequest shell_exec_request(const std::vector<std::string>& shell, const std::string& command,
                               std::uint64_t timeout_seconds, std::uint64_t max_chars) {
  ExecRequest r;
  if (shell.empty()) {
    // A bare sh would read the command from its input; -c makes it the script.
    r.program = "sh";
    r.args = {"-c", command};
  } else {
    r.program = shell.front();
    r.args.assign(shell.begin() + 1, shell.end());
    // The command stays one argument however many spaces or quotes it has, and the shell does the
    // parsing.
    r.args.push_back(command);
  }
  r.timeout_seconds = timeout_seconds;
  r.max_chars = max_chars;
  return r;
}

boost::asio::awaitable<Result<ExecResult>> run_process(ExecRequest request) {
  const auto started = std::chrono::steady_clock::now();

  std::optional<std::filesystem::path> exe_dir;
  if (auto exe = current_exe_file()) exe_dir = exe->parent_path();
  // The lookup happens before anything is started, so an unknown name fails here with the same
  // prefix as a failed start.
  auto program = resolve_program(request.program, request.path_env, exe_dir, env_var("PATH"));
  if (!program) co_return spawn_failed(program.error());

  // The tool may write attachments from its first instruction on.
  if (request.attach_dir) (void)make_private_directories(*request.attach_dir);

  ChildRunSpec spec;
  spec.spawn.program = *program;
  // The child sees the name as it was requested, not the resolved path.
  spec.spawn.argv0 = request.program;
  spec.spawn.args = std::move(request.args);
  spec.spawn.env = child_environment(environment_snapshot(), request.path_env, request.attach_dir,
                                     request.env);
  spec.spawn.cwd = request.cwd;
  spec.stdin_bytes = std::move(request.stdin_data);
  spec.timeout_seconds = request.timeout_seconds;

  // The limit applies to each stream, so a run may hold twice as much.
  const std::size_t limit = output_memory_limit(request.max_chars);
  std::optional<std::filesystem::path> out_file, err_file;
  if (request.spill_dir) {
    // Unique names let runs at the same time share one spill directory.
    out_file = unique_temp_path(*request.spill_dir / "stdout");
    err_file = unique_temp_path(*request.spill_dir / "stderr");
  }
  OutputCapture out(limit, out_file);
  OutputCapture err(limit, err_file);

  auto outcome = co_await run_child(std::move(spec), out, err);
  if (!outcome) co_return spawn_failed(outcome.error());

  ExecResult result;
  // Counted to the child's end, so the grace and the shaping below are left out.
  result.ms = elapsed_ms(started, outcome->ended);
  // The two peaks may fall at different moments, so the sum is an upper bound.
  result.held_bytes = out.peak_held() + err.peak_held();
  ShapedOutput shaped;
  if (outcome->timed_out) {
    // What a killed command printed is incomplete; the notice says so instead.
    out.discard();
    err.discard();
    result.exit = kTimeoutExit;
    result.timed_out = true;
    // The notice takes the place of standard error next to an empty standard output.
    shaped = shape_output({}, timeout_notice(request.timeout_seconds), request.max_chars,
                          request.reduce_output, request.spill_dir);
  } else {
    result.exit = outcome->exit;
    if (out.overflowed() || err.overflowed()) {
      shaped = shape_overflowed(out, err, request);
    } else {
      shaped = shape_output(out.whole(), err.whole(), request.max_chars, request.reduce_output,
                            request.spill_dir);
    }
  }
  result.text = std::move(shaped.text);
  result.bytes = shaped.bytes;

  if (request.attach_dir) {
    // This runs after a time-out too. The notes are added after shaping, so they count neither
    // towards max_chars nor towards `bytes`.
    auto collected = collect_attachments(*request.attach_dir, request.max_attachment_bytes);
    result.parts = std::move(collected.parts);
    for (const auto& note : collected.notes) result.text += note;
  }
  co_return result;
}

}  // namespace brelk
