// Mailboxes between sessions: `<mail dir>/<session>/new` holds delivered
// messages, one compact JSON `Msg` per file, named so that ascending byte
// order is delivery order. A message is written under a ".tmp" name and
// published by a rename, so readers only ever see whole messages and writers
// need no lock. Safe from any thread and any number of processes.
#ifndef BRELK_LOG_MAILBOX_H_
#define BRELK_LOG_MAILBOX_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_struct.h"

namespace brelk {

// Subdirectories of a session's mailbox.
inline constexpr std::string_view kMailNewDir = "new";    // delivered, not yet taken
inline constexpr std::string_view kMailReadDir = "read";  // taken by the session's turn loop

struct Msg {
  std::uint64_t ts = 0;  // delivery time, Unix seconds
  std::string from;      // a session id, or "human"
  std::string kind;      // "steer", "report" or "ask"
  std::string text;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts, FieldRule::kRequired);
    f("from", s.from, FieldRule::kRequired);
    f("kind", s.kind, FieldRule::kRequired);
    f("text", s.text, FieldRule::kRequired);
  }
  bool operator==(const Msg&) const = default;
};

// The file content: one compact object, members in declaration order, no
// line feed after it.
std::string serialize_msg(const Msg& msg);
Result<Msg> parse_msg(std::string_view text);

// "<nanos padded to 20 digits>-<from with every character but ASCII letters,
// digits and '-' as '_'>-<writer number>.json".
std::string mail_file_name(std::uint64_t nanos, std::string_view from, std::uint64_t writer_number);

// Writes one message into `mail_dir`/`session`/new, creating the directories.
Status deliver_mail(const std::filesystem::path& mail_dir, const std::string& session,
                    const std::string& from, const std::string& kind, const std::string& text);

}  // namespace brelk

#endif  // BRELK_LOG_MAILBOX_H_
