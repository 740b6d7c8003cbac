/*
 * Turns log records into JSON and back, and computes digests over runs of them. A digest hashes
 * the text of a JSON array, "[", the records joined by commas, then "]", so a change to the
 * serialized form also changes the digests that context revisions are checked against.
 * RecordDigests keeps the running hashes, which lets check_context_revision reuse earlier work. A
 * body may live in a stored line, and serializing it, or comparing it with a body held elsewhere,
 * goes back to that line.
 */
#include "log/rec.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "log/stored_line.h"

namespace brelk {

namespace {

constexpr TaggedShape kRecShape = {"kind", "internally tagged enum Rec", kRecKindNames, kRecKindShapes};

constexpr std::array<std::string_view, 1> kBodyNames = {"inline"};
constexpr std::array<std::string_view, 1> kBodyVariantShapes = {"struct variant Body::Inline"};
constexpr TaggedShape kBodyShape = {"t", "internally tagged enum Body", kBodyNames, kBodyVariantShapes};

constexpr bool all_distinct(std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}
static_assert(all_distinct(kRecKindNames), "two record kinds share a name");

}  // namespace

// A stored body is fetched by parsing its line again. A failed read passes its own error on; a
// line that does not parse, is not a ToolResult or has a text of another length gives
// no_longer_held.
Result<std::string> Body::read_text() const {
  if (!stored) return text;
  auto line = stored->read();
  if (!line) return line.take_error();
  auto rec = parse_rec(*line);
  const auto* result = rec ? rec->get_if<Rec::ToolResult>() : nullptr;
  if (!result || result->body.text.size() != stored_size) return stored->no_longer_held();
  return std::move(rec->get_if<Rec::ToolResult>()->body.text);
}

// Bodies sharing the same stored handle are compared without reading the line. Otherwise sizes are
// compared first, to avoid needless reads, and a failed read on either side makes the bodies
// unequal.
bool Body::operator==(const Body& other) const {
  if (stored == other.stored) return text == other.text;
  if (size() != other.size()) return false;
  auto mine = read_text();
  auto theirs = other.read_text();
  return mine && theirs && *mine == *theirs;
}

void json_write(JsonWriter& w, const Body& b) {
  if (!b.stored) {
    write_tagged(w, std::variant<Body>(b), kBodyShape);
    return;
  }
  // A line that can no longer be read is written as what it says, so a
  // digest over it differs and whoever compares learns it from read_text.
  auto text = b.read_text();
  // Written as an inline body, so a record serializes the same, and hashes the same, whether its
  // text is in memory or in a stored line.
  std::variant<Body> read;
  std::get<0>(read).text = text ? std::move(*text) : std::string(text.error().message());
  write_tagged(w, read, kBodyShape);
}

void json_read(JsonReader& r, Body& b) {
  std::variant<Body> tagged;
  read_tagged(r, tagged, kBodyShape);
  b = std::move(std::get<0>(tagged));
}

void serialize_rec(const Rec& rec, std::string& out) {
  JsonWriter w(out);
  write_tagged(w, rec.value, kRecShape);
}

std::string serialize_rec(const Rec& rec) {
  std::string out;
  serialize_rec(rec, out);
  return out;
}

void json_read(JsonReader& r, Rec& rec) { read_tagged(r, rec.value, kRecShape); }

Result<Rec> parse_rec(std::string_view line) {
  JsonReader r(line);
  Rec rec;
  json_read(r, rec);
  r.finish();
  if (!r.ok()) return r.error().to_error();
  return rec;
}

Result<Rec> parse_rec_bytes(std::string_view bytes) { return parse_rec(bytes); }

// Passing the result of one call as `hash` to the next equals hashing the joined bytes, which the
// digests here depend on. The loop variable is unsigned so that bytes from 0x80 up are not
// sign-extended into the high bits.
std::uint64_t fnv1a64(std::uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::uint64_t fnv1a64(std::string_view bytes) { return fnv1a64(0xcbf29ce484222325ULL, bytes); }

namespace {

// Adds the closing bracket to a copy of the hash, so the caller can go on extending the unclosed
// one.
std::string digest_text(std::uint64_t hash_before_end) {
  return fmt::format("fnv64:{:016x}", fnv1a64(hash_before_end, "]"));
}

// Continues `hash` over record number `index` and the comma before it.
std::uint64_t hash_next(std::uint64_t hash, std::size_t index, const Rec& rec, std::string& line) {
  if (index > 0) hash = fnv1a64(hash, ",");
  line.clear();
  serialize_rec(rec, line);
  return fnv1a64(hash, line);
}

}  // namespace

std::string revision_digest(std::span<const Rec> records) {
  // Record by record: the joined text is never held whole.
  std::uint64_t hash = fnv1a64("[");
  std::string line;
  for (std::size_t i = 0; i < records.size(); ++i) hash = hash_next(hash, i, records[i], line);
  return digest_text(hash);
}

// hashes_[k] is the running hash after "[" and the first k records, without "]"; three entries
// mean two records hashed. A prefix already covered is a lookup, a longer one hashes just the
// records still missing.
std::string RecordDigests::prefix(std::span<const Rec> records, std::size_t n) {
  n = std::min(n, records.size());
  const std::size_t hashed = hashes_.empty() ? 0 : hashes_.size() - 1;
  // Comparing the last hashed record with its saved copy decides whether the cached hashes are
  // kept or dropped together.
  if (hashed > 0 && hashed <= records.size() && records[hashed - 1] != *last_) hashes_.clear();
  if (hashes_.empty()) hashes_.push_back(fnv1a64("["));
  if (hashes_.size() > n) return digest_text(hashes_[n]);
  std::string line;
  while (hashes_.size() <= n) {
    const std::size_t index = hashes_.size() - 1;
    hashes_.push_back(hash_next(hashes_.back(), index, records[index], line));
  }
  // The loop ended with n + 1 hashes, so record n - 1 is the last one hashed.
  last_ = records[n - 1];
  return digest_text(hashes_[n]);
}

// Takes over hashes computed earlier, in the layout prefix() uses. On a mismatch it returns false
// and leaves the current state as it was.
bool RecordDigests::adopt(std::span<const Rec> records, std::vector<std::uint64_t> hashes,
                          std::size_t check_bytes) {
  if (hashes.size() < 2 || hashes.size() - 1 > records.size() || hashes[0] != fnv1a64("[")) {
    return false;
  }
  const std::size_t n = hashes.size() - 1;
  std::string line;
  std::size_t checked = 0;
  // Links are recomputed from the newest back until check_bytes of serialized text are covered.
  // The newest is checked even when check_bytes is 0.
  for (std::size_t k = n; k > 0 && (k == n || checked < check_bytes); --k) {
    if (hash_next(hashes[k - 1], k - 1, records[k - 1], line) != hashes[k]) return false;
    checked += line.size();
  }
  hashes_ = std::move(hashes);
  last_ = records[n - 1];
  return true;
}

Status check_context_revision(std::span<const Rec> records, std::size_t position,
                              RecordDigests* digests) {
  const auto mismatch = [] { return Error("context revision anchor/digest mismatch"); };
  if (position >= records.size()) return mismatch();
  const auto* revision = records[position].get_if<Rec::ContextRevision>();
  // The digest covers the records before the anchor, so an anchor equal to `position` is the
  // largest allowed: at position 5 it covers records 0 to 4 and leaves out the revision itself.
  if (!revision || revision->anchor > position) return mismatch();
  const std::string digest = digests ? digests->prefix(records, revision->anchor)
                                     : revision_digest(records.first(revision->anchor));
  if (digest != revision->digest) return mismatch();
  return {};
}

// Truncates to whole millionths: 1.5 gives 1500000. NaN, zero and negative costs give 0.
std::uint64_t cost_micro(double cost) {
  double micro = cost * 1000000.0;
  if (std::isnan(micro) || micro <= 0) return 0;
  // The bound is 2^64, since UINT64_MAX has no exact double; casting a value this large would be
  // undefined.
  if (micro >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(micro);
}

// JSON numbers may be parsed as double, signed or unsigned, so all three are tried. A missing or
// non-numeric cost counts as 0.
std::uint64_t cost_micro_of_usage(const boost::json::value& usage) {
  const auto* object = usage.if_object();
  if (!object) return 0;
  const auto* cost = object->if_contains("cost");
  if (!cost) return 0;
  if (const auto* d = cost->if_double()) return cost_micro(*d);
  if (const auto* i = cost->if_int64()) return cost_micro(static_cast<double>(*i));
  if (const auto* u = cost->if_uint64()) return cost_micro(static_cast<double>(*u));
  return 0;
}

std::string review_session_id(std::string_view session_id) {
  return std::string(session_id) + "-review";
}

// Picks the Russian plural by the last digits, with the teens as the exception: 1 and 21 take
// "ход", 2 and 22 "хода", 5, 11 and 12 "ходов".
std::string review_summary_text(std::uint64_t turns) {
  std::string_view word = "ходов";
  if (turns % 10 == 1 && turns % 100 != 11) {
    word = "ход";
  } else if (turns % 10 >= 2 && turns % 10 <= 4 && (turns % 100 < 12 || turns % 100 > 14)) {
    word = "хода";
  }
  return fmt::format("саморевью · {} {}", turns, word);
}

}  // namespace brelk
