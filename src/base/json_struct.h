// Records and tagged unions over the JSON writer and reader. A record is a
// plain struct that lists its fields once, in declaration order, for both
// directions:
//
//   struct Done {
//     std::uint64_t ts = 0;
//     std::string status;
//     template <class S, class F> static void fields(S& s, F&& f) {
//       f("ts", s.ts, FieldRule::kRequired);
//       f("status", s.status, FieldRule::kRequired);
//     }
//   };
//
// Written, a record is an object with its fields in that order. Read, it is
// an object whose members may come in any order (unknown ones are skipped, a
// field named twice fails, a missing one takes its default or fails), or an
// array of the field values by position.
#ifndef BRELK_BASE_JSON_STRUCT_H_
#define BRELK_BASE_JSON_STRUCT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/quoted_value.h"

namespace brelk {

enum class FieldRule {
  kRequired,        // missing: the read fails naming the field
  kDefault,         // missing: the field keeps the value it was built with
  kDefaultByName,   // missing member: default; missing array element: fails
  kOmitWhenAbsent,  // an optional that is left out when absent; missing: absent
};

template <class T>
void write_fields(JsonWriter& w, const T& rec) {
  T::fields(rec, [&w](std::string_view name, const auto& field, FieldRule rule) {
    if constexpr (requires { field.has_value(); }) {
      if (rule == FieldRule::kOmitWhenAbsent && !field.has_value()) return;
    }
    w.key(name);
    json_write(w, field);
  });
}

template <class T>
void write_record(JsonWriter& w, const T& rec) {
  w.begin_object();
  write_fields(w, rec);
  w.end_object();
}

// Reads the fields of one record. `rec` must be freshly built: fields that
// no member names keep the values they have.
template <class T>
class FieldReader {
 public:
  explicit FieldReader(T& rec) : rec_(rec) {}

  // Reads the member's value into the field of that name. Returns false,
  // with the value not consumed, when no field bears the name.
  bool read_member(JsonReader& r, std::string_view key) {
    bool matched = false;
    std::size_t i = 0;
    T::fields(rec_, [&](std::string_view name, auto& field, FieldRule) {
      if (!matched && name == key) {
        matched = true;
        if (seen_ & bit(i)) {
          r.fail(fmt::format("duplicate field `{}`", name));
        } else {
          seen_ |= bit(i);
          json_read(r, field);
        }
      }
      ++i;
    });
    return matched;
  }

  // After the object's last member: fails for the first required field, in
  // declaration order, that no member named.
  void finish(JsonReader& r) {
    std::size_t i = 0;
    T::fields(rec_, [&](std::string_view name, auto&, FieldRule rule) {
      if (r.ok() && !(seen_ & bit(i)) && rule == FieldRule::kRequired) {
        r.fail(fmt::format("missing field `{}`", name));
      }
      ++i;
    });
  }

  // Reads the fields by position from an array whose opening bracket (and
  // tag element, for a union) has been read. `shape` names the record in
  // length errors ("struct Call").
  void read_elements(JsonReader& r, std::string_view shape) {
    std::size_t count = 0;
    T::fields(rec_, [&](std::string_view, auto&, FieldRule) { ++count; });
    std::size_t i = 0;
    bool ended = false;
    T::fields(rec_, [&](std::string_view, auto& field, FieldRule rule) {
      if (!r.ok()) return;
      if (!ended && r.next_element()) {
        json_read(r, field);
      } else if (r.ok()) {
        ended = true;
        if (rule == FieldRule::kRequired || rule == FieldRule::kDefaultByName) {
          r.fail(fmt::format("invalid length {}, expected {} with {} elements", i, shape, count));
        }
      }
      ++i;
    });
    if (ended || !r.ok()) return;
    std::size_t total = count;
    while (r.next_element()) {
      r.skip_value();
      ++total;
    }
    if (r.ok() && total > count) {
      r.fail(fmt::format("invalid length {}, expected {} elements in sequence", total, count));
    }
  }

 private:
  static std::uint64_t bit(std::size_t i) { return std::uint64_t{1} << i; }

  T& rec_;
  std::uint64_t seen_ = 0;  // records have at most 64 fields
};

// Reads one record from an object or an array; `shape` names it in type
// and length errors ("struct Part").
template <class T>
void read_record(JsonReader& r, T& rec, std::string_view shape) {
  auto type = r.peek();
  if (!type) return;
  FieldReader<T> fields(rec);
  if (*type == JsonType::kArray) {
    r.begin_array(shape);
    fields.read_elements(r, shape);
    return;
  }
  if (!r.begin_object(shape)) return;
  std::string key;
  while (r.next_member(key)) {
    if (!fields.read_member(r, key)) r.skip_value();
  }
  if (r.ok()) fields.finish(r);
}

// How a union of records is tagged: an object with the member `tag` naming
// the variant anywhere among the variant's own fields, or an array whose
// first element is the variant name and whose further elements are the
// variant's fields by position.
struct TaggedShape {
  std::string_view tag;                              // "kind"
  std::string_view shape;                            // "internally tagged enum Rec"
  std::span<const std::string_view> names;           // in the variant's order
  std::span<const std::string_view> variant_shapes;  // "struct variant Rec::Meta"
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// An enum whose values are written as `names`, in the enum's order.
template <class E>
std::optional<E> enum_named(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

namespace json_struct_detail {

// The index in `names` of the string read next, or nullopt after a failure.
inline std::optional<std::size_t> read_name_index(JsonReader& r,
                                                  std::span<const std::string_view> names) {
  std::string name = r.read_string();
  if (!r.ok()) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  r.fail(fmt::format("unknown variant {}, expected {}", quoted_value(name, Quote::kBackticks),
                     expected_names(names)));
  return std::nullopt;
}

// The index of the variant named next, or nullopt after a failure.
inline std::optional<std::size_t> read_variant_name(JsonReader& r, const TaggedShape& shape) {
  auto type = r.peek();
  if (!type) return std::nullopt;
  if (*type != JsonType::kString) {
    r.fail_invalid_type("variant identifier");
    return std::nullopt;
  }
  return read_name_index(r, shape.names);
}

template <class V, std::size_t... I>
void emplace_index(V& v, std::size_t index, std::index_sequence<I...>) {
  ((index == I ? (void)v.template emplace<I>() : void()), ...);
}

}  // namespace json_struct_detail

template <class E>
void read_enum_name(JsonReader& r, E& value, std::span<const std::string_view> names) {
  if (auto index = json_struct_detail::read_name_index(r, names)) value = static_cast<E>(*index);
}

template <class... Ts>
void write_tagged(JsonWriter& w, const std::variant<Ts...>& v, const TaggedShape& shape) {
  w.begin_object();
  w.key(shape.tag);
  w.string(shape.names[v.index()]);
  std::visit([&w](const auto& rec) { write_fields(w, rec); }, v);
  w.end_object();
}

template <class... Ts>
void read_tagged(JsonReader& r, std::variant<Ts...>& out, const TaggedShape& shape) {
  using json_struct_detail::emplace_index;
  using json_struct_detail::read_variant_name;
  auto type = r.peek();
  if (!type) return;
  if (*type == JsonType::kArray) {
    r.begin_array(shape.shape);
    if (!r.next_element()) {
      if (r.ok()) r.fail(fmt::format("invalid length 0, expected {}", shape.shape));
      return;
    }
    auto index = read_variant_name(r, shape);
    if (!index) return;
    emplace_index(out, *index, std::index_sequence_for<Ts...>{});
    std::visit([&](auto& rec) { FieldReader(rec).read_elements(r, shape.variant_shapes[*index]); }, out);
    return;
  }
  if (*type != JsonType::kObject) {
    r.fail_invalid_type(shape.shape);
    return;
  }
  r.begin_object(shape.shape);
  // Members before the tag are checked now and read once the tag says how.
  std::vector<std::pair<std::string, JsonReader::Mark>> before_tag;
  std::string key;
  while (r.next_member(key)) {
    if (key != shape.tag) {
      before_tag.emplace_back(key, r.mark());
      r.skip_value();
      continue;
    }
    auto index = read_variant_name(r, shape);
    if (!index) return;
    emplace_index(out, *index, std::index_sequence_for<Ts...>{});
    std::visit(
        [&](auto& rec) {
          FieldReader fields(rec);
          JsonReader::Mark after_tag = r.mark();
          for (const auto& [name, at] : before_tag) {
            r.rewind(at);
            if (!fields.read_member(r, name)) r.skip_value();
            if (!r.ok()) return;
          }
          r.rewind(after_tag);
          while (r.next_member(key)) {
            if (key == shape.tag) {
              r.fail(fmt::format("duplicate field `{}`", shape.tag));
              return;
            }
            if (!fields.read_member(r, key)) r.skip_value();
          }
          if (r.ok()) fields.finish(r);
        },
        out);
    return;
  }
  if (r.ok()) r.fail(fmt::format("missing field `{}`", shape.tag));
}

}  // namespace brelk

#endif  // BRELK_BASE_JSON_STRUCT_H_
