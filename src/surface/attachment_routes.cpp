/*
 * Takes uploads into a session's uploads directory and the store, and streams files back out of
 * the session's own two directories. One function checks an upload's query twice: on the head,
 * before the body is read, and again in the handler. The upload keeps the session locked from the
 * search for an earlier upload to the stored row, and takes the new file back when a later step
 * fails. File and database work runs on the blocking pool while the coroutine waits.
 */
#include "surface/attachment_routes.h"

#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "api/routes.h"
#include "async/blocking.h"
#include "base/digest.h"
#include "http/api_error.h"
#include "http/query_record.h"
#include "log/attach.h"
#include "log/session_id.h"
#include "log/session_index.h"
#include "log/session_paths.h"
#include "platform/confined_file.h"
#include "platform/fs.h"
#include "platform/own_directory.h"
#include "platform/random.h"
#include "store/store_write.h"
#include "surface/attachment_names.h"
#include "surface/refusals.h"
#include "surface/route_binding.h"
#include "surface/session_replies.h"

namespace brelk {

namespace {

using boost::asio::awaitable;
namespace fs = std::filesystem;

constexpr std::size_t kMaxFilenameBytes = 255;
constexpr std::size_t kServeChunk = 256 * 1024;

struct UploadQuery {
  std::string command_id;
  std::string filename;
};

HttpResponse too_large() {
  return api_error(error_code::kTooLarge, "attachment exceeds configured size limit").response();
}

// The checks an upload passes on its head alone, before its body is read:
// a query that does not fit the record, then the ids and the file name.
std::optional<HttpResponse> check_upload(const RouteRequest& r, UploadQuery* out = nullptr) {
  // The dereferences below rely on both names being present once the query has passed without a
  // refusal.
  QueryRecord query = read_query(r.http, {{"command_id", true}, {"filename", true}});
  if (query.refusal) return std::move(query.refusal);
  const std::string& command_id = *query.get("command_id");
  const std::string& filename = *query.get("filename");
  // The command id must have the form of a session id. The name's length counts bytes, not
  // letters: 127 two-byte Cyrillic letters make 254 bytes and pass, 128 make 256 and are refused.
  // With both slashes refused, the name cannot carry a directory.
  if (!is_valid_session_id(r.param("id")) || !is_valid_session_id(command_id) || filename.empty() ||
      filename.size() > kMaxFilenameBytes || filename.find_first_of("/\\") != std::string::npos) {
    return api_error(error_code::kInvalid, "invalid attachment id or filename").response();
  }
  // The head check passes no output, as it needs only the verdict.
  if (out) *out = {command_id, filename};
  return std::nullopt;
}

HttpResponse attachment_reply(const Attachment& attachment, unsigned status) {
  return HttpResponse::json(status, attachment_reply_json(attachment));
}

// The body limit the HTTP layer applies: the configured ceiling, where "no
// ceiling" is the largest value.
std::size_t upload_body_limit(std::uint64_t max_bytes) {
  // Where size_t has 32 bits, the bare cast would cut a limit of 2^32 + 1 down to 1 byte; here it
  // becomes the largest size instead.
  if (max_bytes >= std::numeric_limits<std::size_t>::max())
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(max_bytes);
}

// Sends the file in chunks read on the blocking pool, so a large file is
// never held whole.
awaitable<void> stream_file(std::shared_ptr<FileReader> reader, BlockingPool* pool,
                            ResponseStream& out) {
  for (;;) {
    // A new buffer each round: the last one went to the stream.
    std::string chunk(kServeChunk, '\0');
    // A read error ends the body where it stands.
    const std::size_t n = co_await run_blocking(pool, [&] {
      auto got = reader->read(chunk.data(), chunk.size());
      return got ? *got : std::size_t{0};
    });
    if (n == 0) co_return;
    // A short read must not send the buffer's zero padding: a 300 KiB file read in full chunks
    // goes out as 256 KiB and then 44 KiB.
    chunk.resize(n);
    // A false result from the stream ends the loop, so no more of the file is read for it.
    if (!co_await out.write(std::move(chunk))) co_return;
  }
}

}  // namespace

awaitable<HttpResponse> upload_attachment(ServerState& state, const RouteRequest& r) {
  UploadQuery query;
  if (auto refusal = check_upload(r, &query)) co_return std::move(*refusal);
  const std::string& body = r.http.body;
  // The route's own body limit is set once, when the route table is built; this one is taken from
  // the configuration at the time of the request. A body of exactly the limit passes.
  if (body.size() > state.config.loaded().max_attachment_bytes) co_return too_large();
  const std::string sha256 = sha256_hex(body);
  const std::string id = r.param("id");

  // An unknown id gets no room: it would be kept for the server's life.
  std::shared_ptr<LiveSession> room = state.sessions.find(id);
  if (!room) co_return refusal::session_not_found().response();
  // Both guards last until the coroutine returns. Without them two uploads with one command id
  // could each find no earlier one in the loop below, and both would be stored.
  auto session_guard = co_await room->operations().lock();
  auto held = co_await room->hold();
  if (!held->record) co_return refusal::session_not_found().response();
  auto& attachments = held->attachments;
  // The map is keyed by attachment id, so the command id is looked for entry by entry. Sending
  // "a.txt" again with the same bytes returns the first attachment with 200 and writes nothing;
  // the same bytes as "b.txt" under that command id are a conflict.
  for (const auto& [attachment_id, earlier] : attachments) {
    if (earlier.command_id != query.command_id) continue;
    if (earlier.filename == query.filename && earlier.sha256 == sha256) {
      co_return attachment_reply(earlier, 200);
    }
    co_return api_error(error_code::kIdempotencyConflict, "command_id reused with different upload")
        .response();
  }

  const MimeType type = attachment_type(query.filename);
  const std::string attachment_id = new_uuid_v4().hyphenated();
  const fs::path dir = session_uploads_dir(state.config.loaded().sessions_dir, id);
  // The fresh UUID keeps two uploads of "photo.png" apart on disk, and only the extension of the
  // client's name reaches the stored one.
  const std::string file_name = attachment_id + stored_extension(query.filename);
  const fs::path file = dir / file_name;
  // The work may capture locals by reference because the coroutine stays suspended, with its frame
  // alive, until the work is done.
  Status written = co_await run_blocking(state.blocking.get(), [&]() -> Status {
    // The sessions directory is ours; the session's own directory in it is
    // only ever a directory of its own, never a link to one elsewhere.
    if (auto made = make_private_directories(state.config.loaded().sessions_dir); !made) return made;
    return write_new_file_in_directory(dir, file_name, body, kPrivateFileMode);
  });
  if (!written) co_return storage_failure(written.error()).response();

  Attachment attachment;
  attachment.attachment_id = attachment_id;
  attachment.command_id = query.command_id;
  // The name is kept as sent, because the repeat check above compares it; the cleaned form is only
  // for display.
  attachment.filename = query.filename;
  attachment.name = attachment_display_name(query.filename);
  attachment.part.kind = std::string(type.kind);
  attachment.part.path = file.string();
  attachment.part.mime = std::string(type.mime);
  attachment.part.bytes = body.size();
  attachment.sha256 = sha256;
  // The kind came from the name alone, so the bytes have to bear it out: a ".png" whose header
  // yields no width or height is refused, and its file, already written, is removed.
  if (type.kind == "image") {
    const ImageSize size = image_dimensions(body, type.mime);
    if (size.width == 0 || size.height == 0) {
      co_await run_blocking(state.blocking.get(), [&] { (void)remove_file(file); });
      co_return api_error(error_code::kInvalidImage, "image extension/header mismatch").response();
    }
    attachment.part.width = size.width;
    attachment.part.height = size.height;
  }
  attachments[attachment_id] = attachment;

  // A session taken in from disk has no row yet; the attachment's row
  // refers to it.
  const Session session_row = *held->record;
  Status stored = co_await run_blocking(state.blocking.get(), [&]() -> Status {
    if (auto st = upsert_session_row(*state.connection, session_row); !st) return st;
    return store_attachment(*state.connection, id, attachment);
  });
  if (!stored) {
    // Without this a retry with the same command id would match the entry and get 200 for an
    // upload that was not stored.
    attachments.erase(attachment_id);
    co_await run_blocking(state.blocking.get(), [&] { (void)remove_file(file); });
    co_return storage_failure(stored.error()).response();
  }
  co_return attachment_reply(attachment, 201);
}

// Resolves the path, compares it with the session's two directories and then opens it, all in one
// job on the pool. The outcome travels back in Opened, either as a refusal or as the file.
awaitable<HttpResponse> get_session_file(ServerState& state, const RouteRequest& r) {
  QueryRecord query = read_query(r.http, {{"path", true}});
  if (query.refusal) co_return std::move(*query.refusal);
  const std::string id = r.param("id");
  const std::string requested = *query.get("path");
  if (!is_valid_session_id(id) || requested.empty()) {
    co_return api_error(error_code::kInvalid, "invalid session id or path").response();
  }
  auto not_found = [] { return api_error(error_code::kNotFound, "file not found").response(); };

  struct Opened {
    std::optional<HttpResponse> refusal;
    FileWithin file;
    fs::path resolved;
  };
  const fs::path sessions_dir(state.config.loaded().sessions_dir);
  Opened opened = co_await run_blocking(state.blocking.get(), [&] {
    Opened out;
    auto resolved = canonical_path(requested);
    if (!resolved) {
      out.refusal = not_found();
      return out;
    }
    // The requested path has its links resolved, so the root needs the same. If /data were a link
    // to /mnt/d, a file under /mnt/d would not match a directory spelled /data.
    auto root = canonical_path(sessions_dir);
    if (!root) {
      out.refusal = api_error(error_code::kStorage, "sessions directory is missing").response();
      return out;
    }
    const std::vector<fs::path> permitted = {session_output_dir(*root, id),
                                             session_uploads_dir(*root, id)};
    bool within = false;
    for (const auto& dir : permitted) within = within || path_within(dir, *resolved);
    if (!within) {
      out.refusal = refusal::file_not_in_session().response();
      return out;
    }
    out.file = open_file_within(*resolved, permitted);
    out.resolved = *resolved;
    return out;
  });
  if (opened.refusal) co_return std::move(*opened.refusal);
  switch (opened.file.outcome) {
    case FileWithin::Outcome::kOpened:
      break;
    case FileWithin::Outcome::kOutside:
      // A link swapped in after the check above.
      co_return refusal::file_not_in_session().response();
    case FileWithin::Outcome::kMissing:
    case FileWithin::Outcome::kNotFile:
      co_return not_found();
  }

  HttpResponse response;
  // The type follows the resolved file and not the requested name: a link "a.txt" to "b.png" is
  // served as image/png.
  response.set_header("Content-Type", served_content_type(opened.resolved.string()));
  response.set_header("Cache-Control", "private, max-age=3600");
  auto reader = std::make_shared<FileReader>(std::move(*opened.file.reader));
  BlockingPool* pool = state.blocking.get();
  // The body is sent after this handler has returned, so the lambda owns the reader and the pool
  // pointer. Passing them as arguments gives the coroutine's frame its own copies.
  response.stream = [reader, pool](ResponseStream& out) { return stream_file(reader, pool, out); };
  co_return response;
}

std::vector<RouteSpec> attachment_routes(const std::shared_ptr<ServerState>& state) {
  RouteOptions upload;
  upload.body_limit = upload_body_limit(state->config.loaded().max_attachment_bytes);
  upload.check_head = [](const RouteRequest& r) { return check_upload(r); };
  // Gives the same answer as the size check in the handler, whichever of them catches the body.
  upload.refuse_oversize = [](const RouteRequest&) { return too_large(); };
  return {
      {"POST", route::kSessionAttachments, with_state(state, upload_attachment), std::move(upload)},
      {"GET", route::kSessionFile, with_state(state, get_session_file)},
  };
}

}  // namespace brelk
