/*
 * Turns a message text and its attachments into the JSON content of a chat message and keeps
 * encoded images in a bounded cache. Each part becomes a text notice, and an image that can be
 * read also becomes a data URL, looked up in the cache before the disk. One mutex guards the cache
 * entries.
 */
#include "model/attachment_content.h"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/base64.h"
#include "platform/fs.h"

namespace brelk {

namespace {

constexpr std::string_view kSwitchedOff = "[вложение не отправлено: attachments выключены — {} {} Б]";
constexpr std::string_view kNotAnImage = "[вложение {}: {} ({}), {} Б]";
constexpr std::string_view kImage = "[изображение: {} ({}), {} Б]";
constexpr std::string_view kUnavailable = "[вложение недоступно: {}]";
constexpr std::string_view kDataUrl = "data:{};base64,{}";

boost::json::object text_part(std::string_view text) {
  return boost::json::object{{"type", "text"}, {"text", text}};
}

boost::json::object image_part(std::string_view url) {
  return boost::json::object{{"type", "image_url"}, {"image_url", boost::json::object{{"url", url}}}};
}

// Only a successful read is cached, so an image whose file appears later is picked up by the next
// call. A hit is returned without comparing the mime type.
std::optional<std::string> image_data_url(const Part& part, AttachmentImageCache* cache) {
  if (cache) {
    if (auto hit = cache->find(part.path)) return hit;
  }
  auto bytes = read_file(part.path);
  if (!bytes) return std::nullopt;
  std::string url = fmt::format(fmt::runtime(kDataUrl), part.mime, base64_encode(*bytes));
  if (cache) cache->insert(part.path, url);
  return url;
}

}  // namespace

std::optional<std::string> AttachmentImageCache::find(std::string_view path) const {
  std::lock_guard lock(mutex_);
  for (const auto& [p, url] : entries_) {
    if (p == path) return url;
  }
  return std::nullopt;
}

// Room is made before the append, so the size never passes 16: with 16 entries the front one goes
// and the new one takes the last place. A path already present is not replaced, and find keeps
// returning the older entry.
void AttachmentImageCache::insert(std::string path, std::string data_url) {
  std::lock_guard lock(mutex_);
  while (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.emplace_back(std::move(path), std::move(data_url));
}

boost::json::value attachment_parts(std::string_view text, const std::vector<Part>& parts,
                                    bool attachments_enabled, AttachmentImageCache* cache) {
  if (parts.empty()) return boost::json::string(text);
  boost::json::array content;
  content.push_back(text_part(text));
  for (const Part& part : parts) {
    // The switch is tested before the kind, so no file is read while it is off.
    if (!attachments_enabled) {
      content.push_back(text_part(fmt::format(fmt::runtime(kSwitchedOff), part.mime, part.bytes)));
    } else if (part.kind != "image") {
      content.push_back(text_part(
          fmt::format(fmt::runtime(kNotAnImage), part.kind, part.path, part.mime, part.bytes)));
    } else if (auto url = image_data_url(part, cache)) {
      content.push_back(text_part(fmt::format(fmt::runtime(kImage), part.path, part.mime, part.bytes)));
      content.push_back(image_part(*url));
    } else {
      content.push_back(text_part(fmt::format(fmt::runtime(kUnavailable), part.path)));
    }
  }
  return content;
}

}  // namespace brelk
