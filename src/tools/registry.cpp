/*
 * Builds the list of available tools by running each candidate with --help and turning the first
 * lines of its output into an entry, to which a contract from schema.json is added when one can be
 * read. A tool that fails a step is left out and the scan goes on, usually with a notice. Probes
 * run one after another, so entries follow the sorted directory names and a slow tool delays those
 * after it.
 */
#include "tools/registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.h"
#include "exec/exec.h"
#include "platform/dir.h"
#include "platform/directory.h"
#include "platform/fs.h"

namespace brelk {

namespace fs = std::filesystem;

// Blank lines are skipped and do not count toward the two.
std::optional<std::pair<std::string, std::string>> help_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty() && lines.size() < 2) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    line = trim(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  if (lines.empty()) return std::nullopt;
  // Pads a single line with an empty second one, so the pair below can be formed.
  lines.resize(2);
  return std::pair{lines[0], lines[1]};
}

std::optional<ToolContract> read_tool_contract(const fs::path& tool_dir, std::string_view name,
                                               std::ostream& notices) {
  auto text = read_text_file(tool_dir / "schema.json");
  // A read failure is carried into the same result, so it shares one notice with a refused schema.
  Result<ToolContract> contract = text ? parse_tool_contract(*text) : Result<ToolContract>(text.error());
  // An absent file is normal and stays silent. In either case the tool is still registered, just
  // without a contract.
  if (!text && text.error().is_not_found()) return std::nullopt;
  if (!contract) {
    notices << fmt::format("[brelk] тул {}: schema.json не принят: {}\n", name,
                           contract.error().message())
            << std::flush;
    return std::nullopt;
  }
  return std::move(*contract);
}

std::optional<ToolEntry> tool_entry_from_help(const fs::path& tool_dir, std::string name, fs::path exe,
                                              std::string_view help_text, std::ostream& notices) {
  auto lines = help_lines(help_text);
  if (!lines) {
    notices << fmt::format("[brelk] тул {}: пустой --help\n", name) << std::flush;
    return std::nullopt;
  }
  ToolEntry entry;
  // Read before the lines are moved out below. The search is case-sensitive and sees only these
  // two lines.
  entry.reads_stdin = lines->first.find("stdin") != std::string::npos ||
                      lines->second.find("stdin") != std::string::npos;
  entry.help_line1 = std::move(lines->first);
  entry.help_line2 = std::move(lines->second);
  entry.contract = read_tool_contract(tool_dir, name, notices);
  entry.name = std::move(name);
  entry.exe = std::move(exe);
  return entry;
}

std::vector<fs::path> tool_directories(const fs::path& tools_dir) {
  std::vector<fs::path> dirs;
  auto names = list_directory(tools_dir);
  // A directory that cannot be listed gives no tools and no notice.
  if (!names) return dirs;
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    fs::path p = tools_dir / name;
    if (path_is_directory(p)) dirs.push_back(std::move(p));
  }
  return dirs;
}

// The coroutine keeps references, so config and notices must outlive the awaitable.
boost::asio::awaitable<std::vector<ToolEntry>> load_tool_registry(const Config& config,
                                                                  std::ostream& notices) {
  std::vector<ToolEntry> registry;
  for (const fs::path& dir : tool_directories(config.tools_dir)) {
    std::string name = dir.filename().string();
    if (!is_valid_utf8(name)) continue;
    // The executable carries its directory's name, as in foo/foo.
    fs::path exe = dir / name;
    if (!path_exists(exe) || path_is_directory(exe)) {
      notices << fmt::format("[brelk] тул {}: нет исполняемого файла {}\n", name, exe.string())
              << std::flush;
      continue;
    }
    ExecRequest probe = tool_exec_request(to_valid_utf8(exe.string()), {"--help"});
    probe.timeout_seconds = 5;
    probe.max_chars = 4000;
    auto result = co_await run_process(std::move(probe));
    if (!result) {
      notices << fmt::format("[brelk] тул {}: {}\n", name, result.error().message()) << std::flush;
      continue;
    }
    // A non-zero exit rejects the tool even if it printed usable help.
    if (result->exit != 0) {
      notices << fmt::format("[brelk] тул {}: --help вернул код {}\n", name, result->exit) << std::flush;
      continue;
    }
    if (auto entry = tool_entry_from_help(dir, std::move(name), std::move(exe), result->text, notices)) {
      registry.push_back(std::move(*entry));
    }
  }
  co_return registry;
}

}  // namespace brelk
