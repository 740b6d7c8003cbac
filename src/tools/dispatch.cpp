/*
 * Turns one tool call into one ExecResult. The name picks the route: ctx is answered in process,
 * run becomes a shell request, and a registry entry becomes a request built from its contract or
 * from the generic `args` field. The prepare functions return either a request or a refusal, so a
 * refused call leaves before a process is started, and the remaining routes share a single
 * run_process await. Once the process has ended, only run does more: it may store a new session
 * directory, which later calls read back through the log path, and it may gain a kill note.
 */
#include "tools/dispatch.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/unicode.h"
#include "tools/cd_scan.h"
#include "tools/context_tool.h"
#include "tools/invocation.h"
#include "tools/session_cwd.h"
#include "tools/tool_env.h"

namespace brelk {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Texts holding {} are format strings used through fmt::runtime, so the compiler does not check
// them against their arguments; a placeholder without an argument throws only when that message is
// built.
constexpr std::string_view kUnknownTool =
    "неизвестный инструмент: {} — его нет в реестре. Список: brelk tools";
constexpr std::string_view kNamelessCall =
    "вызов без имени инструмента — повтори его с именем: run, ctx или инструмент из реестра (brelk tools)";
constexpr std::string_view kRunNoCommand = "run: не передан command";
constexpr std::string_view kRunEmptyCommand = "run: пустая команда";
constexpr std::string_view kRunFailed = "run: {}";
constexpr std::string_view kToolFailed = "{}: {}";
constexpr std::string_view kArgsTypeError = "args: ожидался массив или строка, получено {}";
constexpr std::string_view kKillNote =
    "[процесс убит сигналом (exit -1): команда не завершилась сама — убийца снаружи или\n"
    "   обёртка совпала с собственным шаблоном]";
// Begins with its own newline because add_kill_note appends it straight to the note.
constexpr std::string_view kSelfKillHint =
    "\n[похоже на `pkill -f`: шаблон встречается в тексте самой команды, обёртка\n"
    "   убивает себя и хвост `;`-цепочки не выполняется. Убивай по pid: `pgrep -f <шаблон>\n"
    "   | grep -v $$` → kill, либо сузь шаблон до `[p]attern`]";

// Null means either a missing key or arguments that are no object, such as [1], so callers need no
// type check first. The pointer leads into args and lasts only as long as it does.
const json::value* field(const json::value& args, std::string_view name) {
  const auto* object = args.if_object();
  return object ? object->if_contains(name) : nullptr;
}

// A value of the wrong type looks the same as a missing one: {"command":5} is refused just like
// {}, and a numeric `cwd` is ignored.
const json::string* string_field(const json::value& args, std::string_view name) {
  const auto* value = field(args, name);
  return value ? value->if_string() : nullptr;
}

ToolSession tool_session(const SessionLog& log) { return {log.id(), log.path(), log.parent()}; }

// The session working directory, or the `cwd` field resolved against it.
fs::path call_cwd(const json::value& args, const fs::path& session_dir) {
  if (const auto* cwd = string_field(args, "cwd")) {
    return resolve_in_session_cwd(std::string_view(*cwd), session_dir);
  }
  return session_dir;
}

// The request fields every process of a call shares.
void set_call_limits(ExecRequest& request, const DispatchContext& context,
                     const std::optional<fs::path>& attach_dir) {
  // Covers only what the routes have in common; working directory, time limit, environment and
  // stdin differ between them and are set by the prepare functions.
  request.max_chars = context.config.max_process_chars;
  request.path_env = context.path_env;
  request.spill_dir = context.output_dir;
  request.attach_dir = attach_dir;
  request.max_attachment_bytes = context.config.max_attachment_bytes;
}

// A process to start, or the refusal that stands in for it.
using Prepared = std::variant<ExecRequest, ExecResult>;

// Expects a command already checked for blankness, and has no refusal of its own. `before` is the
// session directory at the start of the call, against which a relative `cwd` is resolved.
Prepared prepare_run(const std::string& command, const json::value& args, const DispatchContext& context,
                     const fs::path& before, const std::optional<fs::path>& attach_dir) {
  const Config& config = context.config;
  const fs::path cwd = call_cwd(args, before);
  // value_or falls back only when the field is missing, negative or not an integer; an explicit 0
  // is passed on as 0.
  ExecRequest request = shell_exec_request(config.shell, command,
                                           timeout_field(args).value_or(config.timeout_seconds),
                                           config.max_process_chars);
  set_call_limits(request, context, attach_dir);
  request.cwd = cwd;
  request.reduce_output = config.reduce_output;
  request.env = tool_environment(tool_session(context.log), config);
  // The directory this process starts in, which a `cwd` field may have moved.
  request.env.emplace_back("BRELK_CWD", to_valid_utf8(cwd.string()));
  return request;
}

Prepared prepare_contract_tool(const Call& call, const ToolEntry& entry, const json::value& args,
                               const DispatchContext& context,
                               const std::optional<fs::path>& attach_dir) {
  // Dereferences entry.contract, so the caller must have checked that there is one. Arguments the
  // contract rejects become a refusal with the builder's message.
  auto invocation = build_tool_invocation(call.name, *entry.contract, args,
                                          session_cwd(context.log.path()));
  if (!invocation) return refusal(invocation.error().message());

  ExecRequest request = tool_exec_request(to_valid_utf8(entry.exe.string()),
                                          std::move(invocation->argv));
  set_call_limits(request, context, attach_dir);
  request.stdin_data = std::move(invocation->stdin_text);
  request.cwd = invocation->cwd;
  request.timeout_seconds = invocation->timeout_seconds.value_or(context.config.timeout_seconds);
  request.env = tool_environment(tool_session(context.log), context.config);
  // Follows the directory the invocation resolved, so on this route a `cwd` argument shows in
  // BRELK_CWD; the generic route differs.
  request.env.emplace_back("BRELK_CWD", to_valid_utf8(invocation->cwd.string()));
  return request;
}

Prepared prepare_generic_tool(const ToolEntry& entry, const json::value& args,
                              const DispatchContext& context,
                              const std::optional<fs::path>& attach_dir) {
  // Only an `args` value that is neither a string nor an array is refused here; a missing one
  // means a call without arguments.
  auto argv = generic_tool_arguments(args);
  if (!argv) return refusal(argv.error().message());

  ExecRequest request = tool_exec_request(to_valid_utf8(entry.exe.string()), std::move(*argv));
  set_call_limits(request, context, attach_dir);
  request.stdin_data = take_stdin_arg(args);
  request.cwd = call_cwd(args, session_cwd(context.log.path()));
  request.timeout_seconds = timeout_field(args).value_or(context.config.timeout_seconds);
  // BRELK_CWD stays the session's directory even when `cwd` names another.
  request.env = tool_environment(tool_session(context.log), context.config);
  return request;
}

}  // namespace

// The coroutine keeps references to its parameters and reads them again after the await, so the
// caller must keep all three alive until it completes.
boost::asio::awaitable<ExecResult> dispatch_tool_call(const Call& call, const json::value& args,
                                                      const DispatchContext& context) {
  // Built-in names win over registry tools of the same name.
  if (call.name == "ctx") {
    co_return run_ctx_tool(args, context.output_dir, context.config, context.log);
  }
  // Stays empty when attachments are off, and the request then names no directory. ctx has already
  // returned by this point, so it gets none either.
  std::optional<fs::path> attach_dir;
  if (context.config.attachments) attach_dir = call_attach_dir(context.output_dir, call.id);

  const bool is_run = call.name == "run";
  std::string command;
  fs::path cwd_before;
  Prepared prepared;
  if (is_run) {
    const auto* command_field = string_field(args, "command");
    if (!command_field) co_return refusal(std::string(kRunNoCommand));
    command = std::string(*command_field);
    // Trimming serves only this test; the shell receives the command with its white space intact.
    if (trim(command).empty()) co_return refusal(std::string(kRunEmptyCommand));
    // Read before the process starts and used again afterwards, so a relative target is resolved
    // against the directory the command began in. From /w, `cd sub` gives /w/sub.
    cwd_before = session_cwd(context.log.path());
    prepared = prepare_run(command, args, context, cwd_before, attach_dir);
  } else {
    const auto entry = std::find_if(context.registry.begin(), context.registry.end(),
                                    [&](const ToolEntry& e) { return e.name == call.name; });
    // Tested before the lookup result, so an empty name gets its own text rather than the
    // unknown-tool one. With duplicate names in the registry, the first entry is taken.
    if (call.name.empty()) co_return refusal(std::string(kNamelessCall));
    if (entry == context.registry.end()) {
      co_return refusal(fmt::format(fmt::runtime(kUnknownTool), call.name));
    }
    prepared = entry->contract ? prepare_contract_tool(call, *entry, args, context, attach_dir)
                               : prepare_generic_tool(*entry, args, context, attach_dir);
  }
  if (auto* refused = std::get_if<ExecResult>(&prepared)) co_return std::move(*refused);

  // An error here means that no usable process result exists, for example after a failed spawn. A
  // nonzero exit or a timeout is an ordinary result and passes through with its output.
  auto result = co_await run_process(std::move(std::get<ExecRequest>(prepared)));
  if (!result) {
    co_return refusal(is_run
                          ? fmt::format(fmt::runtime(kRunFailed), result.error().message())
                          : fmt::format(fmt::runtime(kToolFailed), call.name, result.error().message()));
  }
  // The exit code is not consulted, so a command that ran and failed can still move the session;
  // one that could not be started has returned above and leaves it alone. Registry tools get
  // neither a directory change nor a kill note.
  if (is_run) {
    // A `cwd` field is kept as the directory the command ran in.
    if (const auto* cwd_field = string_field(args, "cwd")) {
      store_session_cwd(context.log.path(), std::string_view(*cwd_field), cwd_before);
    } else if (auto target = cd_scan_target(command)) {
      store_session_cwd(context.log.path(), *target, cwd_before);
    }
    add_kill_note(*result, command);
  }
  co_return std::move(*result);
}

// With a repeated key the last value wins: {"a":1,"a":2} reads as a = 2. Valid JSON that is no
// object, such as [1], is returned unchanged, and the field readers then find no fields in it.
json::value parse_call_arguments(std::string_view args) {
  auto parsed = parse_json(args, JsonDuplicates::kKeepLast);
  if (!parsed) return json::object();
  return std::move(*parsed);
}

// Examples: "" becomes "%", "." becomes "%2E" and ".." becomes "%2E2E", with one percent sign for
// the whole id.
fs::path call_attach_dir(const fs::path& output_dir, std::string_view call_id) {
  std::string name;
  if (call_id.empty() || call_id == "." || call_id == "..") {
    // The escaped forms of these cannot come from any other id, since a
    // plain "%" is always escaped as well.
    name = "%";
    for (char c : call_id) name += fmt::format("{:02X}", static_cast<unsigned char>(c));
  } else {
    // "a/b" becomes "a%2Fb", while an id that already reads "a%2Fb" becomes "a%252Fb". Leaving "%"
    // unescaped would give both the same directory.
    for (char c : call_id) {
      if (c == '/' || c == '%' || c == '\0') {
        name += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      } else {
        name += c;
      }
    }
  }
  return output_dir / "attach" / name;
}

std::optional<std::uint64_t> timeout_field(const json::value& args) {
  const auto* object = args.if_object();
  if (!object) return std::nullopt;
  const auto* field = object->if_contains("timeout_seconds");
  if (!field) return std::nullopt;
  // Boost.JSON holds signed and unsigned integers as different kinds, and each accessor returns
  // null for the other, so both must be tried. A value like 2.5 is a double and matches neither.
  if (const auto* u = field->if_uint64()) return *u;
  if (const auto* i = field->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

Result<std::vector<std::string>> generic_tool_arguments(const json::value& args) {
  const auto* object = args.if_object();
  const json::value* field = object ? object->if_contains("args") : nullptr;
  // Only an absent key counts as no arguments; an explicit null is a value of the wrong type and
  // reaches the error at the end.
  if (!field) return std::vector<std::string>{};
  // An argument that contains white space cannot survive this form; it has to come as an array
  // element.
  if (const auto* text = field->if_string()) return split_white_space(*text);
  if (const auto* array = field->if_array()) {
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
      // Strings are taken raw because the JSON text would add quotes and escapes. Other values use
      // it: 1 becomes "1" and null becomes "null".
      if (const auto* s = element.if_string()) {
        out.emplace_back(*s);
      } else {
        out.push_back(to_json_text(element));
      }
    }
    return out;
  }
  return Error(fmt::format(fmt::runtime(kArgsTypeError), to_json_text(*field)));
}

void add_kill_note(ExecResult& result, std::string_view command) {
  if (result.exit >= 0) return;
  std::string note(kKillNote);
  // A plain substring search over the command text, whatever the process really died of. `pkill
  // server` has no -f and gets the note without the hint.
  if (command.find("pkill -f") != std::string_view::npos ||
      command.find("pgrep -f") != std::string_view::npos) {
    note += kSelfKillHint;
  }
  // bytes counts the process's own output and is left unchanged by the note. "partial\n" with 8
  // bytes becomes that text, another newline and the note, still with 8 bytes.
  if (result.bytes == 0) {
    result.text = std::move(note);
  } else {
    result.text += '\n';
    result.text += note;
  }
}

// Sets only text and exit; the zero bytes, zero time and empty attachment list come from
// ExecResult's defaults.
ExecResult refusal(std::string text) {
  ExecResult result;
  result.text = std::move(text);
  result.exit = -1;
  return result;
}

}  // namespace brelk
