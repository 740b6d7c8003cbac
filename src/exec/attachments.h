// Attachment collection: after a tool process ends, the files it left in its
// attachment directory become attachment parts of its result, and files that
// are refused leave a one-line note for the model. Only reads the directory.
#ifndef BRELK_EXEC_ATTACHMENTS_H_
#define BRELK_EXEC_ATTACHMENTS_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "log/attach.h"

namespace brelk {

struct CollectedAttachments {
  std::vector<Part> parts;         // in file-name order
  std::vector<std::string> notes;  // refusals, in file-name order
};

// Regular files directly in `dir` (links followed) with a known extension;
// larger than `max_attachment_bytes` or images that are not recognised are
// refused with a note. A missing or unreadable directory gives nothing.
// Never fails; only image files are read, and only after the size check.
CollectedAttachments collect_attachments(const std::filesystem::path& dir,
                                         std::uint64_t max_attachment_bytes);

}  // namespace brelk

#endif  // BRELK_EXEC_ATTACHMENTS_H_
