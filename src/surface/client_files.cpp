/*
 * Turns a device record into JSON text and back, keeps it as a private file, and answers the two
 * routes that show and revoke devices. Saving goes from text to a temp file to a rename; loading
 * goes from the directory listing through the extension check and the parser to a sort. Both
 * routes alter the shared list inside change(). Revoking must delete the file as well as the
 * entries, because the next listing rebuilds the list from the files and would bring the device
 * back.
 */
#include "surface/client_files.h"

#include <algorithm>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json_pretty.h"
#include "base/json_read.h"
#include "http/api_error.h"
#include "platform/directory.h"
#include "platform/fs.h"

namespace brelk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoSuchDevice = "нет такого устройства";

// The part after the last "." of the name; a name whose only "." leads it
// has none.
bool has_json_extension(std::string_view name) {
  // "x.json.tmp" yields "tmp" and ".json" has its dot at 0, so both are passed over; the
  // comparison is case-sensitive, so "y.JSON" is too.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

// Ids that could leave the clients directory, or that no file can be named
// by, name no device.
bool names_no_file(std::string_view id) {
  // The explicit length 4 keeps the NUL in the set; a view made from the bare literal would end
  // before it. An id of ".." passes, since it becomes "...json", a plain name inside the
  // directory.
  return id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
}

}  // namespace

fs::path client_file_path(const fs::path& data_dir, std::string_view client_id) {
  return data_dir / "clients" / (std::string(client_id) + ".json");
}

std::string client_file_text(const Client& client) {
  boost::json::object o;
  // The text is written in insertion order, so the order of these assignments is the order in the
  // file.
  o["id"] = client.id;
  o["name"] = client.name;
  o["token_sha256"] = client.token_sha256;
  o["created_at"] = client.created_at;
  if (client.last_seen) {
    o["last_seen"] = *client.last_seen;
  } else {
    o["last_seen"] = nullptr;
  }
  return to_pretty_json_text(o, JsonKeyOrder::kInsertion);
}

Result<Client> parse_client_file(std::string_view text) {
  JsonReader r(text);
  Client c;
  std::set<std::string> seen;
  bool has_created = false;
  if (r.begin_object("struct Client")) {
    std::string key;
    while (r.next_member(key)) {
      // The key is recorded before it is matched, so an unknown member given twice is refused as
      // well.
      if (!seen.insert(key).second) {
        r.fail("duplicate field `" + key + "`");
        break;
      }
      if (key == "id") {
        c.id = r.read_string();
      } else if (key == "name") {
        c.name = r.read_string();
      } else if (key == "token_sha256") {
        c.token_sha256 = r.read_string();
      } else if (key == "created_at") {
        c.created_at = r.read_unsigned(UINT64_MAX, "u64");
        has_created = true;
      } else if (key == "last_seen") {
        json_read(r, c.last_seen);
      } else {
        r.skip_value();
      }
    }
  }
  // Text after the closing brace, such as " x", is an error too. The reads in the loop are not
  // checked one by one; the test below covers them all before c can be returned.
  if (r.ok()) r.finish();
  if (!r.ok()) return r.error().to_error();
  // The first absent name in this order is the one reported: "{}" gives "missing field `id`".
  for (const char* required : {"id", "name", "token_sha256"}) {
    if (!seen.count(required)) return Error(std::string("missing field `") + required + "`");
  }
  if (!has_created) return Error("missing field `created_at`");
  return c;
}

Status write_client_file(const fs::path& data_dir, const Client& client) {
  if (auto st = make_private_directories(data_dir / "clients"); !st) return st;
  const fs::path target = client_file_path(data_dir, client.id);
  fs::path temp = target;
  // The temp file lies beside its target, so the rename stays in one directory and readers of
  // <id>.json do not meet half-written text.
  temp += ".tmp";
  if (auto st = write_file(temp, client_file_text(client), kPrivateFileMode); !st) return st;
  return rename_path(temp, target);
}

std::vector<Client> load_paired_clients(const fs::path& data_dir) {
  std::vector<Client> out;
  const fs::path dir = data_dir / "clients";
  auto names = list_directory(dir);
  if (!names) return out;
  // Each file holds a device's token hash: what an older run left readable
  // is narrowed.
  keep_private(dir);
  for (const std::string& name : *names) {
    if (!has_json_extension(name)) continue;
    keep_private(dir / name);
    auto text = read_text_file(dir / name);
    // A file that cannot be read or parsed costs its own device and does not stop the load.
    if (!text) continue;
    auto client = parse_client_file(*text);
    if (client) out.push_back(std::move(*client));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Client& a, const Client& b) { return a.created_at < b.created_at; });
  return out;
}

HttpResponse list_clients_handler(PairedClients& list, const fs::path& data_dir) {
  // The answer is built from this copy after change() returns, which keeps the JSON work outside
  // the lock.
  std::vector<Client> copy;
  // Read under the lock, so authentication never sees a half-replaced list.
  list.change([&](std::vector<Client>& clients) {
    clients = load_paired_clients(data_dir);
    copy = clients;
  });
  boost::json::array clients;
  for (const Client& c : copy) {
    boost::json::object o;
    // A field added to Client stays out of the answer until it is named here.
    o["created_at"] = c.created_at;
    o["id"] = c.id;
    if (c.last_seen) {
      o["last_seen"] = *c.last_seen;
    } else {
      o["last_seen"] = nullptr;
    }
    o["name"] = c.name;
    clients.push_back(std::move(o));
  }
  boost::json::object body;
  body["clients"] = std::move(clients);
  return HttpResponse::json(200, body);
}

HttpResponse revoke_client_handler(PairedClients& list, const fs::path& data_dir,
                                   const std::string& id) {
  if (names_no_file(id)) return pairing_error(error_code::kNotFound, kNoSuchDevice);
  const fs::path file = client_file_path(data_dir, id);
  if (!path_is_file(file)) {
    return pairing_error(error_code::kNotFound, kNoSuchDevice);
  }
  // A failed delete returns before the list is touched, so the device stays both on disk and in
  // memory.
  if (auto st = remove_file(file); !st) {
    return storage_failure(st.error()).response();
  }
  list.change([&](std::vector<Client>& clients) {
    std::erase_if(clients, [&](const Client& c) { return c.id == id; });
  });
  boost::json::object body;
  body["revoked"] = id;
  return HttpResponse::json(200, body);
}

}  // namespace brelk
