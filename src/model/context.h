// Context revisions: how a committed working context stands in for a prefix
// of the log, identified by the prefix's records digest, and how the rest of
// the log is projected after it. Also the small helpers around committed
// contexts: results cleared by `ctx`, removal of calls by id, and the test
// whether a call maintains the working-context document. Pure; thread-safe.
#ifndef BRELK_MODEL_CONTEXT_H_
#define BRELK_MODEL_CONTEXT_H_

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "config/config.h"
#include "log/rec.h"

namespace brelk {

class AttachmentImageCache;

// "fnv64:" and 16 hex digits over the first `n` records (all of them when
// there are fewer). Here and below, `digests`, when given, is the cache of
// the digests of `records` (a list that only grows).
std::string records_digest(std::span<const Rec> records, std::size_t n,
                           RecordDigests* digests = nullptr);

// The working context of the first `count` records: the plain projection
// when they hold no `context_revision`, else the last revision's messages
// continued with what the log holds after its anchor. Fails with "context
// revision anchor/digest mismatch" when that revision no longer matches the
// log, or with the message check's error.
Result<boost::json::array> check_context_revision(std::span<const Rec> records, std::size_t count,
                                                  const Config& config,
                                                  const std::optional<std::string>& privileged_helper,
                                                  RecordDigests* digests = nullptr,
                                                  AttachmentImageCache* images = nullptr);

// `messages` continued with the projection of records [anchor, count): a tool
// message answering a call already in `messages` replaces that call's tool
// message in place, everything else is appended. Fails with the message
// check's error.
Result<boost::json::array> check_projection(boost::json::array messages, std::span<const Rec> records,
                                            std::size_t count, std::size_t anchor, const Config& config,
                                            AttachmentImageCache* images = nullptr);

// Whether `file` is exactly the working-context document that the log prefix
// named by its own revision produces (a file nobody has edited since it was
// written). Unparsable files and revisions that name no prefix of the first
// `count` records give false; errors of the projection or the build fail.
Result<bool> context_revision_state(std::string_view file, std::span<const Rec> records,
                                    std::size_t count, const Config& config,
                                    const std::optional<std::string>& privileged_helper,
                                    RecordDigests* digests = nullptr,
                                    AttachmentImageCache* images = nullptr);

// Call id -> replacement text, merged from the `ctx` records among the first
// `count`; a later entry wins.
std::map<std::string, std::string> cleared_call_ids(std::span<const Rec> records, std::size_t count);

// The records without the named calls and their results; an assistant
// record left with neither calls nor text goes too.
std::vector<Rec> drop_items_by_call_ids(std::span<const Rec> records,
                                        const std::unordered_set<std::string>& call_ids);

// Whether a call reads, edits or writes the working-context document at
// `context_path`, or commits it.
bool is_context_maintenance_call(std::string_view name, const boost::json::value& arguments,
                                 const std::filesystem::path& context_path);

}  // namespace brelk

#endif  // BRELK_MODEL_CONTEXT_H_
