/*
 * Edits TOML text while keeping the comments, order and spacing of the entries an edit does not
 * touch. TomlDocument::parse cuts the text into items, one per blank or comment line, header or
 * key/value pair, using Scanner to find where keys and values end. Lookups and edits then work on
 * items_ alone, and to_string joins the items again. There is no index beside the list: each
 * lookup walks it, so an item's section, names and value offsets must stay in step with its text.
 * Scanner finds boundaries and does not validate, so the text must already have passed a TOML
 * reader.
 */
#include "config/toml_edit.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unicode.h"

namespace brelk {

namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string quote_basic(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned: a UTF-8 byte such as 0xD0 would be negative in a signed char, count as below
  // 0x20 and be escaped.
  for (unsigned char c : text) {
    if (std::string_view escape = short_escape(c); !escape.empty()) {
      out += escape;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A path is a prefix of itself, and the empty prefix (the root) matches every path. Callers that
// need a strict descendant compare the sizes as well.
bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::vector<std::string> plus(std::vector<std::string> path, const std::string& name) {
  path.push_back(name);
  return path;
}

// The path a key/value item assigns: its section, then its dotted parts.
std::vector<std::string> full_path(const TomlDocument::Item& item) {
  auto path = item.section;
  path.insert(path.end(), item.names.begin(), item.names.end());
  return path;
}

// Finds structure in text a TOML reader has accepted.
class Scanner {
 public:
  // Keeps a reference to `s`, so the text must outlive the scanner.
  explicit Scanner(const std::string& s, std::size_t p) : s_(s), p_(p) {}

  std::size_t pos() const { return p_; }
  bool at(char c) const { return p_ < s_.size() && s_[p_] == c; }
  bool at_line_end() const { return p_ >= s_.size() || s_[p_] == '\n' || s_[p_] == '\r'; }
  // Stops at the end of the text, so the steps over closing quotes and brackets need no check of
  // their own when one is absent.
  void advance(std::size_t n = 1) { p_ = std::min(s_.size(), p_ + n); }

  void skip_blanks() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }

  // White space, line breaks and comments, as allowed inside arrays.
  void skip_blanks_and_comments() {
    for (;;) {
      while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r' || s_[p_] == '\n')) {
        ++p_;
      }
      if (!at('#')) return;
      while (p_ < s_.size() && s_[p_] != '\n') ++p_;
    }
  }

  // A dotted key: its parts, decoded.
  std::vector<std::string> key() {
    std::vector<std::string> parts;
    for (;;) {
      skip_blanks();
      // Quoted parts may hold dots: `a . "b.c"` gives the two parts a and b.c.
      parts.push_back(simple_key());
      skip_blanks();
      if (!at('.')) return parts;
      advance();
    }
  }

  // Moves past one value of any kind.
  void value() {
    // The triple quotes must be tried first; otherwise the opening `"""` would be taken for an
    // empty string followed by a stray quote.
    if (s_.compare(p_, 3, "\"\"\"") == 0) return multi_line_string('"');
    if (s_.compare(p_, 3, "'''") == 0) return multi_line_string('\'');
    if (at('"')) {
      basic_string();
      return;
    }
    if (at('\'')) {
      literal_string();
      return;
    }
    if (at('[')) return array();
    if (at('{')) return inline_table();
    scalar();
  }

 private:
  std::string simple_key() {
    if (at('"')) return basic_string();
    if (at('\'')) return literal_string();
    std::size_t start = p_;
    while (p_ < s_.size() && is_bare_key_char(s_[p_])) ++p_;
    return s_.substr(start, p_ - start);
  }

  std::string basic_string() {
    advance();  // opening quote
    std::string out;
    while (p_ < s_.size() && s_[p_] != '"') {
      if (s_[p_] != '\\') {
        out += s_[p_++];
        continue;
      }
      char e = p_ + 1 < s_.size() ? s_[p_ + 1] : '\\';
      // A backslash as the last character leaves p_ one past the end; the advance() after the loop
      // brings it back to the size.
      p_ += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 't':
          out += '\t';
          break;
        case 'n':
          out += '\n';
          break;
        case 'f':
          out += '\f';
          break;
        case 'r':
          out += '\r';
          break;
        case 'u':
        case 'U': {
          std::size_t len = e == 'u' ? 4 : 8;
          char32_t cp = 0;
          for (std::size_t i = 0; i < len && p_ < s_.size(); ++i, ++p_) {
            char h = s_[p_];
            cp = cp * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // An escaped quote or backslash stands for itself.
          out += e;
      }
    }
    advance();  // closing quote
    return out;
  }

  std::string literal_string() {
    advance();
    std::size_t end = s_.find('\'', p_);
    if (end == std::string::npos) end = s_.size();
    std::string out = s_.substr(p_, end - p_);
    p_ = end;
    advance();
    return out;
  }

  void multi_line_string(char quote) {
    const std::string delimiter(3, quote);
    advance(3);
    while (p_ < s_.size()) {
      // Only the double-quoted form has escapes. Skipping the pair keeps an escaped quote from
      // being counted towards the closing delimiter.
      if (quote == '"' && s_[p_] == '\\') {
        advance(2);
      } else if (s_.compare(p_, 3, delimiter) == 0) {
        advance(3);
        // Up to two more quotes belong to the content.
        for (int extra = 0; extra < 2 && at(quote); ++extra) advance();
        return;
      } else {
        advance();
      }
    }
  }

  // Elements go back through value(), so nested arrays, tables and strings that contain `]` or `,`
  // are passed as wholes. Commas are merely skipped, which also covers a trailing one.
  void array() {
    advance();
    for (;;) {
      skip_blanks_and_comments();
      if (p_ >= s_.size()) return;
      if (at(']')) return advance();
      if (at(',')) {
        advance();
        continue;
      }
      value();
    }
  }

  void inline_table() {
    advance();
    for (;;) {
      skip_blanks_and_comments();
      if (p_ >= s_.size()) return;
      if (at('}')) return advance();
      if (at(',')) {
        advance();
        continue;
      }
      // The key is read only to get past it; an inline table's members never become items of their
      // own.
      key();
      skip_blanks();
      if (at('=')) advance();
      skip_blanks();
      value();
    }
  }

  void scalar() {
    std::size_t start = p_;
    auto is_digit = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    for (;;) {
      while (p_ < s_.size() && std::string_view(" \t\r\n,]}#").find(s_[p_]) == std::string_view::npos) {
        ++p_;
      }
      // A local date followed by a space and a time is one value.
      bool date = p_ - start == 10 && s_[start + 4] == '-' && s_[start + 7] == '-';
      // For `1979-05-27 07:32:00` the first stop is after 10 characters with a digit behind the
      // space, so scanning resumes. The length is then above 10 and the test cannot succeed twice.
      // `1979-05-27 # note` ends at the space.
      if (date && at(' ') && is_digit(p_ + 1)) {
        ++p_;
        continue;
      }
      return;
    }
  }

  const std::string& s_;
  std::size_t p_;
};

}  // namespace

std::string TomlValue::to_toml() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return quote_basic(s); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const {
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
      std::string out = fmt::format("{}", d);
      // fmt prints 3.0 as `3`, which would be read back as an integer; the suffix keeps it a
      // float. Forms with an exponent, such as 1e+20, are floats already.
      if (out.find_first_of(".eE") == std::string::npos) out += ".0";
      return out;
    }
    std::string operator()(const Array& a) const {
      std::string out = "[";
      for (std::size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + a[i].to_toml();
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v);
}

// TomlValue holds signed 64-bit integers, so 9223372036854775807 is the largest value accepted;
// one more is an error instead of wrapping to a negative number.
Result<TomlValue> toml_integer(std::uint64_t n) {
  if (n > static_cast<std::uint64_t>(INT64_MAX)) {
    return Error(fmt::format("{}: не влезает в целое TOML", n));
  }
  return TomlValue{static_cast<std::int64_t>(n)};
}

// A name with a dot has to be quoted, or it would be read back as two parts; an empty name is
// written as `""`.
std::string toml_key(const std::string& name) {
  bool bare = !name.empty() && std::all_of(name.begin(), name.end(), is_bare_key_char);
  return bare ? name : quote_basic(name);
}

Result<TomlDocument> TomlDocument::parse(const std::string& text) {
  TomlDocument doc;
  // A leading byte order mark is skipped and not stored, so to_string() does not write it back.
  std::size_t p = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::vector<std::string> section;
  while (p < text.size()) {
    Item item;
    Scanner sc(text, p);
    sc.skip_blanks();
    if (sc.at_line_end() || sc.at('#')) {
      item.kind = Kind::kTrivia;
    } else if (sc.at('[')) {
      item.kind = Kind::kHeader;
      sc.advance();
      if (sc.at('[')) {
        item.array_header = true;
        sc.advance();
      }
      item.names = sc.key();
      // Stays in force for the pairs below until the next header. Elements of an array of tables
      // all share the same section path.
      section = item.names;
    } else {
      item.kind = Kind::kKeyValue;
      item.names = sc.key();
      if (item.names.empty() || !sc.at('=')) {
        return Error("не удалось разобрать строку конфига");
      }
      sc.advance();
      sc.skip_blanks();
      // Offsets count from the start of the item, not of the text, so they stay valid when items
      // move. In `max = 7` the value runs from 6 to 7.
      item.value_begin = sc.pos() - p;
      sc.value();
      item.value_end = sc.pos() - p;
      item.section = section;
    }
    // The search starts behind the value, so line breaks inside a multi-line string or array do
    // not split the item; a comment after the value stays in its text.
    std::size_t eol = text.find('\n', sc.pos());
    std::size_t end = eol == std::string::npos ? text.size() : eol;
    item.text = text.substr(p, end - p);
    if (eol != std::string::npos) {
      item.ending = "\n";
      // The carriage return belongs to the ending, not to the text. A last line without a line
      // feed keeps an empty ending.
      if (!item.text.empty() && item.text.back() == '\r') {
        item.text.pop_back();
        item.ending = "\r\n";
      }
    }
    p = eol == std::string::npos ? text.size() : eol + 1;
    doc.items_.push_back(std::move(item));
  }
  return doc;
}

bool TomlDocument::is_table(Found f) {
  return f == Found::kStandard || f == Found::kImplicit || f == Found::kDotted;
}

// Tells in which form `name` exists under `table`. A value or an array of tables settles it at
// once; otherwise a header of its own outranks dotted keys, and those outrank a table implied by a
// deeper header. With only `[a.b]` present, a is kImplicit; with `a.b = 1` at the root it is
// kDotted. Members of an inline table are not seen: for `a = {b = 1}`, a is a kValue and b under
// it is kMissing.
TomlDocument::Found TomlDocument::find_in_table(const std::vector<std::string>& table,
                                                const std::string& name) const {
  const auto path = plus(table, name);
  Found found = Found::kMissing;
  for (const auto& item : items_) {
    if (item.kind == Kind::kKeyValue) {
      // Pairs in a section under `path` show through that section's header.
      if (item.section.size() >= path.size()) continue;
      const auto assigned = full_path(item);
      if (!starts_with(assigned, path)) continue;
      if (assigned.size() == path.size()) return Found::kValue;
      if (found != Found::kStandard) found = Found::kDotted;
      continue;
    }
    if (item.kind != Kind::kHeader || !starts_with(item.names, path)) continue;
    if (item.names.size() == path.size()) {
      if (item.array_header) return Found::kOther;
      found = Found::kStandard;
    } else if (found == Found::kMissing) {
      found = Found::kImplicit;
    }
  }
  return found;
}

// Goes down from the root one name at a time and returns the first state that is not a table, so a
// value or a missing step halfway is reported as such. The empty path is the root and counts as
// kStandard.
TomlDocument::Found TomlDocument::find_table(const std::vector<std::string>& path) const {
  Found found = Found::kStandard;  // the root
  for (std::size_t i = 0; i < path.size(); ++i) {
    found = find_in_table({path.begin(), path.begin() + static_cast<long>(i)}, path[i]);
    if (!is_table(found)) return found;
  }
  return found;
}

void TomlDocument::remove_items_with_comments(std::vector<std::size_t> indexes) {
  // Everything is marked first and dropped in one pass, because erasing one by one would shift the
  // remaining indexes.
  std::vector<bool> drop(items_.size(), false);
  for (std::size_t i : indexes) {
    drop[i] = true;
    // Comment lines directly above belong to the entry.
    for (std::size_t j = i; j > 0; --j) {
      const Item& above = items_[j - 1];
      // A blank line ends the run: in `# hand-written`, blank line, `key = 1`, removing the key
      // leaves the comment in place.
      if (above.kind != Kind::kTrivia || !trim(above.text).starts_with("#")) break;
      drop[j - 1] = true;
    }
  }
  std::vector<Item> kept;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(items_[i]));
  }
  items_ = std::move(kept);
}

// Removes the name in whatever form it exists: a plain pair, dotted keys below it, or its header
// together with all sections under it. Finding nothing is not an error. items_ stays unchanged
// until the indexes are complete.
void TomlDocument::remove_entry(const std::vector<std::string>& table, const std::string& name) {
  const auto path = plus(table, name);
  std::vector<std::size_t> doomed;
  bool in_doomed_section = false;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const Item& item = items_[i];
    if (item.kind == Kind::kHeader) {
      // Decided anew at each header, so sections of the same table that stand apart in the file
      // are all caught, while an unrelated one between them is kept.
      in_doomed_section = starts_with(item.names, path);
      if (in_doomed_section) doomed.push_back(i);
    } else if (item.kind == Kind::kKeyValue) {
      if (in_doomed_section || starts_with(full_path(item), path)) doomed.push_back(i);
    } else if (in_doomed_section) {
      // Trailing comments and blank lines of a removed section go only when
      // more of the section follows them; the ones before the next header
      // belong to that header.
      std::size_t next = i;
      while (next < items_.size() && items_[next].kind == Kind::kTrivia) ++next;
      if (next < items_.size() && items_[next].kind == Kind::kKeyValue) doomed.push_back(i);
    }
  }
  remove_items_with_comments(std::move(doomed));
}

std::size_t TomlDocument::insert_header(const std::vector<std::string>& path) {
  // The deepest ancestor that exists decides the place: after its last
  // table, or at the end of the file for a new top-level table.
  std::size_t existing = 0;
  // Stops before the last name, since the table itself is what is being added.
  while (existing + 1 < path.size() &&
         find_table({path.begin(), path.begin() + static_cast<long>(existing) + 1}) != Found::kMissing) {
    ++existing;
  }
  // The end of the list also means "no place found yet". If the place found is itself the end, the
  // loop goes on to a shorter ancestor, but that has the same last header and gives the same
  // place.
  std::size_t at = items_.size();
  // An ancestor made of dotted keys may have no table of its own; then the
  // nearest one above it that has decides.
  for (; existing > 0 && at == items_.size(); --existing) {
    const std::vector<std::string> ancestor(path.begin(), path.begin() + static_cast<long>(existing));
    std::size_t last_header = items_.size();
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].kind == Kind::kHeader && starts_with(items_[i].names, ancestor)) last_header = i;
    }
    if (last_header < items_.size()) {
      at = last_header + 1;
      for (std::size_t i = last_header + 1; i < items_.size() && items_[i].kind != Kind::kHeader; ++i) {
        // Only pairs move the place forward, so blank lines and comments before the next header
        // stay with that header.
        if (items_[i].kind == Kind::kKeyValue) at = i + 1;
      }
    }
  }
  std::string text = "[";
  for (std::size_t i = 0; i < path.size(); ++i) text += (i ? "." : "") + toml_key(path[i]);
  Item header{Kind::kHeader, text + "]", "\n", path};
  if (items_.empty()) {
    items_.push_back(std::move(header));
    return 0;
  }
  items_.insert(items_.begin() + static_cast<long>(at), std::move(header));
  // Inserted at the same index, the blank line lands above the header and pushes it to at + 1.
  // With `[a]`, `x = 1`, `[b]`, adding a.c gives `[a]`, `x = 1`, blank, `[a.c]`, `[b]`.
  items_.insert(items_.begin() + static_cast<long>(at), Item{Kind::kTrivia, "", "\n"});
  return at + 1;
}

// Expects that the key does not exist yet and that the table can take keys; set() sees to both
// before the call.
void TomlDocument::insert_key(const std::vector<std::string>& table, const std::string& key,
                              const TomlValue& value) {
  // A table made of dotted keys takes the new key in the same form, after
  // its last pair, in the section that holds them.
  std::vector<std::string> section = table;
  std::size_t last_dotted = items_.size();
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const Item& it = items_[i];
    // Pairs in the table's own section or deeper are no sign of a dotted table. For the root this
    // skips every pair, so root keys always take the second way below.
    if (it.kind != Kind::kKeyValue || it.section.size() >= table.size()) continue;
    if (starts_with(full_path(it), table)) {
      section = it.section;
      last_dotted = i;
    }
  }
  // The part of the table path that the section does not cover goes into the key: for table a.b
  // held as `b.x = 1` under `[a]`, the new line is `b.key = ...`. Without dotted keys the section
  // is the whole table and only the key remains.
  std::vector<std::string> names(table.begin() + static_cast<long>(section.size()), table.end());
  names.push_back(key);
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? "." : "") + toml_key(names[i]);
  text += " = ";
  Item item{Kind::kKeyValue, text + value.to_toml(), "\n", names};
  // Recorded as parse() would, so a later set() can replace this value in place.
  item.value_begin = text.size();
  item.value_end = item.text.size();
  item.section = section;
  if (last_dotted < items_.size()) {
    items_.insert(items_.begin() + static_cast<long>(last_dotted) + 1, std::move(item));
    return;
  }

  std::size_t at = items_.size();
  std::size_t header = items_.size();
  bool placed = false;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const Item& it = items_[i];
    if (it.kind == Kind::kKeyValue && it.section == table) {
      at = i + 1;
      placed = true;
    } else if (it.kind == Kind::kHeader && header == items_.size() &&
               (table.empty() || it.names == table)) {
      header = i;
    }
  }
  // A table without pairs gets the key right below its header. A root key must stand above the
  // first header, or it would belong to that section.
  if (!placed && header < items_.size()) at = table.empty() ? header : header + 1;
  items_.insert(items_.begin() + static_cast<long>(at), std::move(item));
}

Status TomlDocument::set(const std::vector<std::string>& table, const std::string& key,
                         const TomlValue& value) {
  // Checks the whole table path before anything is changed, so a refused edit leaves the document
  // as it was. The walk can end at the first missing name, since nothing exists below it.
  for (std::size_t i = 0; i < table.size(); ++i) {
    Found f = find_in_table({table.begin(), table.begin() + static_cast<long>(i)}, table[i]);
    if (f == Found::kValue || f == Found::kOther) {
      return Error(fmt::format("[{}] — не таблица, правка отменена", table[i]));
    }
    if (f == Found::kMissing) break;
  }

  Found existing = find_in_table(table, key);
  if (existing == Found::kValue) {
    const auto path = plus(table, key);
    for (auto& item : items_) {
      if (item.kind == Kind::kKeyValue && item.section.size() < path.size() && full_path(item) == path) {
        std::string text = value.to_toml();
        // Only the value's characters are replaced, so spacing and a comment behind it survive: `n
        // = 9  # why` becomes `n = 10  # why`.
        item.text.replace(item.value_begin, item.value_end - item.value_begin, text);
        // The new value may differ in length; with the old end, the next replacement would cut the
        // wrong characters.
        item.value_end = item.value_begin + text.size();
        return {};
      }
    }
  }
  // A table under the key goes first: it may have been all that made the
  // table exist, or what made it a table of dotted keys.
  if (existing != Found::kMissing) remove_entry(table, key);

  // Looked up only after the removal, which can change the answer: if `[a.b]` was all there was,
  // setting b in a to a value removes it, and a is now missing and needs a new header.
  Found target = table.empty() ? Found::kStandard : find_table(table);
  if (target == Found::kMissing) insert_header(table);
  if (target == Found::kImplicit) {
    // The table gets keys now, so it needs a header of its own: just before
    // the first table under it.
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].kind == Kind::kHeader && starts_with(items_[i].names, table)) {
        std::string text = "[";
        for (std::size_t k = 0; k < table.size(); ++k) text += (k ? "." : "") + toml_key(table[k]);
        // The insertion shifts the items, and the new header would match the same test again, so
        // the loop has to end here.
        items_.insert(items_.begin() + static_cast<long>(i),
                      Item{Kind::kHeader, text + "]", "\n", table});
        break;
      }
    }
  }
  insert_key(table, key, value);
  return {};
}

void TomlDocument::remove_key(const std::vector<std::string>& table, const std::string& key) {
  // Does nothing when the table is missing or is not a table, which leaves members of inline
  // tables alone. Removing the last pair of a section leaves its header, so the table still
  // exists.
  if (!is_table(find_table(table))) return;
  remove_entry(table, key);
}

// The last name is the key and those before it the table. Success does not mean that something was
// removed: a path that does not exist is accepted too.
Status TomlDocument::remove_path(const std::vector<std::string>& path) {
  if (path.empty()) return Error("удаление всего документа — не правка");
  remove_key({path.begin(), path.end() - 1}, path.back());
  return {};
}

// True for any form: a value, a table, an implied table or an array of tables.
bool TomlDocument::contains(const std::vector<std::string>& table, const std::string& name) const {
  return find_in_table(table, name) != Found::kMissing;
}

std::string TomlDocument::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const Item& item = items_[i];
    if (item.kind == Kind::kTrivia) {
      // Text follows, so a last line without its line feed gets one.
      out += item.text + (item.ending.empty() && i + 1 < items_.size() ? "\n" : item.ending);
      continue;
    }
    // Works on a copy, because erasing a character from the item itself would shift its value
    // offsets.
    std::string text = item.text;
    // The line holding the key ends in a bare line feed, like the last one.
    if (auto nl = text.find('\n'); nl != std::string::npos && nl > 0 && text[nl - 1] == '\r') {
      text.erase(nl - 1, 1);
    }
    // Pairs and headers end in a line feed whatever ending they were read with, so even an
    // unedited document can differ from its source in line endings.
    out += text + "\n";
  }
  return out;
}

}  // namespace brelk
