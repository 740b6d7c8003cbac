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
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "config/config.h"
#include "log/log.h"
#include "log/rec.h"

namespace brelk {

inline constexpr std::string_view kContextFileName = "LIVE_CONTEXT.json";
// The one member of the content part that stands in for an attachment.
inline constexpr std::string_view kAttachmentReferenceKey = "$context_attachment";
// Ids of blocks the model adds in a draft begin with this.
inline constexpr std::string_view kNewBlockPrefix = "new-";

struct Block {
  std::string id;
  boost::json::array messages;
  bool operator==(const Block&) const = default;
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
  bool operator==(const FixedMessage&) const = default;
};

// A document as built, with what a commit needs to rebuild the full message
// list; the fixed messages and attachments never reach the file.
struct PreparedContext {
  Document document;
  std::vector<FixedMessage> fixed_messages;
  // Attachment key ("fnv64:" + 16 hex digits) -> the content part it replaced.
  std::map<std::string, boost::json::value> attachments;
};

// Per-run state of the mirror file.
struct ContextMirror {
  std::filesystem::path path;
  std::string digest;      // records digest of the first `count` records
  std::uint64_t count = 0;  // records the last written or adopted document was built from
  std::optional<PreparedContext> prepared;  // none before the first write of the run
  // The digest cache of the log the records come from (SessionLog::digests),
  // when they do; none: every digest is computed afresh.
  RecordDigests* digests = nullptr;
};

// `<session log path with extension "out">/LIVE_CONTEXT.json`.
std::filesystem::path context_mirror_path(const std::filesystem::path& session_log_path);

// "fnv64:" and the 64-bit FNV-1a hash of the bytes in 16 lower-case hex digits.
std::string fnv64_text(std::string_view bytes);

// Groups the messages into blocks (a block is one non-system message and the
// tool messages after it), gives the blocks their ids and replaces non-text
// content parts by attachment references. Fails with the message check's
// text, "orphan tool result" or "attachment hash collision".
Result<PreparedContext> build_context_document(const boost::json::array& messages,
                                               std::string revision);

// Reads a whole file or draft strictly: one object with exactly `revision`
// and `blocks`, each block exactly `id` and `messages`. The error names the
// offending key or position.
Result<Document> deserialize_context_document(std::string_view bytes);

// The file form: two-space indentation, declared order for the document and
// its blocks, sorted keys inside messages, no final line end.
std::string serialize_context_document(const Document& document);

// Checks a draft against the document it was edited from and rebuilds the
// complete message list: the fixed messages put back into place, attachment
// references resolved. Tool results may shrink or go, blocks without user
// messages or assistant text may go, notes may be added in "new-" blocks;
// user messages and assistant text must stay exactly as they were. Fails with
// the text of the first broken rule.
Result<boost::json::array> apply_context_draft(const PreparedContext& current,
                                               const Document& draft);

// Projects the first `count` records (revisions in force), builds their
// document and writes it to the mirror's file, then records it in `mirror`.
// With `preserve_edits` a file holding an uncommitted edit is left alone: one
// that differs from the document this run last wrote, or, before this run's
// first write, one that is not exactly the document of the log prefix its
// revision names (then the new document is only adopted in memory). Returns
// the projected messages whether or not the file was written. On an error
// the mirror is unchanged.
Result<boost::json::array> write_context_mirror(ContextMirror& mirror, std::span<const Rec> records,
                                                std::uint64_t count, const Config& config,
                                                bool preserve_edits,
                                                const std::optional<std::string>& privileged_helper);

// Discards a rejected draft: rewrites the mirror from the whole log and
// returns "context rejected: {reason}". Appends nothing.
Result<std::string> reject_context_draft(ContextMirror& mirror, const SessionLog& log,
                                         const Config& config, std::string_view reason,
                                         const std::optional<std::string>& privileged_helper);

// Replaces `path` by the document in one step: a temp file
// ".LIVE_CONTEXT.{pid}.{counter}.tmp" beside it, synced, renamed over it.
// Creates missing directories. Fails with "context path has no parent" or the
// system's error; a failed write leaves no temp file behind.
Status write_context_file(const std::filesystem::path& path, const Document& document);

}  // namespace brelk

#endif  // BRELK_MODEL_CONTEXT_DOCUMENT_H_
