/*
 * Saves raw output under a name made from its length and bytes, either from one string or from two
 * streams that may lie in files. The name has to be known before anything is written, because an
 * existing file of that name ends the work early; a stream in a file is therefore read once for
 * the hash and, if it must be copied, once more. New content reaches its final name by replacement
 * or rename. A failure at any step becomes nullopt.
 */
#include "exec/spill.h"

#include <fmt/format.h>

#include "base/siphash.h"
#include "platform/append_file.h"
#include "platform/file_reader.h"
#include "platform/fs.h"

namespace brelk {

namespace {

// Pads with zeros to 16 digits, so a hash of 0xabc gives "0000000000000abc.txt".
std::string name_for_hash(std::uint64_t hash) { return fmt::format("{:016x}.txt", hash); }

// Reads 64 KiB at a time until a read returns 0. The buffer is reused, so a chunk is valid only
// during its callback; an empty file gives no callback at all.
template <class F>
Status for_each_chunk(const std::filesystem::path& path, F&& on_chunk) {
  auto reader = FileReader::open(path);
  if (!reader) return reader.take_error();
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto n = reader->read(buf.data(), buf.size());
    if (!n) return n.take_error();
    if (*n == 0) return {};
    on_chunk(std::string_view(buf.data(), *n));
  }
}

Status feed(SipHash13& hash, const RawStream& stream) {
  if (!stream.file) {
    hash.update(stream.held);
    return {};
  }
  return for_each_chunk(*stream.file, [&](std::string_view chunk) { hash.update(chunk); });
}

Status append_stream(AppendFile& to, const RawStream& stream) {
  if (!stream.file) return to.append(stream.held);
  Status written;
  auto read = for_each_chunk(*stream.file, [&](std::string_view chunk) {
    // The callback cannot stop the reading, so after the first failed append the remaining chunks
    // are skipped and that error is kept.
    if (written) written = to.append(chunk);
  });
  if (!read) return read;
  return written;
}

}  // namespace

std::string spill_file_name(std::string_view raw) {
  SipHash13 hash;
  // The length goes in before the bytes, in the same order as in spill_streams; otherwise equal
  // output would get two names.
  hash.update_u64_le(raw.size());
  hash.update(raw);
  return name_for_hash(hash.finish());
}

std::optional<std::filesystem::path> spill_full_output(std::string_view raw,
                                                       const std::filesystem::path& dir) {
  if (!make_private_directories(dir)) return std::nullopt;
  auto target = dir / spill_file_name(raw);
  if (path_exists(target)) return target;
  if (!replace_secret_file_atomically(target, unique_temp_path(target), std::string(raw))) {
    return std::nullopt;
  }
  return target;
}

std::optional<std::filesystem::path> spill_streams(const RawStream& out, const RawStream& err,
                                                   const std::filesystem::path& dir) {
  if (!make_private_directories(dir)) return std::nullopt;
  bool with_err = err.size > 0;
  // Must equal the number of bytes hashed below, so each stream's size has to be exact: 3 bytes of
  // stdout and 8 of stderr give 3 + 10 + 8 = 21.
  std::uint64_t total = out.size + (with_err ? kStderrSeparator.size() + err.size : 0);

  SipHash13 hash;
  hash.update_u64_le(total);
  if (!feed(hash, out)) return std::nullopt;
  if (with_err) {
    hash.update(kStderrSeparator);
    if (!feed(hash, err)) return std::nullopt;
  }
  auto target = dir / name_for_hash(hash.finish());
  if (path_exists(target)) return target;

  // Reuse the standard-output file when it already lies in the directory;
  // that saves copying the bulk of a huge output.
  std::filesystem::path temp;
  std::optional<AppendFile> file;
  // Paths are compared as written, without looking at the disk; another spelling of the same
  // directory leads to the copying branch.
  if (out.file && out.file->parent_path() == dir) {
    temp = *out.file;
    auto opened = AppendFile::open(temp);
    if (!opened) return std::nullopt;
    file.emplace(std::move(*opened));
  } else {
    temp = unique_temp_path(target);
    auto created = AppendFile::create_new(temp);
    if (!created) return std::nullopt;
    file.emplace(std::move(*created));
    if (!append_stream(*file, out)) {
      file.reset();
      (void)remove_file(temp);
      return std::nullopt;
    }
  }
  Status written;
  if (with_err) {
    written = file->append(kStderrSeparator);
    if (written) written = append_stream(*file, err);
  }
  // Data is synced before the rename, so the final name is not given to content still waiting to
  // be written.
  if (written) written = file->sync_data();
  file.reset();
  if (written) written = rename_path(temp, target);
  // The temp file may be the caller's own stdout file, which is then removed as well.
  if (!written) {
    file.reset();
    (void)remove_file(temp);
    return std::nullopt;
  }
  return target;
}

}  // namespace brelk
