#include "log/mailbox.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/time.h"
#include "base/unicode.h"
#include "log/session_id.h"
#include "platform/fs.h"
#include "platform/process_info.h"

namespace brelk {

namespace {

std::uint64_t unix_nanos_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// The time part of a name. Within this process it strictly increases, so
// two deliveries in the same clock tick neither share a name (the later
// rename would replace the earlier message) nor sort out of order.
std::uint64_t next_name_nanos() {
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t now = unix_nanos_now();
  std::uint64_t prev = last.load();
  std::uint64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

bool is_name_safe(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string serialize_msg(const Msg& msg) {
  std::string out;
  out.reserve(128);
  JsonWriter w(out);
  write_record(w, msg);
  return out;
}

Result<Msg> parse_msg(std::string_view text) {
  JsonReader r(text);
  Msg msg;
  read_record(r, msg, "struct Msg");
  r.finish();
  if (!r.ok()) return r.error().to_error();
  return msg;
}

std::string mail_file_name(std::uint64_t nanos, std::string_view from, std::uint64_t writer_number) {
  std::string sender;
  for (std::size_t pos = 0; pos < from.size();) {
    auto c = decode_utf8(from, pos);
    if (!c) {
      ++pos;  // an invalid byte counts as one character
      sender += '_';
    } else {
      sender += is_name_safe(*c) ? static_cast<char>(*c) : '_';
    }
  }
  return fmt::format("{:020}-{}-{}.json", nanos, sender, writer_number);
}

Status deliver_mail(const std::filesystem::path& mail_dir, const std::string& session,
                    const std::string& from, const std::string& kind, const std::string& text) {
  if (auto plain = check_session_id(session); !plain) return plain;
  auto dir = mail_dir / session / kMailNewDir;
  if (auto made = make_private_directories(dir); !made) return made;

  Msg msg{unix_now(), from, kind, text};
  std::uint64_t name_nanos = next_name_nanos();
  std::uint64_t writer_number = static_cast<std::uint64_t>(current_pid()) ^ unix_nanos_now();
  auto final_path = dir / mail_file_name(name_nanos, from, writer_number);
  auto temp_path = final_path;
  temp_path.replace_extension(".tmp");

  // Synced before the rename, so a published message is never empty after a
  // crash.
  if (auto written = write_new_file_synced(temp_path, serialize_msg(msg), kPrivateFileMode); !written) {
    return written;
  }
  return rename_path(temp_path, final_path);
}

}  // namespace brelk
