// The context document's texts as the tests compare them: the whole file form
// in one string and the name of a log prefix.
#ifndef BRELK_TESTS_SUPPORT_MODEL_CONTEXT_TEXT_H_
#define BRELK_TESTS_SUPPORT_MODEL_CONTEXT_TEXT_H_

#include <algorithm>
#include <span>
#include <string>

#include <fmt/format.h>

#include "model/context.h"
#include "model/context_document.h"

namespace brelk::testing {

// The file form in one string, as write_context_document_pieces writes it.
inline std::string serialize_context_document(const Document& document) {
  std::string text;
  (void)write_context_document_pieces(document, [&text](std::string_view piece) {
    text += piece;
    return Status();
  });
  return text;
}

// "{n}:{digest}": the name of the log prefix of `n` records.
inline std::string revision_string(std::span<const Rec> records, std::size_t n) {
  n = std::min(n, records.size());
  return fmt::format("{}:{}", n, records_digest(records, n));
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_MODEL_CONTEXT_TEXT_H_
