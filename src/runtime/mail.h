// Mail of a running session: moving the messages of its inbox
// (`<mail dir>/<session>/new`) into its log as `steer` records, and the wait
// at the end of a run for the sub-agents it started. One SessionMail belongs
// to one run and is used on the run's task only.
//
// Delivery records a message before it archives it, so a stop in between can
// deliver it twice but never loses it. The wait resumes the run only for
// entries that delivery would turn into a record: a file that cannot be
// read, is not a message, or stayed in the inbox after it was recorded never
// brings the run back, so the end of a run cannot loop on it.
#ifndef BRELK_RUNTIME_MAIL_H_
#define BRELK_RUNTIME_MAIL_H_

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "log/log.h"
#include "log/session_facts.h"
#include "runtime/output_sink.h"

namespace brelk {

// Names of `dir` whose extension (after the last dot, not a leading one) is
// exactly "json", in byte order; empty when it cannot be listed.
std::vector<std::string> mailbox_message_names(const std::filesystem::path& dir);

enum class ChildWait { kResume, kFinish };

struct ChildWaitTiming {
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds limit{1800 * 1000};
};

class SessionMail {
 public:
  SessionMail(const std::filesystem::path& mail_dir, std::string session_id);

  // Every readable message of the inbox, in name order, becomes a `steer`
  // record {now, from, kind, text} (a blank text none) and then moves to
  // `read`; a file that is not a message is deleted, one that cannot be read
  // stays. Nothing fails the run.
  void deliver(SessionLog& log);

  // Whether the inbox holds a message that deliver would record.
  bool has_deliverable_mail() const;

  // Polls until mail is deliverable (kResume), no sub-agent of the session
  // runs any more, or the time limit passes (kFinish, the sub-agents left on
  // their own). Reports the number of running sub-agents on `out` whenever
  // it changes. `config` is the turn's configuration.
  boost::asio::awaitable<ChildWait> wait_for_children(const Config& config, OutputSink& out,
                                                      ChildWaitTiming timing = {});

  const std::filesystem::path& inbox() const { return inbox_; }

 private:
  std::filesystem::path inbox_;
  std::filesystem::path archive_;
  std::string session_id_;
  // Messages this run will not take again: recorded but impossible to move
  // out of the inbox, or whose record could not be written.
  std::set<std::string> passed_over_;
  // What the polls of the children have read of their transcripts, so a
  // long one is read on from where the last poll ended.
  SessionFactsCache children_facts_;
};

}  // namespace brelk

#endif  // BRELK_RUNTIME_MAIL_H_
