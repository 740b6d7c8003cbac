/*
 * Maps request paths to files under one directory and builds the HTTP replies. WebRoot::resolve
 * picks the directory and keeps it in canonical form; serve then decodes the path into segments
 * and reads through read_confined_entry, always relative to that directory. A refused or missing
 * path ends at the root index.html, while a read error on the requested path itself is answered
 * with 500.
 */
#include "http/static_files.h"

#include <cstring>
#include <utility>

#include "base/content_type.h"
#include "base/unicode.h"
#include "platform/confined_file.h"
#include "platform/fs.h"

namespace brelk {

namespace {

// The decoded path as directory-relative segments; nullopt for a path that
// names nothing inside the directory ("..", NUL, a backslash).
std::optional<std::filesystem::path> relative_path(std::string_view raw_path) {
  // Decoding comes before splitting, so encoded separators and dots are judged like plain ones:
  // "%2e%2e%2fx" becomes "../x" and is refused.
  const std::string decoded = percent_decode(raw_path);
  std::filesystem::path out;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // The last segment needs its own branch: npos + 1 wraps to 0, so substr would return the same
    // text and the loop would never end.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Dropping empty segments also removes the leading slash: "/a//./b" becomes "a/b", and "/"
    // becomes an empty path.
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find('\0') != std::string_view::npos ||
        seg.find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
    out /= std::string(seg);
  }
  return out;
}

HttpResponse file_response(std::string content, std::string_view name, bool head) {
  HttpResponse r;
  r.status = 200;
  r.headers.push_back({"content-type", std::string(content_type_for(name))});
  if (head) {
    // A HEAD reply carries no body, so the size GET would send has to be stated here.
    r.headers.push_back({"content-length", std::to_string(content.size())});
  } else {
    r.body = std::move(content);
  }
  return r;
}

}  // namespace

std::optional<WebRoot> WebRoot::resolve(const std::optional<std::string>& web_dir_env,
                                        const std::optional<std::filesystem::path>& exe_path) {
  std::optional<std::filesystem::path> candidate;
  if (web_dir_env && is_valid_utf8(*web_dir_env) && !trim(*web_dir_env).empty()) {
    candidate = std::filesystem::path(*web_dir_env);
  } else if (exe_path && exe_path->has_parent_path()) {
    candidate = exe_path->parent_path() / "web";
  }
  if (!candidate || !path_is_file(*candidate / "index.html")) return std::nullopt;
  auto canonical = canonical_path(*candidate);
  if (!canonical) return std::nullopt;
  return WebRoot(std::move(*canonical));
}

HttpResponse WebRoot::serve(const HttpRequest& request) const {
  const bool head = request.method == "HEAD";
  if (request.method != "GET" && !head) {
    HttpResponse r = HttpResponse::empty(405);
    r.set_header("allow", "GET, HEAD, OPTIONS");
    return r;
  }
  // Reads the root page on each call, so an index.html removed after resolve gives 404.
  auto index = [&]() -> HttpResponse {
    auto entry = read_confined_entry(dir_, "index.html");
    if (!entry || entry->kind != ConfinedEntry::Kind::kFile) return HttpResponse::empty(404);
    return file_response(std::move(entry->content), "index.html", head);
  };
  auto relative = relative_path(request.path());
  if (!relative) return index();
  auto entry = read_confined_entry(dir_, *relative);
  if (!entry) return HttpResponse::text(500, entry.error().message());
  switch (entry->kind) {
    case ConfinedEntry::Kind::kFile:
      return file_response(std::move(entry->content), relative->string(), head);
    case ConfinedEntry::Kind::kDirectory: {
      // Unlike the first read, an error here is not reported; it leads to the root page.
      auto inner = read_confined_entry(dir_, *relative / "index.html");
      if (inner && inner->kind == ConfinedEntry::Kind::kFile) {
        return file_response(std::move(inner->content), "index.html", head);
      }
      return index();
    }
    case ConfinedEntry::Kind::kMissing:
      break;
  }
  return index();
}

}  // namespace brelk
