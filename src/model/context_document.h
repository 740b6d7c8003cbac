// The working-context document LIVE_CONTEXT.json: the projected chat messages
// of a session, grouped into blocks with ids derived from their content, that
// the model edits with its file tools and hands back with `ctx commit`.
// Building, reading and comparing documents is pure; the mirror write owns
// the file and is the only writer of it during a run. A ContextMirror belongs
// to one run and is not shared between threads.
#ifndef BRELK_MODEL_CONTEXT_DOCUMENT_H_
#define BRELK_MODEL_CONTEXT_DOCUMENT_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "config/config.h"
#include "log/log.h"
#include "log/rec.h"
#include "model/chat_validation.h"
#include "model/project.h"
#include "model/request_messages.h"
#include "platform/fs.h"

namespace brelk {

inline constexpr std::string_view kContextFileName = "LIVE_CONTEXT.json";
// The one member of the content part that stands in for an attachment.
inline constexpr std::string_view kAttachmentReferenceKey = "$context_attachment";
// Ids of blocks the model adds in a draft begin with this.
inline constexpr std::string_view kNewBlockPrefix = "new-";

struct Block {
  std::string id;
  boost::json::array messages;
  // Per message, what a request sends of it unchanged, made the first time
  // one does (none before). A built block's messages never change, so what
  // was made stays right; a copy of the block shares it.
  mutable std::vector<SentMessage> sent;
  bool operator==(const Block& other) const { return id == other.id && messages == other.messages; }
};

struct Document {
  std::string revision;  // "{count}:{records digest}" of the log prefix it was built from
  std::vector<Block> blocks;
  bool operator==(const Document&) const = default;
};

// A system message kept out of the blocks; `position` is the number of
// blocks before it.
struct FixedMessage {
  std::uint64_t position = 0;
  boost::json::value message;
  mutable SentMessage sent;  // made the first time a request sends it, as a block's
  bool operator==(const FixedMessage& other) const {
    return position == other.position && message == other.message;
  }
};

// A document as built, with what a commit needs to rebuild the full message
// list; the fixed messages and attachments never reach the file.
struct PreparedContext {
  Document document;
  std::vector<FixedMessage> fixed_messages;
  // Attachment key ("fnv64:" + 16 hex digits) -> the content part it replaced.
  std::map<std::string, boost::json::value> attachments;
};

// Builds a document message by message, for documents kept up to date as
// their conversation grows; build_context_document is one extend() over the
// whole list. Copies share no state.
class ContextBuilder {
 public:
  // Appends messages: they are checked together with those before them (the
  // list must end with every call answered), grouped and given ids as
  // build_context_document does. On a failure nothing changes. The
  // document changes in place: holders of prepared() see it change.
  Status extend(boost::json::array messages);
  const std::shared_ptr<PreparedContext>& prepared() const { return prepared_; }
  // Gives the builder a copy of its document, so whoever keeps the current
  // one keeps it as it is.
  void detach() { prepared_ = std::make_shared<PreparedContext>(*prepared_); }

 private:
  // Appends the hashes of the blocks the messages open to hashes_ and
  // carries on the last one with the tool messages that answer it.
  void hash_blocks(const boost::json::array& messages);

  ChatChecker checker_{/*allow_system=*/true};
  std::shared_ptr<PreparedContext> prepared_ = std::make_shared<PreparedContext>();
  // Per block: the 64-bit FNV-1a state over "[" and its messages (compact,
  // sorted keys, as they were before attachments were replaced) with their
  // commas, the closing "]" not yet hashed.
  std::vector<std::uint64_t> hashes_;
  // Blocks per finished hash, over all blocks: the next repeat's number.
  std::unordered_map<std::uint64_t, std::uint64_t> occurrences_;
};

// The working context of the first records of a growing log (the document
// of check_context_revision's messages), kept between writes: the records
// appended since the last update are projected and their messages added;
// a new revision, a result for a call a placeholder answered, a changed
// projection setting or earlier record starts it afresh.
class WorkingContext {
 public:
  // Images come through `images`, the cache of whoever updates now.
  Status update(std::span<const Rec> records, std::size_t count, const Config& config,
                const std::optional<std::string>& privileged_helper, RecordDigests* digests,
                AttachmentImageCache* images);
  // The document of the last successful update (its revision is left to
  // the caller).
  const std::shared_ptr<PreparedContext>& prepared() const { return builder_.prepared(); }
  std::uint64_t count() const { return count_; }
  void detach() { builder_.detach(); }
  // Raised by every build from scratch: between two raises blocks are only
  // added, so the blocks a document had stay its first ones.
  std::uint64_t generation() const { return generation_; }

 private:
  Status rebuild(std::span<const Rec> records, const Config& config,
                 const std::optional<std::string>& privileged_helper, RecordDigests* digests,
                 AttachmentImageCache* images);

  bool valid_ = false;
  std::uint64_t count_ = 0;
  std::string digest_;  // records digest of the first count_ records
  std::uint64_t max_result_chars_ = 0;
  bool attachments_ = false;
  // Plain projections only: its system message is the first `system`
  // record's; without one it comes from the prompt files and is rebuilt.
  bool system_from_record_ = false;
  // Revisions only: call ids of the tool messages in the context, which a
  // later result would replace in place.
  std::optional<std::unordered_set<std::string>> revision_tool_ids_;
  std::optional<Projector> projector_;
  ContextBuilder builder_;
  std::uint64_t generation_ = 0;
};

// Where the blocks of a written file lie: the working context's generation
// it was written from, the ids of its blocks, where the first begins and the
// byte after each one's entry.
struct BlockLayout {
  std::uint64_t generation = 0;
  std::vector<std::string> ids;
  std::uint64_t begin = 0;
  std::vector<std::uint64_t> ends;
};

// What the writes of one open log keep between runs: the working context,
// and what the file held right after the last write: its stamp (none when
// it may hold anything else), the document's revision, the settings it
// was built with and where its blocks lie, so the next write copies the
// blocks it begins with instead of serialising them again.
struct ContextMirrorState {
  WorkingContext working;
  std::optional<FileStamp> written_stamp;
  std::string written_revision;
  std::uint64_t written_max_result_chars = 0;
  bool written_attachments = false;
  BlockLayout written_layout;
};

// Per-run state of the mirror file.
struct ContextMirror {
  std::filesystem::path path;
  std::string digest;       // records digest of the first `count` records
  std::uint64_t count = 0;  // records the last written or adopted document was built from
  std::shared_ptr<const PreparedContext> prepared;  // none before the first write of the run
  // The digest cache of the log the records come from (SessionLog::digests),
  // when they do; none: every digest is computed afresh.
  RecordDigests* digests = nullptr;
  // The image cache of the run's owner; none: every image is read afresh.
  AttachmentImageCache* images = nullptr;
  // Shared by the runs of one open log (made on the first write when none).
  std::shared_ptr<ContextMirrorState> state;
};

// `<session log path with extension "out">/LIVE_CONTEXT.json`.
std::filesystem::path context_mirror_path(const std::filesystem::path& session_log_path);

// "fnv64:" and the 64-bit FNV-1a hash of the bytes in 16 lower-case hex digits.
std::string fnv64_text(std::string_view bytes);

// Groups the messages into blocks (a block is one non-system message and the
// tool messages after it), gives the blocks their ids and replaces non-text
// content parts by attachment references. Fails with the message check's
// text, "orphan tool result" or "attachment hash collision".
Result<PreparedContext> build_context_document(const boost::json::array& messages, std::string revision);

// Reads a whole file or draft strictly: one object with exactly `revision`
// and `blocks`, each block exactly `id` and `messages`. The error names the
// offending key or position.
Result<Document> deserialize_context_document(std::string_view bytes);

// The complete message list of a prepared context: the fixed messages in
// place, attachment references resolved, and the content of each tool
// message whose call id is in `replacements` replaced by that text.
boost::json::array context_messages(const PreparedContext& prepared,
                                    const std::map<std::string, std::string>& replacements);
// The messages of context_messages one by one, in order, without the list:
// those that need no change are the document's own, valid during the call.
void visit_context_messages(const PreparedContext& prepared,
                            const std::map<std::string, std::string>& replacements,
                            const std::function<void(const boost::json::value&)>& visit);

// The messages of context_messages as a request sends them: each message
// that needs no change with what was made of it the first time it was sent
// (made now when it never was), each replaced one written afresh, its kept
// form let go. `visit` gets the message as held (its role and call id are
// those it is sent with) and what is sent of it.
void visit_sent_messages(
    const PreparedContext& prepared, const std::map<std::string, std::string>& replacements,
    const std::function<void(const boost::json::value&, const SentMessage&)>& visit);
RequestMessages sent_context_messages(const PreparedContext& prepared,
                                      const std::map<std::string, std::string>& replacements);

// Checks a draft against the document it was edited from and rebuilds the
// complete message list: the fixed messages put back into place, attachment
// references resolved. Tool results may shrink or go, blocks without user
// messages or assistant text may go, notes may be added in "new-" blocks;
// user messages and assistant text must stay exactly as they were. Fails with
// the text of the first broken rule.
Result<boost::json::array> apply_context_draft(const PreparedContext& current, const Document& draft);

// Projects the first `count` records (revisions in force), builds their
// document and writes it to the mirror's file, then records it in `mirror`.
// With `preserve_edits` a file holding an uncommitted edit is left alone: one
// that differs from the document this run last wrote, or, before this run's
// first write, one that is not exactly the document of the log prefix its
// revision names (then the new document is only adopted in memory). A file
// that already holds the new document is not written again; a write
// replaces the file in one step through a synced temp file beside it, after
// removing the temps a killed writer of this session left, and creates
// missing directories (a path without a parent fails with "context path has
// no parent"; a failed write leaves no temp file behind). The working
// document (the file's, or the one an uncommitted edit was made from when
// the file was kept) is then `mirror.state->working.prepared()`. On an error
// the mirror is unchanged.
Status update_context_mirror(ContextMirror& mirror, std::span<const Rec> records, std::uint64_t count,
                             const Config& config, bool preserve_edits,
                             const std::optional<std::string>& privileged_helper);

// Discards a rejected draft: rewrites the mirror from the whole log and
// returns "context rejected: {reason}". Appends nothing.
Result<std::string> reject_context_draft(ContextMirror& mirror, const SessionLog& log,
                                         const Config& config, std::string_view reason,
                                         const std::optional<std::string>& privileged_helper);

// The working-context file's bytes. A link, FIFO, device or directory in its
// place is refused, the error naming the path: nothing is read through it or
// waited on. A missing file is the system's not-found error.
Result<std::string> read_context_file(const std::filesystem::path& path);

}  // namespace brelk

#endif  // BRELK_MODEL_CONTEXT_DOCUMENT_H_
