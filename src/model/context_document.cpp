#include "model/context_document.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/notes.h"
#include "base/json_pretty.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "log/log_read.h"
#include "model/chat_validation.h"
#include "model/context.h"
#include "platform/fs.h"
#include "platform/process_info.h"

namespace brelk {

namespace {

bool is_role(const boost::json::value& message, std::string_view role) {
  const auto* obj = message.if_object();
  if (!obj) return false;
  const auto* r = obj->if_contains("role");
  return r && r->is_string() && r->get_string() == role;
}

bool is_text_part(const boost::json::value& part) {
  const auto* obj = part.if_object();
  if (!obj) return false;
  const auto* type = obj->if_contains("type");
  return type && type->is_string() && type->get_string() == "text";
}

// Replaces every non-text part of array contents by its reference, keeping
// the part in `table`.
Status replace_attachments(boost::json::array& messages,
                           std::map<std::string, boost::json::value>& table) {
  for (auto& message : messages) {
    auto* obj = message.if_object();
    if (!obj) continue;
    auto* content = obj->if_contains("content");
    if (!content || !content->is_array()) continue;
    for (auto& part : content->get_array()) {
      if (is_text_part(part)) continue;
      std::string key = fnv64_text(to_json_text(part));
      auto [it, inserted] = table.try_emplace(key, part);
      if (!inserted && it->second != part) return Error("attachment hash collision");
      part = boost::json::object{{kAttachmentReferenceKey, key}};
    }
  }
  return {};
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
      r.fail(fmt::format("unknown field `{}`, expected {}", key, expected));
      return;
    }
    if (members[i].seen) {
      r.fail(fmt::format("duplicate field `{}`", key));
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

// A copy whose objects hold their keys in ascending byte order at every
// depth, so an insertion-order writer lists them sorted.
boost::json::value sorted_copy(const boost::json::value& v) {
  if (const auto* arr = v.if_array()) {
    boost::json::array out;
    out.reserve(arr->size());
    for (const auto& item : *arr) out.push_back(sorted_copy(item));
    return out;
  }
  if (const auto* obj = v.if_object()) {
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& kv : *obj) members.push_back(&kv);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    boost::json::object out;
    for (const auto* kv : members) out.emplace(kv->key(), sorted_copy(kv->value()));
    return out;
  }
  return v;
}

}  // namespace

std::filesystem::path context_mirror_path(const std::filesystem::path& session_log_path) {
  std::filesystem::path dir = session_log_path;
  dir.replace_extension("out");
  return dir / kContextFileName;
}

std::string fnv64_text(std::string_view bytes) {
  return fmt::format("fnv64:{:016x}", fnv1a64(bytes));
}

Result<PreparedContext> build_context_document(const boost::json::array& messages,
                                               std::string revision) {
  if (auto st = validate_chat_messages(messages, /*allow_system=*/true); !st) {
    return st.take_error();
  }
  PreparedContext prepared;
  prepared.document.revision = std::move(revision);
  auto& blocks = prepared.document.blocks;
  for (const auto& message : messages) {
    if (is_role(message, "system")) {
      prepared.fixed_messages.push_back({blocks.size(), message});
    } else if (is_role(message, "tool")) {
      if (blocks.empty()) return Error("orphan tool result");
      blocks.back().messages.push_back(message);
    } else {
      blocks.push_back({{}, boost::json::array{message}});
    }
  }
  // Ids come from the messages as they are, before attachments are replaced.
  std::map<std::string, std::uint64_t> occurrences;
  for (auto& block : blocks) {
    std::string hash = fnv64_text(to_json_text(block.messages));
    std::uint64_t& n = occurrences[hash];
    block.id = fmt::format("b-{}-{}", std::string_view(hash).substr(6), n);
    ++n;
    if (auto st = replace_attachments(block.messages, prepared.attachments); !st) {
      return st.take_error();
    }
  }
  return prepared;
}

Result<boost::json::array> apply_context_draft(const PreparedContext& current,
                                               const Document& draft) {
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

std::string serialize_context_document(const Document& document) {
  // The document and its blocks keep their declared order; messages are
  // free-form values with sorted keys.
  boost::json::array blocks;
  for (const auto& block : document.blocks) {
    boost::json::object b;
    b.emplace("id", block.id);
    b.emplace("messages", sorted_copy(block.messages));
    blocks.push_back(std::move(b));
  }
  boost::json::object doc;
  doc.emplace("revision", document.revision);
  doc.emplace("blocks", std::move(blocks));
  return to_pretty_json_text(doc, JsonKeyOrder::kInsertion);
}

Result<boost::json::array> write_context_mirror(ContextMirror& mirror, std::span<const Rec> records,
                                                std::uint64_t count, const Config& config,
                                                bool preserve_edits,
                                                const std::optional<std::string>& privileged_helper) {
  auto messages = check_context_revision(records, count, config, privileged_helper, mirror.digests);
  if (!messages.ok()) return messages.take_error();
  std::string digest = records_digest(records, count, mirror.digests);
  auto prepared = build_context_document(*messages, fmt::format("{}:{}", count, digest));
  if (!prepared.ok()) return prepared.take_error();

  auto take = [&] {
    mirror.count = count;
    mirror.digest = std::move(digest);
    mirror.prepared = std::move(*prepared);
  };
  if (preserve_edits && path_exists(mirror.path)) {
    auto bytes = read_file(mirror.path);
    if (!bytes.ok()) return bytes.take_error();
    if (mirror.prepared) {
      auto on_disk = deserialize_context_document(*bytes);
      if (!on_disk.ok() || *on_disk != mirror.prepared->document) return messages;
    } else {
      auto untouched = context_revision_state(*bytes, records, count, config, privileged_helper, mirror.digests);
      if (!untouched.ok()) return untouched.take_error();
      if (!*untouched) {
        take();
        return messages;
      }
    }
  }
  if (auto st = write_context_file(mirror.path, prepared->document); !st) return st.take_error();
  take();
  return messages;
}

Result<std::string> reject_context_draft(ContextMirror& mirror, const SessionLog& log,
                                         const Config& config, std::string_view reason,
                                         const std::optional<std::string>& privileged_helper) {
  auto records = load_session_records(log, dropped_notes());
  if (!records.ok()) return records.take_error();
  auto written = write_context_mirror(mirror, *records, records->size(), config,
                                      /*preserve_edits=*/false, privileged_helper);
  if (!written.ok()) return written.take_error();
  return fmt::format("context rejected: {}", reason);
}

Status write_context_file(const std::filesystem::path& path, const Document& document) {
  // Shared by every writer of the process, so no two writes share a temp file.
  static std::atomic<std::uint64_t> counter{0};
  // Only the root (or nothing) has no parent; a bare name lies in ".".
  if (!path.has_relative_path()) return Error("context path has no parent");
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto st = make_directories(dir); !st) return st;
  std::filesystem::path temp =
      dir / fmt::format(".LIVE_CONTEXT.{}.{}.tmp", current_pid(), counter.fetch_add(1));
  return replace_file_atomically(path, temp, serialize_context_document(document));
}

}  // namespace brelk
