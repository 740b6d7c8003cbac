/*
 * Hashes a path to one slot, whose value is an index into the file table, then unpacks that file's
 * slice of the packed data in a single call. Nothing is cached, so each unpack decompresses anew.
 */
#include "packaged_assets.h"

#include <brotli/decode.h>

#include "base/content_type.h"
#include "packaged_assets_table.h"

namespace brelk {

const PackagedFile* find_packaged_file(std::string_view path) {
  if (packed::kFileCount == 0) return nullptr;
  std::int32_t index = packed::kSlots[packaged_path_slot(path, packed::kSeed, packed::kSlotCount)];
  if (index < 0) return nullptr;
  const PackagedFile& file = packed::kFiles[index];
  // A path that was never packed can still hash to a filled slot, so the stored path has to match
  // exactly.
  return file.path == path ? &file : nullptr;
}

std::optional<std::string> unpack_file(const PackagedFile& file) {
  std::string out(file.plain_size, '\0');
  std::size_t produced = out.size();
  auto rc = BrotliDecoderDecompress(file.size,
                                    reinterpret_cast<const std::uint8_t*>(packed::kData + file.offset),
                                    &produced, reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || produced != file.plain_size) return std::nullopt;
  return out;
}

std::string_view packaged_content_type(std::string_view path) {
  auto slash = path.rfind('/');
  return content_type_for(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace brelk
