#include "model/context_document.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "base/json_pretty.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/notes.h"
#include "base/quoted_value.h"
#include "log/log_read.h"
#include "log/session_paths.h"
#include "model/chat_validation.h"
#include "model/context.h"
#include "platform/file_error.h"
#include "platform/file_reader.h"
#include "platform/fs.h"
#include "platform/parallel.h"
#include "platform/process_info.h"

namespace brelk {

namespace {

// Lists of messages with fewer content bytes are hashed on one thread.
constexpr std::size_t kParallelHashBytes = 8 << 20;
constexpr std::size_t kHashParts = 16;
constexpr std::size_t kHashThreads = 4;

bool is_role(const boost::json::value& message, std::string_view role) {
  const auto* obj = message.if_object();
  if (!obj) return false;
  const auto* r = obj->if_contains("role");
  return r && r->is_string() && r->get_string() == role;
}

// A message that starts a block of its own: any but a system or tool message.
bool opens_block(const boost::json::value& message) {
  return !is_role(message, "system") && !is_role(message, "tool");
}

bool is_text_part(const boost::json::value& part) {
  const auto* obj = part.if_object();
  if (!obj) return false;
  const auto* type = obj->if_contains("type");
  return type && type->is_string() && type->get_string() == "text";
}

// Replaces every non-text part of the message's array content by its
// reference, keeping the part in `table`; the caller has ruled out
// collisions.
void replace_attachments(boost::json::value& message, std::map<std::string, boost::json::value>& table) {
  auto* obj = message.if_object();
  if (!obj) return;
  auto* content = obj->if_contains("content");
  if (!content || !content->is_array()) return;
  for (auto& part : content->get_array()) {
    if (is_text_part(part)) continue;
    std::string key = fnv64_text(to_json_text(part));
    table.try_emplace(key, part);
    part = boost::json::object{{kAttachmentReferenceKey, key}};
  }
}

// One member name of `shape` read by the strict document reader.
struct MemberSeen {
  std::string_view name;
  bool seen = false;
};

// Reads the members of one object that must be exactly `members`; `read`
// reads the value of the i-th member.
template <class ReadMember>
void read_exact_object(JsonReader& r, std::string_view shape, std::span<MemberSeen> members,
                       ReadMember&& read) {
  if (!r.begin_object(shape)) return;
  std::string key;
  while (r.next_member(key)) {
    std::size_t i = 0;
    while (i < members.size() && members[i].name != key) ++i;
    if (i == members.size()) {
      std::string expected = members.size() == 2
                                 ? fmt::format("`{}` or `{}`", members[0].name, members[1].name)
                                 : fmt::format("`{}`", members[0].name);
      r.fail(
          fmt::format("unknown field {}, expected {}", quoted_value(key, Quote::kBackticks), expected));
      return;
    }
    if (members[i].seen) {
      r.fail(fmt::format("duplicate field {}", quoted_value(key, Quote::kBackticks)));
      return;
    }
    members[i].seen = true;
    read(i);
    if (!r.ok()) return;
  }
  for (const auto& m : members) {
    if (r.ok() && !m.seen) r.fail(fmt::format("missing field `{}`", m.name));
  }
}

void read_block(JsonReader& r, Block& block) {
  MemberSeen members[] = {{"id"}, {"messages"}};
  read_exact_object(r, "struct Block", members, [&](std::size_t i) {
    if (i == 0) {
      block.id = r.read_string();
      return;
    }
    if (!r.begin_array("a sequence")) return;
    while (r.next_element()) block.messages.push_back(r.read_value(JsonDuplicates::kRefuse));
  });
}

// User messages and assistant text, each whole, in order.
std::vector<const boost::json::value*> protected_messages(const boost::json::array& messages) {
  std::vector<const boost::json::value*> out;
  for (const auto& message : messages) {
    if (is_role(message, "user")) {
      out.push_back(&message);
    } else if (is_role(message, "assistant")) {
      const auto* content = message.get_object().if_contains("content");
      if (content && content->is_string() && !content->get_string().empty()) {
        out.push_back(&message);
      }
    }
  }
  return out;
}

bool same_protected(const boost::json::array& a, const boost::json::array& b) {
  auto pa = protected_messages(a);
  auto pb = protected_messages(b);
  if (pa.size() != pb.size()) return false;
  for (std::size_t i = 0; i < pa.size(); ++i) {
    if (*pa[i] != *pb[i]) return false;
  }
  return true;
}

// The index of the first draft block with this id.
std::optional<std::size_t> draft_index(const Document& draft, std::string_view id) {
  for (std::size_t j = 0; j < draft.blocks.size(); ++j) {
    if (draft.blocks[j].id == id) return j;
  }
  return std::nullopt;
}

// Puts the stored content part back for every reference; anything else in
// a content array must be a text part.
Status resolve_attachments(boost::json::array& messages,
                           const std::map<std::string, boost::json::value>& table) {
  for (auto& message : messages) {
    auto* obj = message.if_object();
    if (!obj) continue;
    auto* content = obj->if_contains("content");
    if (!content || !content->is_array()) continue;
    for (auto& part : content->get_array()) {
      const auto* part_obj = part.if_object();
      const auto* ref = part_obj ? part_obj->if_contains(kAttachmentReferenceKey) : nullptr;
      if (ref) {
        if (part_obj->size() != 1) return Error("attachment reference must be opaque");
        if (!ref->is_string()) return Error("invalid attachment reference");
        auto it = table.find(std::string(ref->get_string()));
        if (it == table.end()) return Error("unknown attachment reference");
        part = it->second;
      } else if (!is_text_part(part)) {
        return Error("new attachments are not allowed in context drafts");
      }
    }
  }
  return {};
}

// The first blocks of the last written file, to be copied from it as they
// are: the file, its stamp right after that write, where its blocks lie and
// how many are taken.
struct KeptBlocks {
  const FileReader* file = nullptr;
  FileStamp stamp;
  const BlockLayout* layout = nullptr;
  std::size_t count = 0;
};

// Copies the kept blocks' entries from their file, which must still be as
// it was written: a file changed since, or while it is read, fails.
Status copy_kept_blocks(const KeptBlocks& kept, const PieceWriter& write) {
  constexpr std::size_t kChunk = 1 << 20;
  const Error changed("the working-context file changed since it was written");
  if (kept.file->stamp() != kept.stamp) return changed;
  std::string chunk;
  std::uint64_t at = kept.layout->begin;
  const std::uint64_t end = kept.layout->ends[kept.count - 1];
  while (at < end) {
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - at)));
    auto n = kept.file->read_at(at, chunk.data(), chunk.size());
    if (!n) return n.take_error();
    if (*n == 0) return changed;
    if (auto st = write(std::string_view(chunk.data(), *n)); !st) return st;
    at += *n;
  }
  if (kept.file->stamp() != kept.stamp) return changed;
  return {};
}

// The file form of a document with this revision and these blocks, in
// pieces of about a mebibyte; with `kept` its first blocks come from the
// last written file, and `layout` learns where the blocks lie.
Status write_document_pieces(std::string_view revision, const std::vector<Block>& blocks,
                             const PieceWriter& write, BlockLayout* layout = nullptr,
                             const KeptBlocks* kept = nullptr) {
  // The document and its blocks keep their declared order; messages are
  // free-form values with sorted keys.
  constexpr std::size_t kPiece = 1 << 20;
  std::string out;
  out.reserve(2 * kPiece);
  std::uint64_t written = 0;
  auto flush = [&]() -> Status {
    written += out.size();
    auto st = write(out);
    out.clear();
    return st;
  };
  out += "{\n  \"revision\": ";
  append_json_string(out, revision);
  out += ",\n  \"blocks\": ";
  if (layout) *layout = BlockLayout{};
  if (blocks.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    const std::uint64_t begin = written + out.size();
    std::size_t i = 0;
    if (kept && kept->count > 0) {
      if (auto st = flush(); !st) return st;
      if (auto st = copy_kept_blocks(*kept, write); !st) return st;
      i = kept->count;
      const std::uint64_t old_begin = kept->layout->begin;
      written += kept->layout->ends[i - 1] - old_begin;
      for (std::size_t k = 0; layout && k < i; ++k) {
        layout->ends.push_back(kept->layout->ends[k] - old_begin + begin);
      }
    }
    for (; i < blocks.size(); ++i) {
      const Block& block = blocks[i];
      if (i > 0) out += ",\n";
      out += "    {\n      \"id\": ";
      append_json_string(out, block.id);
      out += ",\n      \"messages\": ";
      append_pretty_json_text(out, block.messages, JsonKeyOrder::kSorted, 3);
      out += "\n    }";
      if (layout) layout->ends.push_back(written + out.size());
      if (out.size() >= kPiece) {
        if (auto st = flush(); !st) return st;
      }
    }
    out += "\n  ]";
    if (layout) {
      layout->begin = begin;
      for (const Block& block : blocks) layout->ids.push_back(block.id);
    }
  }
  out += "\n}";
  return write(out);
}

// Replaces `path` by the document in one step: a temp file beside it named
// ".LIVE_CONTEXT.{pid}." and random hex digits, created exclusively (a taken
// name, such as one a killed process left, is passed over), synced and
// renamed over it; with the first blocks copied from the last file when
// `kept` names them, and where the blocks lie told to `layout`. A failed
// write leaves no temp file behind.
Status write_mirror_file(const std::filesystem::path& path, const Document& document,
                         BlockLayout* layout, const KeptBlocks* kept) {
  // Only the root (or nothing) has no parent; a bare name lies in ".".
  if (!path.has_relative_path()) return Error("context path has no parent");
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // With blocks kept from the last file, this writer wrote into the folder
  // before: it stands, and what a killed writer left was cleared then.
  if (!kept) {
    // The document is part of the conversation: private like the transcript.
    if (auto st = make_directories(dir, kPrivateDirMode); !st) return st;
    // Only the session's one writer writes here, so a temp of ours that is
    // still lying about was left by a killed writer: each holds a whole document.
    remove_stale_temps(dir, ".LIVE_CONTEXT.");
  }
  auto temp = write_unique_temp_synced(
      dir / fmt::format(".LIVE_CONTEXT.{}.", current_pid()),
      [&](const PieceWriter& write) {
        return write_document_pieces(document.revision, document.blocks, write, layout, kept);
      },
      kPrivateFileMode);
  if (!temp) return temp.take_error();
  if (auto st = rename_path_freeing_later(*temp, path); !st) {
    (void)remove_file(*temp);
    return st;
  }
  return {};
}

}  // namespace

std::filesystem::path context_mirror_path(const std::filesystem::path& session_log_path) {
  return session_output_dir(session_log_path) / kContextFileName;
}

std::string fnv64_text(std::string_view bytes) { return fmt::format("fnv64:{:016x}", fnv1a64(bytes)); }

Status ContextBuilder::extend(boost::json::array messages) {
  if (messages.empty()) return {};
  // Every check first, on copies, so a failure changes nothing.
  ChatChecker checker = checker_;
  for (const auto& message : messages) {
    if (auto st = checker.check(message); !st) return st;
  }
  if (auto st = checker.finish(); !st) return st;
  const auto& blocks_before = prepared_->document.blocks;
  bool has_block = !blocks_before.empty();
  std::map<std::string, const boost::json::value*> new_parts;
  for (const auto& message : messages) {
    if (is_role(message, "tool") && !has_block) return Error("orphan tool result");
    if (!is_role(message, "system") && !is_role(message, "tool")) has_block = true;
    const auto* content = message.get_object().if_contains("content");
    if (!content || !content->is_array()) continue;
    for (const auto& part : content->get_array()) {
      if (is_text_part(part)) continue;
      std::string key = fnv64_text(to_json_text(part));
      auto known = prepared_->attachments.find(key);
      if (known != prepared_->attachments.end() && known->second != part) {
        return Error("attachment hash collision");
      }
      auto [it, inserted] = new_parts.try_emplace(std::move(key), &part);
      if (!inserted && *it->second != part) return Error("attachment hash collision");
    }
  }

  checker_ = std::move(checker);
  auto& blocks = prepared_->document.blocks;
  // Earlier blocks never grow: after a complete list every call is
  // answered, so a later tool message has no call to join.
  const std::size_t first_new = blocks.size();
  hash_blocks(messages);
  for (auto& message : messages) {
    if (is_role(message, "system")) {
      prepared_->fixed_messages.push_back({blocks.size(), std::move(message)});
      continue;
    }
    if (!is_role(message, "tool")) blocks.push_back({});
    replace_attachments(message, prepared_->attachments);
    blocks.back().messages.push_back(std::move(message));
  }
  for (std::size_t i = first_new; i < blocks.size(); ++i) {
    const std::uint64_t hash = fnv1a64(hashes_[i], "]");
    std::uint64_t& n = occurrences_[hash];
    blocks[i].id = fmt::format("b-{:016x}-{}", hash, n);
    ++n;
  }
  return {};
}

void ContextBuilder::hash_blocks(const boost::json::array& messages) {
  // Ids come from the messages as they are, before attachments are replaced.
  auto hash_into = [](std::uint64_t& hash, bool opens, const boost::json::value& message) {
    const std::string text = to_json_text(message);
    hash = opens ? fnv1a64(fnv1a64("["), text) : fnv1a64(fnv1a64(hash, ","), text);
  };
  std::size_t first = 0;
  // Tool messages that answer the last block so far come first.
  for (; first < messages.size() && !opens_block(messages[first]); ++first) {
    if (is_role(messages[first], "tool")) hash_into(hashes_.back(), false, messages[first]);
  }
  auto content_bytes = [](const boost::json::value& message) -> std::size_t {
    const auto* content = message.get_object().if_contains("content");
    return content && content->is_string() ? content->get_string().size() : 0;
  };
  std::size_t bytes = 0;
  for (std::size_t k = first; k < messages.size(); ++k) bytes += content_bytes(messages[k]);
  // Each block's hash is its own, so a long list is hashed in parts of
  // whole blocks at once: where each part starts, and its first block.
  const std::size_t share = bytes < kParallelHashBytes ? SIZE_MAX : bytes / kHashParts + 1;
  std::vector<std::size_t> starts;
  std::vector<std::size_t> first_blocks;
  std::size_t taken = 0;
  for (std::size_t k = first; k < messages.size(); ++k) {
    if (opens_block(messages[k])) {
      if (starts.empty() || taken >= share) {
        starts.push_back(k);
        first_blocks.push_back(hashes_.size());
        taken = 0;
      }
      hashes_.push_back(0);
    }
    taken += content_bytes(messages[k]);
  }
  run_in_parallel(starts.size(), kHashThreads, [&](std::size_t part) {
    const std::size_t end = part + 1 < starts.size() ? starts[part + 1] : messages.size();
    std::size_t block = first_blocks[part];
    for (std::size_t k = starts[part]; k < end; ++k) {
      if (is_role(messages[k], "system")) continue;
      const bool opens = opens_block(messages[k]);
      if (opens && k != starts[part]) ++block;
      hash_into(hashes_[block], opens, messages[k]);
    }
  });
}

Result<PreparedContext> build_context_document(const boost::json::array& messages,
                                               std::string revision) {
  ContextBuilder builder;
  if (auto st = builder.extend(messages); !st) return st.take_error();
  PreparedContext prepared = std::move(*builder.prepared());
  prepared.document.revision = std::move(revision);
  return prepared;
}

Result<boost::json::array> apply_context_draft(const PreparedContext& current, const Document& draft) {
  const auto& current_blocks = current.document.blocks;
  if (draft.revision != current.document.revision) {
    return Error("stale revision; reread LIVE_CONTEXT.json");
  }
  for (const auto& block : current_blocks) {
    if (auto j = draft_index(draft, block.id)) {
      if (!same_protected(block.messages, draft.blocks[*j].messages)) {
        return Error(
            "cannot edit or reorder user messages and assistant text; clear tool results instead");
      }
    } else if (!protected_messages(block.messages).empty()) {
      return Error("cannot delete blocks containing user messages or assistant text");
    }
  }

  std::vector<boost::json::array> resolved;
  resolved.reserve(draft.blocks.size());
  std::set<std::string_view> seen;
  for (const auto& block : draft.blocks) {
    if (!seen.insert(block.id).second) return Error("duplicate block id");
    const bool is_new = block.id.starts_with(kNewBlockPrefix);
    if (!is_new) {
      bool known = false;
      for (const auto& b : current_blocks) known = known || b.id == block.id;
      if (!known) return Error("unknown block id (new notes require new- prefix)");
    }
    if (block.messages.empty()) return Error("empty block; delete it instead");
    boost::json::array messages = block.messages;
    if (auto st = resolve_attachments(messages, current.attachments); !st) return st.take_error();
    if (auto st = validate_chat_messages(messages, /*allow_system=*/false); !st) {
      return st.take_error();
    }
    if (is_new) {
      for (const auto& m : messages) {
        if (!is_role(m, "user")) return Error("new blocks must contain user notes");
      }
    }
    resolved.push_back(std::move(messages));
  }

  // Each fixed message goes before the first surviving block that followed
  // it in the current document; the system prompt (position 0) stays first.
  const std::size_t last_slot = draft.blocks.size();
  std::vector<std::vector<const boost::json::value*>> slots(last_slot + 1);
  for (const auto& fixed : current.fixed_messages) {
    std::size_t slot = last_slot;
    if (fixed.position == 0) {
      slot = 0;
    } else {
      for (std::size_t i = fixed.position; i < current_blocks.size(); ++i) {
        if (auto j = draft_index(draft, current_blocks[i].id)) {
          slot = *j;
          break;
        }
      }
    }
    slots[slot].push_back(&fixed.message);
  }
  boost::json::array assembled;
  for (std::size_t j = 0; j <= last_slot; ++j) {
    for (const auto* m : slots[j]) assembled.push_back(*m);
    if (j < last_slot) {
      for (auto& m : resolved[j]) assembled.push_back(std::move(m));
    }
  }
  if (auto st = validate_chat_messages(assembled, /*allow_system=*/true); !st) {
    return st.take_error();
  }
  return assembled;
}

Result<Document> deserialize_context_document(std::string_view bytes) {
  JsonReader r(bytes);
  Document document;
  MemberSeen members[] = {{"revision"}, {"blocks"}};
  read_exact_object(r, "struct Document", members, [&](std::size_t i) {
    if (i == 0) {
      document.revision = r.read_string();
      return;
    }
    if (!r.begin_array("a sequence")) return;
    while (r.next_element()) read_block(r, document.blocks.emplace_back());
  });
  if (r.ok()) r.finish();
  if (!r.ok()) return r.error().to_error();
  return document;
}

namespace {

// The text that replaces the content of a tool message whose call id is
// among `replacements`; none for any other message.
const std::string* replacement_of(const boost::json::value& message,
                                  const std::map<std::string, std::string>& replacements) {
  if (replacements.empty() || !is_role(message, "tool")) return nullptr;
  const auto* id = message.get_object().if_contains("tool_call_id");
  if (!id || !id->is_string()) return nullptr;
  auto found = replacements.find(std::string(id->get_string()));
  return found == replacements.end() ? nullptr : &found->second;
}

// The message with its content replaced. The content keeps its place among
// the members, as replace_tool_results does.
boost::json::value with_content(const boost::json::object& message, const std::string& content) {
  boost::json::object out;
  out.reserve(message.size() + 1);
  for (const auto& kv : message) {
    if (kv.key() == "content") {
      out.emplace(kv.key(), content);
    } else {
      out.emplace(kv.key(), kv.value());
    }
  }
  if (!message.contains("content")) out.emplace("content", content);
  return out;
}

bool has_parts(const boost::json::value& message) {
  const auto* obj = message.if_object();
  const auto* content = obj ? obj->if_contains("content") : nullptr;
  return content && content->is_array();
}

// A block's message as a request sends it, to `visit`: its content replaced
// by `replacement` when there is one, its attachments resolved; the
// document's own message when nothing changes, so it is copied only then.
template <class Visit>
void in_sent_form(const PreparedContext& prepared, const boost::json::value& message,
                  const std::string* replacement, Visit&& visit) {
  if (replacement) return visit(with_content(message.get_object(), *replacement));
  if (!has_parts(message)) return visit(message);  // no attachment to resolve
  boost::json::array one{message};
  (void)resolve_attachments(one, prepared.attachments);
  visit(one[0]);
}

// The context in order: each fixed message at its place among the blocks.
template <class OnFixed, class OnBlock>
void walk_context(const PreparedContext& prepared, OnFixed&& on_fixed, OnBlock&& on_block) {
  const auto& blocks = prepared.document.blocks;
  auto fixed = prepared.fixed_messages.begin();
  for (std::size_t i = 0; i <= blocks.size(); ++i) {
    for (; fixed != prepared.fixed_messages.end() && fixed->position == i; ++fixed) on_fixed(*fixed);
    if (i == blocks.size()) break;
    on_block(blocks[i]);
  }
}

}  // namespace

void visit_context_messages(const PreparedContext& prepared,
                            const std::map<std::string, std::string>& replacements,
                            const std::function<void(const boost::json::value&)>& visit) {
  walk_context(
      prepared, [&](const FixedMessage& fixed) { visit(fixed.message); },
      [&](const Block& block) {
        for (const auto& message : block.messages) {
          in_sent_form(prepared, message, replacement_of(message, replacements), visit);
        }
      });
}

void visit_sent_messages(
    const PreparedContext& prepared, const std::map<std::string, std::string>& replacements,
    const std::function<void(const boost::json::value&, const SentMessage&)>& visit) {
  walk_context(
      prepared,
      [&](const FixedMessage& fixed) {
        if (!fixed.sent.text) fixed.sent = make_sent_message(fixed.message);
        visit(fixed.message, fixed.sent);
      },
      [&](const Block& block) {
        if (block.sent.size() < block.messages.size()) block.sent.resize(block.messages.size());
        for (std::size_t k = 0; k < block.messages.size(); ++k) {
          const boost::json::value& message = block.messages[k];
          SentMessage& kept = block.sent[k];
          if (const std::string* replacement = replacement_of(message, replacements)) {
            kept = SentMessage{};  // what it held is not sent again
            in_sent_form(prepared, message, replacement, [&](const boost::json::value& sent) {
              visit(message, make_sent_message(sent));
            });
            continue;
          }
          if (!kept.text) {
            in_sent_form(prepared, message, nullptr,
                         [&](const boost::json::value& sent) { kept = make_sent_message(sent); });
          }
          visit(message, kept);
        }
      });
}

RequestMessages sent_context_messages(const PreparedContext& prepared,
                                      const std::map<std::string, std::string>& replacements) {
  RequestMessages out;
  visit_sent_messages(
      prepared, replacements,
      [&out](const boost::json::value&, const SentMessage& sent) { out.push_back(sent); });
  return out;
}

boost::json::array context_messages(const PreparedContext& prepared,
                                    const std::map<std::string, std::string>& replacements) {
  boost::json::array out;
  visit_context_messages(prepared, replacements,
                         [&out](const boost::json::value& message) { out.push_back(message); });
  return out;
}

Status WorkingContext::update(std::span<const Rec> records, std::size_t count, const Config& config,
                              const std::optional<std::string>& privileged_helper,
                              RecordDigests* digests, AttachmentImageCache* images) {
  records = records.first(std::min(count, records.size()));
  bool fresh = !valid_ || records.size() < count_ || config.max_result_chars != max_result_chars_ ||
               config.attachments != attachments_ || (!system_from_record_ && !revision_tool_ids_) ||
               records_digest(records, count_, digests) != digest_;
  const auto added = records.subspan(fresh ? 0 : count_);
  for (std::size_t i = 0; i < added.size() && !fresh; ++i) {
    if (added[i].get_if<Rec::ContextRevision>()) fresh = true;
    const auto* result = added[i].get_if<Rec::ToolResult>();
    if (result && projector_->answered_by_placeholder(result->call_id)) fresh = true;
  }
  if (fresh) return rebuild(records, config, privileged_helper, digests, images);

  valid_ = false;  // until the new records are in
  projector_->use_images(images);
  projector_->note_results(added);
  boost::json::array messages;
  for (const Rec& r : added) projector_->add(r, messages);
  if (!projector_->unreadable()) return projector_->unreadable();
  if (revision_tool_ids_) {
    for (const auto& m : messages) {
      if (!is_role(m, "tool")) continue;
      const auto* id = m.get_object().if_contains("tool_call_id");
      // A later result replaces its call's tool message in place.
      if (id && id->is_string() && revision_tool_ids_->contains(std::string(id->get_string()))) {
        return rebuild(records, config, privileged_helper, digests, images);
      }
    }
  }
  std::vector<std::string> tool_ids;
  if (revision_tool_ids_) {
    for (const auto& m : messages) {
      const auto* id = is_role(m, "tool") ? m.get_object().if_contains("tool_call_id") : nullptr;
      if (id && id->is_string()) tool_ids.emplace_back(id->get_string());
    }
  }
  if (auto st = builder_.extend(std::move(messages)); !st) return st;
  if (revision_tool_ids_) revision_tool_ids_->insert(tool_ids.begin(), tool_ids.end());
  count_ = records.size();
  digest_ = records_digest(records, count_, digests);
  valid_ = true;
  return {};
}

Status WorkingContext::rebuild(std::span<const Rec> records, const Config& config,
                               const std::optional<std::string>& privileged_helper,
                               RecordDigests* digests, AttachmentImageCache* images) {
  valid_ = false;
  max_result_chars_ = config.max_result_chars;
  attachments_ = config.attachments;
  projector_.emplace(config, images);
  projector_->note_results(records);
  std::size_t k = records.size();
  const Rec::ContextRevision* revision = nullptr;
  while (k > 0 && !revision) revision = records[--k].get_if<Rec::ContextRevision>();

  boost::json::array messages;
  if (!revision) {
    revision_tool_ids_.reset();
    SystemText system_text = projection_system_text(records, config, privileged_helper);
    system_from_record_ = system_text.from_record;
    boost::json::object system;
    system["role"] = "system";
    system["content"] = system_text.text;
    messages.push_back(std::move(system));
    projector_->add_all(records, messages);
  } else {
    // Only the last revision counts: an intact earlier one does not rescue it.
    if (auto st = check_context_revision(records, k, digests); !st) return st;
    messages = boost::json::array(revision->messages.begin(), revision->messages.end());
    if (auto st = validate_chat_messages(messages, true); !st) return st;
    boost::json::array tail;
    for (const Rec& r : records.first(revision->anchor)) {
      projector_->add(r, tail);
      tail.clear();
    }
    projector_->add_all(records.subspan(revision->anchor), tail);
    for (auto& p : tail) {
      if (is_role(p, "tool")) {
        const auto* id = p.get_object().if_contains("tool_call_id");
        auto q = std::find_if(messages.begin(), messages.end(), [&](const boost::json::value& m) {
          if (!is_role(m, "tool")) return false;
          const auto* other = m.get_object().if_contains("tool_call_id");
          return (!id && !other) || (id && other && *id == *other);
        });
        if (q != messages.end()) {
          *q = std::move(p);
          continue;
        }
      }
      messages.push_back(std::move(p));
    }
    revision_tool_ids_.emplace();
    for (const auto& m : messages) {
      const auto* id = is_role(m, "tool") ? m.get_object().if_contains("tool_call_id") : nullptr;
      if (id && id->is_string()) revision_tool_ids_->emplace(id->get_string());
    }
  }
  if (!projector_->unreadable()) return projector_->unreadable();
  builder_ = ContextBuilder();
  ++generation_;
  if (auto st = builder_.extend(std::move(messages)); !st) return st;
  count_ = records.size();
  digest_ = records_digest(records, count_, digests);
  valid_ = true;
  return {};
}

namespace {

// Whether the file holds exactly `pieces`, read a mebibyte at a time.
Result<bool> file_holds(const std::filesystem::path& path, const ContentPieces& pieces) {
  auto reader = FileReader::open(path);
  if (!reader) return reader.take_error();
  std::string buffer;
  bool same = true;
  auto compare = [&](std::string_view piece) -> Status {
    while (same && !piece.empty()) {
      buffer.resize(piece.size());
      auto n = reader->read(buffer.data(), piece.size());
      if (!n) return n.take_error();
      if (*n == 0 || std::string_view(buffer.data(), *n) != piece.substr(0, *n)) same = false;
      piece.remove_prefix(std::min(*n, piece.size()));
    }
    return {};
  };
  if (auto st = pieces(compare); !st) return st.take_error();
  if (!same) return false;
  char extra = 0;
  auto n = reader->read(&extra, 1);
  if (!n) return n.take_error();
  return *n == 0;
}

// The revision a document file names, read from its first line as the file
// form writes it; none when the file does not begin that way.
std::optional<std::string> file_revision(const std::filesystem::path& path) {
  auto reader = FileReader::open(path);
  if (!reader) return std::nullopt;
  constexpr std::string_view kHead = "{\n  \"revision\": \"";
  std::string head(kHead.size() + 128, '\0');
  std::size_t have = 0;
  while (have < head.size()) {
    auto n = reader->read(head.data() + have, head.size() - have);
    if (!n || *n == 0) break;
    have += *n;
  }
  head.resize(have);
  if (!head.starts_with(kHead)) return std::nullopt;
  const std::size_t end = head.find('"', kHead.size());
  if (end == std::string::npos) return std::nullopt;
  std::string revision = head.substr(kHead.size(), end - kHead.size());
  for (unsigned char c : revision) {
    if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
  }
  return revision;
}

// The number of records a revision names, as context_revision_state reads it.
std::optional<std::uint64_t> revision_count(std::string_view revision) {
  auto colon = revision.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view number = revision.substr(0, colon);
  if (number.starts_with('+')) number.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return n;
}

// context_revision_state of the mirror's file without holding it whole: the
// working context is brought to the prefix the file names and the file
// compared with its document piece by piece. Files of another form, and
// projections of that prefix that fail, take the general way.
Result<bool> mirror_file_untouched(ContextMirror& mirror, std::span<const Rec> records,
                                   std::uint64_t count, const Config& config,
                                   const std::optional<std::string>& privileged_helper) {
  auto general = [&]() -> Result<bool> {
    auto bytes = read_context_file(mirror.path);
    if (!bytes.ok()) return bytes.take_error();
    return context_revision_state(*bytes, records, count, config, privileged_helper, mirror.digests,
                                  mirror.images);
  };
  auto revision = file_revision(mirror.path);
  if (!revision) return general();
  auto n = revision_count(*revision);
  if (!n || *n > count) return false;
  if (records_digest(records, *n, mirror.digests) !=
      std::string_view(*revision).substr(revision->find(':') + 1)) {
    return false;
  }
  WorkingContext& working = mirror.state->working;
  if (!working.update(records, *n, config, privileged_helper, mirror.digests, mirror.images))
    return general();
  const PreparedContext& prepared = *working.prepared();
  auto same = file_holds(mirror.path, [&](const PieceWriter& write) {
    return write_document_pieces(*revision, prepared.document.blocks, write);
  });
  if (!same) return same.take_error();
  if (*same) return true;
  auto bytes = read_context_file(mirror.path);
  if (!bytes.ok()) return bytes.take_error();
  auto on_disk = deserialize_context_document(*bytes);
  if (!on_disk.ok()) return false;
  return on_disk->revision == *revision && on_disk->blocks == prepared.document.blocks;
}

}  // namespace

Status update_context_mirror(ContextMirror& mirror, std::span<const Rec> records, std::uint64_t count,
                             const Config& config, bool preserve_edits,
                             const std::optional<std::string>& privileged_helper) {
  if (!mirror.state) mirror.state = std::make_shared<ContextMirrorState>();
  ContextMirrorState& state = *mirror.state;
  count = std::min<std::uint64_t>(count, records.size());
  std::string digest = records_digest(records, count, mirror.digests);
  std::string revision = fmt::format("{}:{}", count, digest);
  const bool same_settings = state.written_max_result_chars == config.max_result_chars &&
                             state.written_attachments == config.attachments;
  // A file with the stamp it had right after this log's last write still
  // holds that document: nothing has replaced or changed it since.
  const auto stamp = file_stamp(mirror.path);
  const bool ours = stamp && state.written_stamp && *stamp == *state.written_stamp;

  enum class Fate { kWrite, kAdopt, kKeep };
  Fate fate = Fate::kWrite;
  if (preserve_edits && stamp) {
    if (mirror.prepared) {
      if (!ours || mirror.prepared->document.revision != state.written_revision) {
        auto bytes = read_context_file(mirror.path);
        if (!bytes.ok()) return bytes.take_error();
        auto on_disk = deserialize_context_document(*bytes);
        if (!on_disk.ok() || *on_disk != mirror.prepared->document) fate = Fate::kKeep;
      }
    } else {
      Result<bool> untouched = false;
      const auto written_count = revision_count(state.written_revision);
      if (ours && same_settings && written_count && *written_count <= count &&
          fmt::format("{}:{}", *written_count,
                      records_digest(records, *written_count, mirror.digests)) ==
              state.written_revision) {
        untouched = true;  // our own document of a prefix the log still begins with
      } else {
        untouched = mirror_file_untouched(mirror, records, count, config, privileged_helper);
      }
      if (!untouched.ok()) return untouched.take_error();
      if (!*untouched) fate = Fate::kAdopt;
    }
  }

  WorkingContext& working = state.working;
  // The edited file stays; the document it was made from must stay too.
  if (fate == Fate::kKeep && mirror.prepared == working.prepared()) working.detach();
  if (auto st = working.update(records, count, config, privileged_helper, mirror.digests, mirror.images);
      !st) {
    return st.take_error();
  }
  PreparedContext& current = *working.prepared();
  current.document.revision = revision;
  if (fate == Fate::kKeep) return {};
  if (fate == Fate::kAdopt) {
    state.written_stamp.reset();
  } else if (!ours || state.written_revision != revision || !same_settings) {
    // The blocks the document still begins with are copied from the file
    // this log last wrote, while it is as written: the same generation of
    // the working context has only added blocks since.
    const auto& blocks = current.document.blocks;
    const auto& ids = state.written_layout.ids;
    const bool same_blocks = ours && same_settings &&
                             state.written_layout.generation == working.generation();
    KeptBlocks kept;
    while (same_blocks && kept.count < std::min(blocks.size(), ids.size()) &&
           blocks[kept.count].id == ids[kept.count]) {
      ++kept.count;
    }
    std::optional<FileReader> last;
    if (kept.count > 0) {
      auto opened = FileReader::open(mirror.path);
      if (opened) last.emplace(std::move(*opened));
    }
    const std::optional<FileStamp> written_stamp = state.written_stamp;
    state.written_stamp.reset();
    BlockLayout layout;
    Status st;
    if (last) {
      kept.file = &*last;
      kept.stamp = *written_stamp;
      kept.layout = &state.written_layout;
      st = write_mirror_file(mirror.path, current.document, &layout, &kept);
    }
    // Without a file to copy from, or one that changed under the copy, the
    // whole document is serialised.
    if (!last || !st) st = write_mirror_file(mirror.path, current.document, &layout, nullptr);
    if (!st) return st.take_error();
    layout.generation = working.generation();
    state.written_layout = std::move(layout);
    state.written_stamp = file_stamp(mirror.path);
    state.written_revision = revision;
    state.written_max_result_chars = config.max_result_chars;
    state.written_attachments = config.attachments;
  }
  mirror.count = count;
  mirror.digest = std::move(digest);
  mirror.prepared = working.prepared();
  return {};
}

Result<std::string> reject_context_draft(ContextMirror& mirror, const SessionLog& log,
                                         const Config& config, std::string_view reason,
                                         const std::optional<std::string>& privileged_helper) {
  const std::vector<Rec>& records = log.records(dropped_notes());
  auto written = update_context_mirror(mirror, records, records.size(), config,
                                       /*preserve_edits=*/false, privileged_helper);
  if (!written.ok()) return written.take_error();
  return fmt::format("context rejected: {}", reason);
}

Result<std::string> read_context_file(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path);
  // A missing file keeps its own error: callers tell it from the others.
  if (!bytes.ok() && !bytes.error().is_not_found()) return about_file(bytes.error(), path);
  return bytes;
}

}  // namespace brelk
