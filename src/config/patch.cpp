#include "config/patch.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/config.h"
#include "platform/fs.h"
#include "platform/lock_file.h"
#include "platform/process_info.h"

namespace brelk {

namespace {

// "config.toml" -> "config.toml.tmp": the extension becomes "toml.tmp"; the
// writer adds "<pid>." and a random part.
std::filesystem::path config_temp_stem(const std::filesystem::path& path) {
  auto temp = path;
  temp.replace_extension("toml.tmp");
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
  // Every edit, from this process or another, reads, changes and replaces
  // the file under the lock beside it; otherwise the later rename drops the
  // earlier edit.
  if (path.has_parent_path()) {
    if (auto s = make_directories(path.parent_path()); !s) return Error(s.error().message());
  }
  auto lock = lock_file_beside(path);
  if (!lock) return lock.take_error();
  const auto temp_stem = config_temp_stem(path);
  // Under the lock no other writer is midway, so a temp of ours is a killed
  // writer's leftover.
  remove_stale_temps(path.parent_path(), temp_stem.filename().string());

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
    return Error(
        fmt::format("{}: конфиг не разбирается, правка отменена: {}", path.string(), e.description()));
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

  auto temp = write_unique_temp_synced(fmt::format("{}{}.", temp_stem.string(), current_pid()), edited,
                                       0666);
  if (!temp) return Error(temp.error().message());
  // A user's 0600 file stays 0600.
  if (auto mode = file_mode(path)) (void)set_file_mode(*temp, *mode);
  if (auto s = rename_path(*temp, path); !s) {
    (void)remove_file(*temp);
    return s.take_error();  // names the file already
  }
  return path;
}

}  // namespace brelk
