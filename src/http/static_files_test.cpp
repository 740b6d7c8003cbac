#include "http/static_files.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(WebRoot, WhichDirectoryIsServed) {
  TempDir tmp;
  const fs::path env_dir = tmp.path() / "dist";
  const fs::path exe = tmp.path() / "bin" / "brelk";
  write(exe, "");
  write(tmp.path() / "bin" / "web" / "index.html", "exe web");
  write(tmp.path() / "empty" / "app.js", "");
  // A directory takes the name index.html here, so a check for mere existence would wrongly accept
  // "dir-index".
  fs::create_directories(tmp.path() / "dir-index" / "index.html");

  auto served = [&](std::optional<std::string> env) -> std::string {
    auto root = WebRoot::resolve(env, exe);
    return root ? root->directory().filename().string() : "<none>";
  };
  write(env_dir / "index.html", "dist");
  EXPECT_EQ(served(env_dir.string()), "dist");
  EXPECT_EQ(served(std::nullopt), "web");
  EXPECT_EQ(served(" \t"), "web");
  EXPECT_EQ(served(""), "web");
  // A BRELK_WEB_DIR without index.html does not fall back.
  EXPECT_EQ(served((tmp.path() / "empty").string()), "<none>");
  EXPECT_EQ(served((tmp.path() / "dir-index").string()), "<none>");
  EXPECT_EQ(served((tmp.path() / "missing").string()), "<none>");
  // The byte 0xff never occurs in UTF-8, so the variable is passed over and the executable's
  // directory is used.
  EXPECT_EQ(served(std::string("\xff\xfe")), "web");
  EXPECT_FALSE(WebRoot::resolve(std::nullopt, std::nullopt));
  // A bare file name has no parent path, which leaves no candidate.
  EXPECT_FALSE(WebRoot::resolve(std::nullopt, fs::path("brelk")));
}

}  // namespace
}  // namespace brelk
