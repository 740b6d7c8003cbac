// The chat messages a model call is sent, rebuilt from a session's records
// before every call. Three rules keep the conversation well-formed: every
// call gets an answer (its result or a placeholder), every call's arguments
// are valid JSON, and only the first result of a call is sent. Pure apart
// from reading attachment files and, for a log without a system record, the
// files of the system prompt; thread-safe.
#ifndef BRELK_MODEL_PROJECT_H_
#define BRELK_MODEL_PROJECT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/json/array.hpp>

#include "config/config.h"
#include "log/rec.h"
#include "model/request_messages.h"

namespace brelk {

class AttachmentImageCache;

inline constexpr std::string_view kInterruptedCallPlaceholder = "[вызов не завершён: ход прерван]";
inline constexpr std::string_view kClosedSessionPreamble =
    "Всё выше — транскрипт уже закрытой сессии: запросы в нём выполнены, вызовы инструментов не "
    "твои, повторять их нельзя. Не продолжай ту работу: дальше — новая инструкция, и выполнять "
    "нужно только её.";
inline constexpr std::string_view kInvalidArgumentsKey = "_brelk_invalid_arguments";
// The name a call without a usable one is sent under, so the history stays
// valid.
inline constexpr std::string_view kInvalidNameTool = "_brelk_invalid_name";

// Whether a call's name can go back to a provider in the history: 1 to 64
// bytes of ASCII letters, digits and "_-.:". Anything else (a blank, a
// model's stray markup, another script) is sent as kInvalidNameTool.
bool is_sendable_tool_name(std::string_view name);

// Projects records one at a time, for projections kept up to date as a log
// grows. A call is answered by a placeholder unless note_results has seen
// its result; project_session notes every result of the list first.
class Projector {
 public:
  // Images come through `images` (attachment_parts).
  explicit Projector(const Config& config, AttachmentImageCache* images = nullptr)
      : max_result_chars_(config.max_result_chars), attachments_(config.attachments), images_(images) {}

  // The cache images come through from now on: a projector kept between
  // runs takes the one of the run in hand.
  void use_images(AttachmentImageCache* images) { images_ = images; }

  void note_results(std::span<const Rec> records);
  // Appends the messages of `record` to `out`.
  void add(const Rec& record, boost::json::array& out);
  // add() for each record in order. The results of a long list are cut and
  // copied on a few threads first: on a large session that is most of the
  // work, and the messages come out the same.
  void add_all(std::span<const Rec> records, boost::json::array& out);
  // Whether the call was answered by a placeholder: a result for it that
  // comes later changes messages already projected.
  bool answered_by_placeholder(const std::string& call_id) const {
    return placeholders_.contains(call_id);
  }
  // The first result text the transcript could no longer give back whole.
  // Nothing stands in its place: messages projected since are not to be sent.
  const Status& unreadable() const { return unreadable_; }

 private:
  template <class T>
  void on(const T&, boost::json::array&) {}
  void on(const Rec::Replay&, boost::json::array&) { replay_seen_ = true; }
  void on(const Rec::User& user, boost::json::array& out);
  void on(const Rec::Assistant& reply, boost::json::array& out);
  void on(const Rec::ToolResult& result, boost::json::array& out);
  void on(const Rec::ContextNotice& notice, boost::json::array& out);
  void on(const Rec::Steer& steer, boost::json::array& out);
  // The content of a result's tool message: its text cut to the limit and
  // its attachments. Safe on any thread.
  Result<boost::json::value> result_content(const Rec::ToolResult& result) const;
  void add_result(const Rec::ToolResult& result, Result<boost::json::value> content,
                  boost::json::array& out);

  std::uint64_t max_result_chars_;
  bool attachments_;
  AttachmentImageCache* images_;
  std::unordered_set<std::string> answered_;       // call ids with a result anywhere
  std::unordered_set<std::string> sent_tool_ids_;  // call ids of tool messages sent so far
  std::unordered_set<std::string> placeholders_;   // call ids answered by a placeholder
  bool replay_seen_ = false;
  bool ordinary_user_seen_ = false;
  bool preamble_emitted_ = false;
  Status unreadable_;
};

// The text of a projection's system message: the first `system` record's,
// or, when the records hold none, the prompt build_system_prompt makes.
struct SystemText {
  std::string text;
  bool from_record = false;
};
SystemText projection_system_text(std::span<const Rec> records, const Config& config,
                                  const std::optional<std::string>& privileged_helper);

// The plain projection of the records, record by record; the first message
// is always the system message. `privileged_helper` is only used to build the
// system prompt when the records hold no `system` record (see
// build_system_prompt). Fails only when a result's text can no longer be read
// back from the transcript.
Result<boost::json::array> project_session(std::span<const Rec> records, const Config& config,
                                           const std::optional<std::string>& privileged_helper,
                                           AttachmentImageCache* images = nullptr);

// The messages in force for the next model call: the working-context
// revision when one holds (the plain projection when it does not match the
// log), results cleared by `ctx` replaced, and the pending memory recall
// appended last. Fails as project_session does.
Result<boost::json::array> project_context(std::span<const Rec> records, const Config& config,
                                           const std::optional<std::string>& privileged_helper,
                                           AttachmentImageCache* images = nullptr);

// The `source` of the turn limit's summary request, and the prefix of a
// cleanup request's `source` (the threshold follows it).
inline constexpr std::string_view kLimitSource = "limit";
inline constexpr std::string_view kCleanupSourcePrefix = "context-cleanup:";

// The text of the last `recall` record after the last `user` record,
// trimmed; none when there is none or it is blank. The harness's own
// requests (the turn limit's summary request, a cleanup request) are not a
// new task: they keep the recall of the request before them pending.
std::optional<std::string> pending_recall(std::span<const Rec> records);

// Appends the pending recall as the last message, a system message. The turn
// loop calls it on the messages of every ordinary turn too, so a recall
// reaches the model from the first request of the run on.
void append_pending_recall(boost::json::array& messages, std::span<const Rec> records);
void append_pending_recall(RequestMessages& messages, std::span<const Rec> records);

// Sets the content of every tool message whose call id is in `replacements`
// to the replacement text.
void replace_tool_results(boost::json::array& messages,
                          const std::map<std::string, std::string>& replacements);

}  // namespace brelk

#endif  // BRELK_MODEL_PROJECT_H_
