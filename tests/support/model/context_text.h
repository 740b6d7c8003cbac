// The context document's texts as the tests compare them: the whole file form
// in one string, written here on its own so the core's writer is checked
// against it, and the name of a log prefix.
#ifndef BRELK_TESTS_SUPPORT_MODEL_CONTEXT_TEXT_H_
#define BRELK_TESTS_SUPPORT_MODEL_CONTEXT_TEXT_H_

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>

#include <fmt/format.h>

#include "base/json_pretty.h"
#include "base/json_write.h"
#include "model/context.h"
#include "model/context_document.h"

namespace brelk::testing {

// The file form of the working-context document in one string: indented,
// the document's and the blocks' keys in declaration order, the messages'
// keys sorted, no line break at the end.
inline std::string serialize_context_document(const Document& document) {
  std::string text = "{\n  \"revision\": ";
  append_json_string(text, document.revision);
  text += ",\n  \"blocks\": ";
  if (document.blocks.empty()) {
    text += "[]";
  } else {
    text += "[\n";
    for (std::size_t i = 0; i < document.blocks.size(); ++i) {
      if (i > 0) text += ",\n";
      text += "    {\n      \"id\": ";
      append_json_string(text, document.blocks[i].id);
      text += ",\n      \"messages\": ";
      append_pretty_json_text(text, document.blocks[i].messages, JsonKeyOrder::kSorted, 3);
      text += "\n    }";
    }
    text += "\n  ]";
  }
  return text + "\n}";
}

// "{n}:{digest}": the name of the log prefix of `n` records.
inline std::string revision_string(std::span<const Rec> records, std::size_t n) {
  n = std::min(n, records.size());
  return fmt::format("{}:{}", n, records_digest(records, n));
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_MODEL_CONTEXT_TEXT_H_
