#include "runtime/mail.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/time.h"
#include "base/unicode.h"
#include "log/children.h"
#include "log/mailbox.h"
#include "platform/directory.h"
#include "platform/fs.h"

namespace brelk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWaitingForChildren = "жду подагентов: работает {}";
constexpr std::string_view kReleasingChildren =
    "подагенты ещё работают — отпускаю родителя, они отсоединены";

bool has_json_extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

// The message in the file, or none when it cannot be read or is no Msg.
// `invalid` tells the two apart.
std::optional<Msg> read_message(const fs::path& path, bool& invalid) {
  invalid = false;
  // A FIFO, link or directory among the messages is passed over like an
  // unreadable entry: reading a FIFO would wait for ever.
  auto bytes = read_regular_file(path);
  if (!bytes) return std::nullopt;
  auto msg = parse_msg(*bytes);
  if (!msg) {
    invalid = true;
    return std::nullopt;
  }
  return std::move(*msg);
}

// Only registered children can be running; the rest of the sessions
// directory is not read, so a run's end costs the same beside any number of
// sessions.
std::size_t running_children(const Config& config, std::string_view session, SessionFactsCache& facts) {
  auto children = registered_children(config, session, &facts);
  return static_cast<std::size_t>(std::count_if(children.begin(), children.end(), [](const auto& child) {
    return child.second.kind == ChildState::Kind::kRunning;
  }));
}

}  // namespace

std::vector<std::string> mailbox_message_names(const fs::path& dir) {
  std::vector<std::string> names;
  auto listed = list_directory(dir);
  if (!listed) return names;
  for (auto& name : *listed) {
    if (has_json_extension(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

SessionMail::SessionMail(const fs::path& mail_dir, std::string session_id)
    : inbox_(mail_dir / session_id / kMailNewDir),
      archive_(mail_dir / session_id / kMailReadDir),
      session_id_(std::move(session_id)) {}

void SessionMail::deliver(SessionLog& log) {
  for (const auto& name : mailbox_message_names(inbox_)) {
    if (passed_over_.contains(name)) continue;
    fs::path path = inbox_ / name;
    bool invalid = false;
    auto msg = read_message(path, invalid);
    if (!msg) {
      if (invalid) (void)remove_file(path);
      continue;
    }
    if (!trim(msg->text).empty()) {
      Rec::Steer steer{unix_now(), msg->from, msg->kind, msg->text};
      if (!append_record(log, steer)) {
        // Left in the inbox for a later run rather than lost.
        passed_over_.insert(name);
        continue;
      }
    }
    (void)make_private_directories(archive_);
    if (rename_path(path, archive_ / name)) continue;
    // Recorded already: it must not come back as new mail.
    if (!remove_file(path)) passed_over_.insert(name);
  }
}

bool SessionMail::has_deliverable_mail() const {
  for (const auto& name : mailbox_message_names(inbox_)) {
    if (passed_over_.contains(name)) continue;
    bool invalid = false;
    auto msg = read_message(inbox_ / name, invalid);
    if (msg && !trim(msg->text).empty()) return true;
  }
  return false;
}

boost::asio::awaitable<ChildWait> SessionMail::wait_for_children(const Config& config, OutputSink& out,
                                                                 ChildWaitTiming timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.limit;
  std::size_t last_reported = 0;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Counted before the inbox is read: a child that posts its report and then
    // ends would otherwise be seen ended with its report left unread.
    std::size_t running = running_children(config, session_id_, children_facts_);
    if (has_deliverable_mail()) co_return ChildWait::kResume;
    if (running == 0) co_return ChildWait::kFinish;
    if (running != last_reported) {
      sink_notice(out, fmt::format(fmt::runtime(kWaitingForChildren), running));
      last_reported = running;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      sink_notice(out, kReleasingChildren);
      co_return ChildWait::kFinish;
    }
    timer.expires_after(timing.poll);
    auto [waited] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waited) co_return ChildWait::kFinish;  // the run is being torn down
  }
}

}  // namespace brelk
