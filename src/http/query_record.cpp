/*
 * Turns a request's decoded query into a QueryRecord. read_query keeps the declared keys and stops
 * at the first thing that does not fit, leaving a 400 in `refusal`. Look at `refusal` before
 * `values`, which may be partly filled by then.
 */
#include "http/query_record.h"

#include <charconv>

namespace brelk {

const std::string* QueryRecord::get(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

HttpResponse query_refusal(std::string_view what) {
  return HttpResponse::text(400, "Failed to deserialize query string: " + std::string(what));
}

QueryRecord read_query(const HttpRequest& request, std::initializer_list<QueryKey> keys) {
  QueryRecord out;
  auto pairs = decoded_query(request);
  if (!pairs) {
    out.refusal = query_refusal("invalid encoding");
    return out;
  }
  for (auto& [name, value] : *pairs) {
    bool declared = false;
    for (const QueryKey& key : keys) declared = declared || key.name == name;
    if (!declared) continue;
    // Undeclared names were skipped above, so "other=1&other=2" is no duplicate.
    if (out.values.contains(name)) {
      out.refusal = query_refusal("duplicate field `" + name + "`");
      return out;
    }
    out.values.emplace(std::move(name), std::move(value));
  }
  for (const QueryKey& key : keys) {
    if (key.required && !out.values.contains(key.name)) {
      out.refusal = query_refusal("missing field `" + std::string(key.name) + "`");
      return out;
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_query_unsigned(std::string_view text) {
  // Only one sign is dropped. from_chars accepts none for an unsigned type, so "++1" and "-1" fail
  // there, while "1 " fails the check of `end`.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace brelk
