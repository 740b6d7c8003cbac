/*
 * Carries out three commands, each with one JSON request to the agent whose reply becomes lines on
 * `out`. Reply fields are mostly read through helpers that replace a missing or mistyped value
 * with "0" or an empty text, so such a field does not stop a command. Failures come back as a
 * Status with the text to show. Files are written before the lines that name them are printed.
 */
#include "client_commands.h"

#include <fmt/format.h>

#include "base/json_write.h"
#include "base/text.h"
#include "base/time.h"
#include "desk_request.h"
#include "desk_state.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace brelk::desk {
namespace {

constexpr std::size_t kSnapHeadLines = 12;

// The six-bit value of a character, or -1 outside the alphabet: 'a' gives 26 and '0' gives 52.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void print_line(std::ostream& out, std::string_view text) { out << text << '\n' << std::flush; }

// Collects six bits per character and takes a byte off as soon as eight are there. For "aG" the
// values 26 and 6 make 1670 in twelve bits; shifted right by the four left over, that is 104, the
// letter 'h'. Older bits are never cleared: they drop off the top of the unsigned word, and the
// mask picks the current byte.
std::optional<std::string> decode_picture_base64(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '=') continue;
    int d = base64_digit(c);
    if (d < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(d);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Fewer than eight remaining bits are dropped. The seven characters of "aGVsbG8" carry 42 bits:
  // five bytes and two bits of filling.
  return bytes;
}

// The views point into `text`, so the caller must keep it alive while using them.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl == std::string_view::npos) {
      text = {};
    } else {
      // Only a carriage return followed by a line feed is dropped; one at the very end of the text
      // stays in the last line.
      text.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

// Boost.JSON holds an integer too large for int64 as uint64, so both kinds are asked for. A
// fraction such as 1.5 or a quoted number counts as no integer.
std::string integer_or_zero(const boost::json::object& reply, std::string_view key) {
  auto it = reply.find(key);
  if (it == reply.end()) return "0";
  if (it->value().is_int64()) return std::to_string(it->value().as_int64());
  if (it->value().is_uint64()) return std::to_string(it->value().as_uint64());
  return "0";
}

std::string text_or_empty(const boost::json::object& reply, std::string_view key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

Status desk_apps(const DeskOptions& options, std::ostream& out) {
  auto reply = desk_request(options, {{"cmd", "apps"}});
  if (!reply) return reply.take_error();
  auto windows = reply->find("windows");
  // A missing list, a value of another type and an empty list all end in the same error, so a
  // success always prints at least one window.
  if (windows == reply->end() || !windows->value().is_array() || windows->value().as_array().empty()) {
    return Error(
        "агент не видит ни одного окна. Он точно в сессии пользователя? `desk launch` "
        "перезапускает его правильно");
  }
  static const boost::json::object kNoFields;
  for (const auto& item : windows->value().as_array()) {
    // An element that is not an object still gets its row, filled with defaults from the shared
    // empty object.
    const auto& w = item.is_object() ? item.as_object() : kNoFields;
    print_line(out,
               fmt::format("{:>2}. {} [{}] pid={} {},{} {}x{}", integer_or_zero(w, "i"),
                           clip_chars(text_or_empty(w, "name"), 70), text_or_empty(w, "class"),
                           integer_or_zero(w, "pid"), integer_or_zero(w, "x"), integer_or_zero(w, "y"),
                           integer_or_zero(w, "w"), integer_or_zero(w, "h")));
  }
  return {};
}

// The host is resolved first because the state directory is chosen by it. The tree and the refs
// are both stored before the first line is printed, so a failed write leaves `out` empty.
Status desk_snap(const DeskOptions& options, std::ostream& out) {
  auto host = desk_target_host(options);
  if (!host) return host.take_error();
  auto reply = desk_request(options, {{"cmd", "snap"}, {"window", window_option(options)}});
  if (!reply) return reply.take_error();
  const std::string tree = text_or_empty(*reply, "tree");
  auto refs_it = reply->find("refs");
  // A reply without refs stores an empty array, so refs.json is written on every successful snap.
  const boost::json::value refs = refs_it == reply->end() ? boost::json::value(boost::json::array())
                                                          : refs_it->value();

  const auto dir = desk_state_path(*host);
  if (auto s = make_state_directory(dir); !s) {
    return Error(fmt::format("{}: {}", dir.string(), s.error().message()));
  }
  const auto tree_path = dir / "tree.txt";
  const auto refs_path = dir / "refs.json";
  if (auto s = write_file(tree_path, tree); !s) {
    return Error(fmt::format("{}: {}", tree_path.string(), s.error().message()));
  }
  // Sorted keys make the file independent of the order in which the agent sent them.
  if (auto s = write_file(refs_path, to_json_text(refs, JsonKeyOrder::kSorted)); !s) {
    return Error(fmt::format("{}: {}", refs_path.string(), s.error().message()));
  }

  print_line(out, fmt::format("{} — {} узлов, адресов {} ({} мс)",
                              clip_chars(text_or_empty(*reply, "window"), 60),
                              integer_or_zero(*reply, "total"), integer_or_zero(*reply, "kept"),
                              integer_or_zero(*reply, "ms")));
  print_line(out, "дерево → " + tree_path.string());
  print_line(out, "адреса → " + refs_path.string());
  // The lines are views into `tree`, which lives to the end of the function. A tree of 13 lines
  // prints 12 and then reports one more.
  const auto lines = text_lines(tree);
  for (std::size_t i = 0; i < lines.size() && i < kSnapHeadLines; ++i) print_line(out, lines[i]);
  if (lines.size() > kSnapHeadLines) {
    print_line(out, fmt::format("… ещё {} строк, читать: grep -n <слово> {}",
                                lines.size() - kSnapHeadLines, tree_path.string()));
  }
  return {};
}

Status desk_shot(const DeskOptions& options, std::ostream& out) {
  auto reply = desk_request(
      options, {{"cmd", "shot"}, {"focus_window", true}, {"window", window_option(options)}});
  if (!reply) return reply.take_error();
  auto png = reply->find("png_base64");
  if (png == reply->end() || !png->value().is_string()) return Error("агент не вернул картинку");
  // Decoded before any directory is made or file written, so a refused picture leaves nothing
  // behind.
  auto bytes = decode_picture_base64(png->value().as_string());
  if (!bytes) return Error("агент: не base64 в картинке");

  std::filesystem::path dir;
  // The directory is made even when --out names the file elsewhere. Its result is not checked
  // here; the command fails only if write_file does.
  if (auto attach = env_var("BRELK_ATTACH_DIR")) {
    dir = *attach;
    (void)make_directories(dir);
  } else {
    dir = desk_state_path("shots");
    (void)make_state_directory(dir);
  }
  // --out replaces the whole path, directory included, so a relative one is taken from the working
  // directory. Otherwise the name carries the current Unix time.
  auto out_option = options.find("out");
  const std::filesystem::path path = out_option != options.end()
                                         ? std::filesystem::path(out_option->second)
                                         : dir / fmt::format("desk-{}.png", unix_now());
  if (auto s = write_file(path, *bytes); !s) {
    return Error(fmt::format("{}: {}", path.string(), s.error().message()));
  }
  print_line(out, fmt::format("{}: image/png {}x{} {} Б", path.string(), integer_or_zero(*reply, "w"),
                              integer_or_zero(*reply, "h"), bytes->size()));
  return {};
}

}  // namespace brelk::desk
