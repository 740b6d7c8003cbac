// Paired devices on disk: one small JSON file per device in
// <data dir>/clients, the record of truth that the in-memory list is built
// from at start and rebuilt from on every listing; and the two routes that
// show and revoke devices.
#ifndef BRELK_SURFACE_CLIENT_FILES_H_
#define BRELK_SURFACE_CLIENT_FILES_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http_message.h"
#include "http/paired_clients.h"

namespace brelk {

// <data_dir>/clients/<client_id>.json, the id taken as text.
std::filesystem::path client_file_path(const std::filesystem::path& data_dir,
                                       std::string_view client_id);

// The file's bytes: two-space indented, members id, name, token_sha256,
// created_at, last_seen, no newline after the closing brace.
std::string client_file_text(const Client& client);

// Strict: the three texts must be strings, created_at (and last_seen unless
// absent or null) integers in u64; a member given twice is refused; other
// members are ignored.
Result<Client> parse_client_file(std::string_view text);

// Writes <id>.json.tmp and renames it over <id>.json, creating the clients
// directory first. A failed rename leaves the temp file, which loading ignores.
Status write_client_file(const std::filesystem::path& data_dir, const Client& client);

// Every readable, valid "*.json" of the clients directory, stably sorted by
// created_at; what cannot be read is left out, a missing directory gives none.
std::vector<Client> load_paired_clients(const std::filesystem::path& data_dir);

// GET /v1/clients: reloads the list from disk, then answers it without digests.
HttpResponse list_clients_handler(PairedClients& list, const std::filesystem::path& data_dir);

// DELETE /v1/clients/{id}: removes the device's file and its list entries;
// the streams its token holds end with them.
HttpResponse revoke_client_handler(PairedClients& list, const std::filesystem::path& data_dir,
                                   const std::string& id);

}  // namespace brelk

#endif  // BRELK_SURFACE_CLIENT_FILES_H_
