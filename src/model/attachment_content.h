// Attachment content parts: the `content` of one chat message made from a
// text and the attachment parts recorded with it. Images travel as Base64
// data URLs, every other attachment as a short description. Image URLs are
// kept in a small cache so an image that stays in the conversation is not
// read and encoded again for every model call.
#ifndef BRELK_MODEL_ATTACHMENT_CONTENT_H_
#define BRELK_MODEL_ATTACHMENT_CONTENT_H_

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "log/attach.h"

namespace brelk {

// Data URLs of images by exact path text, at most 16, the oldest insertion
// evicted first; entries are never refreshed. Thread-safe: the lock is held
// only for a lookup or an insertion, never while a file is read.
class AttachmentImageCache {
 public:
  static constexpr std::size_t kCapacity = 16;

  std::optional<std::string> find(std::string_view path) const;
  void insert(std::string path, std::string data_url);

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, std::string>> entries_;  // oldest first
};

// The text alone as a JSON string when there are no parts; otherwise an array
// of content parts: the text part, then per part its description and, for a
// readable image, the image part. `attachments_enabled` is the configuration
// switch `attachments`. Images come through `cache`, the one of whatever
// owns the projections (a run, the server); none reads every image afresh.
// Never fails.
boost::json::value attachment_parts(std::string_view text, const std::vector<Part>& parts,
                                    bool attachments_enabled, AttachmentImageCache* cache);

}  // namespace brelk

#endif  // BRELK_MODEL_ATTACHMENT_CONTENT_H_
