/*
 * Passes messages between sessions as single files in per-session mailbox folders. A sender
 * completes a temporary file in the addressee's folder and renames it; a reader lists the folder,
 * sorts by name and parses each file. Sending and broadcasting end once the files are in place,
 * while asking also polls the caller's own mailbox until the addressee replies or time runs out.
 * The mailboxes on disk are the only state shared between the processes, so the rename and the
 * message times carry all the coordination.
 */
#include "agent_mail.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "agent_family.h"
#include "base/time.h"
#include "base/unicode.h"
#include "log/session_id.h"
#include "platform/fs.h"
#include "platform/process_info.h"

namespace brelk::agent {

namespace fs = std::filesystem;

namespace {

// A clock set before 1970 gives 0; a negative count cast to unsigned would become a huge number
// and sort its message after all others.
std::uint64_t unix_nanos_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// File names begin with the sending time in zero-padded nanoseconds, so sorting them as plain
// strings puts the oldest message first.
std::vector<fs::path> sorted_message_files(const fs::path& dir) {
  auto files = list_message_files(dir);
  std::stable_sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return files;
}

// The flag separates two failures: a file that could not be read leaves it false and may be tried
// again, while one that was read but did not parse sets it, and cmd_ask then deletes that file.
std::optional<Msg> read_msg(const fs::path& file, bool& malformed) {
  malformed = false;
  auto text = read_text_file(file);
  if (!text) return std::nullopt;
  auto msg = parse_msg(*text);
  if (!msg) {
    malformed = true;
    return std::nullopt;
  }
  return std::move(*msg);
}

// A steady-clock deadline `seconds` ahead; the farthest one the clock can
// hold when the sum would not fit.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t seconds) {
  auto now = std::chrono::steady_clock::now();
  auto room = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::time_point::max() - now);
  // Compared before adding, since the number comes from the command line. A 64-bit nanosecond
  // clock has room for roughly nine billion seconds, and a larger wait would overflow in the sum.
  if (seconds >= static_cast<std::uint64_t>(room.count()))
    return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

// A parent given in the context wins over the one looked up in the mail folder. An empty result
// means that none is known, which cmd_ask turns into an error.
std::string parent_of_caller(const AgentContext& context) {
  if (!context.parent.empty()) return context.parent;
  if (context.session.empty()) return "";
  return find_parent(context.mail_dir, context.session).value_or("");
}

}  // namespace

// The addressee becomes a folder name as it stands, so callers run it through check_id first.
Status write_message(const fs::path& mail_dir, const std::string& to, const std::string& from,
                     const std::string& kind, const std::string& text) {
  const fs::path dir = mail_dir / to / kMailNewDir;
  if (auto made = make_private_directories(dir); !made) {
    return Error(fmt::format("agent: ящик {}: {}", to, made.error().message()));
  }
  Msg msg{unix_now(), from, kind, text};
  const fs::path final_path = dir / mail_file_name(unix_nanos_now(), from, current_pid());
  // The temporary file lies in the same folder as the final one, so the rename stays within one
  // file system.
  fs::path temp_path = final_path;
  temp_path.replace_extension(".tmp");

  // A leftover of the same name is replaced, never written through.
  (void)remove_file(temp_path);
  if (auto written = write_new_file_synced(temp_path, serialize_msg(msg), kPrivateFileMode); !written) {
    return Error(fmt::format("agent: запись сообщения: {}", written.error().message()));
  }
  if (auto renamed = rename_path(temp_path, final_path); !renamed) {
    (void)remove_file(temp_path);
    return Error(fmt::format("agent: запись сообщения: {}", renamed.error().message()));
  }
  return {};
}

std::vector<MailEntry> scan_mailbox(const fs::path& mail_dir, const std::string& session) {
  std::vector<MailEntry> out;
  for (const fs::path& file : sorted_message_files(mail_dir / session / kMailNewDir)) {
    bool malformed = false;
    if (auto msg = read_msg(file, malformed)) out.push_back({file, std::move(*msg)});
  }
  return out;
}

CommandResult cmd_ask(const AgentContext& context, const std::vector<std::string>& words, AgentIo& io) {
  AgentArgs args = parse_agent_args(words);
  std::string addressee;
  std::vector<std::string> question_words;
  if (args.parent) {
    addressee = parent_of_caller(context);
    question_words = args.positional;
  } else if (args.positional.size() >= 2) {
    addressee = args.positional.front();
    question_words.assign(args.positional.begin() + 1, args.positional.end());
  } else if (args.positional.size() == 1) {
    // A single word can be either an addressee or a question. It is an addressee only if a mailbox
    // of that name exists; otherwise it goes to the parent as the question. The id check comes
    // first, so a word such as ../x is never joined to the mail path.
    const std::string& word = args.positional.front();
    if (is_plain_session_id(word) && path_is_directory(context.mail_dir / word)) {
      addressee = word;
    } else {
      addressee = parent_of_caller(context);
      question_words = args.positional;
    }
  } else {
    addressee = parent_of_caller(context);
  }
  if (addressee.empty() || addressee == context.session) {
    return Error("agent ask: некого спрашивать (нет адресата и нет BRELK_PARENT)");
  }
  if (auto checked = check_id("ask", addressee); !checked) return checked.take_error();
  // Read only after the addressee is settled, because without question words the text is taken
  // from the input stream.
  const std::string question = read_message_text(question_words, io.in);
  if (trim(question).empty()) return Error("agent ask: пустой вопрос");
  if (context.session.empty()) return unknown_own_session("ask");

  // Taken before the question is written and kept in whole seconds. A reply stamped in the same
  // second passes the ts < asked_at test, while one stamped a second earlier is refused.
  const std::uint64_t asked_at = unix_now();
  if (auto written = write_message(context.mail_dir, addressee, context.session, "ask", question);
      !written) {
    return written.take_error();
  }
  const std::uint64_t timeout = args.timeout.value_or(900);
  const auto deadline = deadline_after(timeout);
  const fs::path inbox = context.mail_dir / context.session / kMailNewDir;
  for (;;) {
    // The mailbox is searched before the deadline is tested, so a timeout of 0 still gets one full
    // look.
    for (const fs::path& file : sorted_message_files(inbox)) {
      bool malformed = false;
      auto msg = read_msg(file, malformed);
      if (!msg) {
        // Messages appear under their final name only when complete, so one that does not parse
        // will not become valid later. A file that merely could not be read stays for the next
        // round.
        if (malformed) (void)remove_file(file);
        continue;
      }
      // Whatever does not match stays in the mailbox untouched, for example a question the
      // addressee sends back in the meantime.
      if (msg->kind != "steer" || msg->from != addressee || msg->ts < asked_at) continue;
      // Moving the reply keeps it from being taken as the answer to a later question. A failed
      // move is ignored, because the caller should still get the answer.
      const fs::path read_dir = context.mail_dir / context.session / kMailReadDir;
      (void)make_private_directories(read_dir);
      (void)rename_path(file, read_dir / file.filename());
      io.out << msg->text << '\n' << std::flush;
      return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::size_t waiting = scan_mailbox(context.mail_dir, context.session).size();
      std::string tail = waiting > 0 ? fmt::format(" (в ящике ждёт {} сообщ.)", waiting) : "";
      return Error(fmt::format("agent ask: {} не ответил за {}s — ответа нет, действуй сам{}", addressee,
                               timeout, tail));
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
}

CommandResult cmd_send(const AgentContext& context, const std::vector<std::string>& words, AgentIo& io) {
  AgentArgs args = parse_agent_args(words);
  if (args.positional.empty()) return missing_id("send");
  const std::string to = args.positional.front();
  if (auto checked = check_id("send", to); !checked) return checked.take_error();
  const std::string text = read_message_text({args.positional.begin() + 1, args.positional.end()},
                                             io.in);
  if (trim(text).empty()) return Error("agent send: пустой текст");
  // Sending works outside a session too, unlike ask and broadcast, which need an own mailbox or
  // family.
  const std::string from = context.session.empty() ? "human" : context.session;
  if (auto written = write_message(context.mail_dir, to, from, "steer", text); !written) {
    return written.take_error();
  }
  io.out << fmt::format("отправлено {}\n", to) << std::flush;
  return 0;
}

CommandResult cmd_broadcast(const AgentContext& context, const std::vector<std::string>& words,
                            AgentIo& io) {
  AgentArgs args = parse_agent_args(words);
  const std::string text = read_message_text(args.positional, io.in);
  if (trim(text).empty()) return Error("agent broadcast: пустой текст");
  if (context.session.empty()) return unknown_own_session("broadcast");

  Siblings family = find_siblings(context, context.session);
  std::vector<std::string> addressees = family.ids;
  // The parent goes last, after the siblings, and the summary line lists the ids in that same
  // order.
  if (family.parent && *family.parent != context.session) addressees.push_back(*family.parent);
  std::vector<std::string> written;
  for (const auto& to : addressees) {
    if (auto checked = check_id("broadcast", to); !checked) return checked.take_error();
    if (auto sent = write_message(context.mail_dir, to, context.session, "steer", text); !sent) {
      return sent.take_error();
    }
    written.push_back(to);
  }
  // Having nobody to write to is a normal outcome with exit code 0, not an error.
  if (written.empty()) {
    io.out << "отправлено 0: братьев и родителя нет\n" << std::flush;
    return 0;
  }
  std::string joined;
  for (const auto& id : written) {
    if (!joined.empty()) joined += ' ';
    joined += id;
  }
  io.out << fmt::format("отправлено {}: {}\n", written.size(), joined) << std::flush;
  return 0;
}

}  // namespace brelk::agent
