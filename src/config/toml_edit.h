// A format-preserving TOML editor. The document is kept as the text it was
// read from, cut into items of whole lines (comments and blank lines, table
// headers, key/value pairs); edits touch only the items they name, so
// comments, spacing, key order and value styles elsewhere survive.
//
// parse() expects text that a TOML reader has already accepted: it finds
// structure, it does not validate.
#ifndef BRELK_CONFIG_TOML_EDIT_H_
#define BRELK_CONFIG_TOML_EDIT_H_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace brelk {

// A value built by the program, written in its default TOML form.
struct TomlValue {
  using Array = std::vector<TomlValue>;
  std::variant<std::string, std::int64_t, double, bool, Array> v;

  std::string to_toml() const;
};

// The largest TOML integer is the largest signed 64-bit number.
Result<TomlValue> toml_integer(std::uint64_t n);

// A key or table name written as TOML: bare when it can be, else quoted.
std::string toml_key(const std::string& name);

class TomlDocument {
 public:
  // Cuts `text` (a leading byte-order mark is dropped) into items.
  static Result<TomlDocument> parse(const std::string& text);

  // Sets `key` in the table named by `table` (root first), creating missing
  // tables; fails with "[<name>] — не таблица, правка отменена" when a name
  // on the way holds something other than a table with a header, an implicit
  // one or one made of dotted keys (a value, an inline table, an array).
  Status set(const std::vector<std::string>& table, const std::string& key, const TomlValue& value);

  // Removes `key` of an existing table (as for set) with its own comment lines;
  // a missing table or key is no error.
  void remove_key(const std::vector<std::string>& table, const std::string& key);

  // Removes the entry named by the last name, whatever it holds; a table goes
  // with everything under it.
  Status remove_path(const std::vector<std::string>& path);

  // Whether `table` (root first) holds an entry `name` of any kind; an
  // implicit table counts.
  bool contains(const std::vector<std::string>& table, const std::string& name) const;

  std::string to_string() const;

  enum class Kind { kTrivia, kHeader, kKeyValue };
  struct Item {
    Kind kind = Kind::kTrivia;
    std::string text;    // the item's lines, without the final line ending
    std::string ending;  // "\n", "\r\n" or "" at the end of the file
    // kHeader: the table's path; kKeyValue: the key's dotted parts.
    std::vector<std::string> names;
    bool array_header = false;
    // kKeyValue: the value's byte range inside `text`.
    std::size_t value_begin = 0, value_end = 0;
    // kKeyValue: the path of the table whose section holds the pair.
    std::vector<std::string> section;
  };

 private:
  // kDotted: a table made of dotted keys written in a section above it.
  enum class Found { kMissing, kValue, kStandard, kImplicit, kDotted, kOther };
  static bool is_table(Found f);
  Found find_table(const std::vector<std::string>& path) const;
  Found find_in_table(const std::vector<std::string>& table, const std::string& name) const;
  void remove_entry(const std::vector<std::string>& table, const std::string& name);
  void remove_items_with_comments(std::vector<std::size_t> indexes);
  std::size_t insert_header(const std::vector<std::string>& path);
  void insert_key(const std::vector<std::string>& table, const std::string& key, const TomlValue& value);

  std::vector<Item> items_;
};

}  // namespace brelk

#endif  // BRELK_CONFIG_TOML_EDIT_H_
