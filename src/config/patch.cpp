#include "config/patch.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/config.h"
#include "platform/fs.h"
#include "platform/process_info.h"

namespace brelk {

namespace {

// Two edits in one process would otherwise read the same old text and the
// later rename would drop the earlier edit.
std::mutex& patch_mutex() {
  static std::mutex m;
  return m;
}

// "config.toml" -> "config.toml.tmp<pid>.<n>": the extension becomes
// "toml.tmp<pid>", and the counter keeps every call's name its own.
std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  static std::atomic<unsigned long> counter{0};
  auto temp = path;
  temp.replace_extension(fmt::format("toml.tmp{}.{}", current_pid(), counter.fetch_add(1)));
  return temp;
}

// A file without [memory] runs the program "memory"; a [memory] table
// without cmd runs none. So the edit that creates the table writes the cmd in
// force first, and creating the table never switches memory off.
Status keep_memory_program(TomlDocument& doc, const ConfigEdit& edit, const std::string& cmd) {
  const auto* set = std::get_if<ConfigEdit::Set>(&edit.edit);
  if (!set || set->table.empty() || set->table.front() != "memory") return {};
  if (doc.contains({}, "memory")) return {};
  return doc.set({"memory"}, "cmd", TomlValue{cmd});
}

Status apply(TomlDocument& doc, const ConfigEdit& edit) {
  struct Visitor {
    TomlDocument& doc;
    Status operator()(const ConfigEdit::Set& e) const { return doc.set(e.table, e.key, e.value); }
    Status operator()(const ConfigEdit::RemoveKey& e) const {
      doc.remove_key(e.table, e.key);
      return {};
    }
    Status operator()(const ConfigEdit::RemovePath& e) const { return doc.remove_path(e.path); }
  };
  return std::visit(Visitor{doc}, edit.edit);
}

// Reads `text` as the loader does; the error is the reader's own text.
Status check_readable(const std::string& text) {
  try {
    toml::table table = toml::parse(std::string_view(text));
    auto config = deserialize_config(table);
    if (!config) return config.take_error();
  } catch (const toml::parse_error& e) {
    return Error(std::string(e.description()));
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> patch_config_file(const std::filesystem::path& path,
                                                const std::vector<ConfigEdit>& edits) {
  if (edits.empty()) return Error("нечего применять");
  std::lock_guard lock(patch_mutex());

  std::string text;
  if (auto read = read_text_file(path)) {
    text = std::move(*read);
  } else if (!read.error().is_not_found()) {
    return read.error().with_context(path.string());
  }
  // The memory program in force before the edits; a file the loader would
  // refuse has none of its own, so the default stands.
  std::string memory_cmd = Config{}.memory.cmd;
  try {
    toml::table original = toml::parse(std::string_view(text));
    if (auto config = deserialize_config(original)) memory_cmd = config->memory.cmd;
  } catch (const toml::parse_error& e) {
    return Error(fmt::format("{}: конфиг не разбирается, правка отменена: {}", path.string(),
                             e.description()));
  }
  auto doc = TomlDocument::parse(text);
  if (!doc) {
    return Error(fmt::format("{}: конфиг не разбирается, правка отменена: {}", path.string(),
                             doc.error().message()));
  }
  for (const auto& edit : edits) {
    if (auto s = keep_memory_program(*doc, edit, memory_cmd); !s) return s.take_error();
    if (auto s = apply(*doc, edit); !s) return s.take_error();
  }
  std::string edited = doc->to_string();
  if (auto s = check_readable(edited); !s) {
    return Error(fmt::format("правка дала нечитаемый конфиг, отменена: {}", s.error().message()));
  }

  if (path.has_parent_path()) {
    if (auto s = make_directories(path.parent_path()); !s) return Error(s.error().message());
  }
  auto temp = temp_path_for(path);
  if (auto s = write_new_file_synced(temp, edited, 0666); !s) return Error(s.error().message());
  if (auto s = rename_path(temp, path); !s) {
    (void)remove_file(temp);
    return s.error().with_context(path.string());
  }
  return path;
}

}  // namespace brelk
