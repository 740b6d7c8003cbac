/*
 * Exercises the device files and their two routes against a real temporary directory, one per
 * test. Files are either written through write_client_file or placed by hand with put(), which
 * allows contents and names the writer would not produce. The route tests fill the in-memory list
 * separately from the disk, so that a difference between the two shows which one a handler worked
 * from. Answers are compared as whole strings, so an extra member or a changed order fails as
 * well.
 */
#include "surface/client_files.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

// Members come in another order than the writer's and without spaces, so parsing is shown not to
// depend on layout. `extra` goes in before the closing brace and must bring its own leading comma.
std::string file_for(std::string_view id, std::uint64_t created, std::string_view extra = "") {
  return "{\"name\":\"n\",\"id\":\"" + std::string(id) + "\",\"token_sha256\":\"" +
         std::string(64, 'a') + "\",\"created_at\":" + std::to_string(created) + std::string(extra) +
         "}";
}

class ClientFiles : public ::testing::Test {
 protected:
  fs::path clients() { return dir_.path() / "clients"; }
  // ASSERT_TRUE returns from put() alone, so a test whose file could not be written still runs on
  // to its own checks.
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(make_directories(clients()));
    ASSERT_TRUE(write_file(clients() / name, text));
  }
  TempDir dir_;
  PairedClients list_;
};

TEST_F(ClientFiles, WrittenFileRoundTripsAndLeavesNoTemp) {
  // The quotes in the name must be escaped on writing and restored on loading; the Cyrillic
  // letters stay as they are.
  Client c{"id-1", "Кухня \"ПК\"", std::string(64, 'b'), 5, 6};
  ASSERT_TRUE(write_client_file(dir_.path(), c));
  EXPECT_FALSE(fs::exists(clients() / "id-1.json.tmp"));
  auto text = read_file(client_file_path(dir_.path(), "id-1"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"id\": \"id-1\",\n  \"name\": \"Кухня \\\"ПК\\\"\",\n  \"token_sha256\": \"" +
                       std::string(64, 'b') + "\",\n  \"created_at\": 5,\n  \"last_seen\": 6\n}");
  auto back = load_paired_clients(dir_.path());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].name, c.name);
  EXPECT_EQ(back[0].last_seen, 6u);
}

TEST_F(ClientFiles, DecodingIsStrict) {
  // The largest created_at accepted is 18446744073709551615, which is 2^64 - 1; one more is
  // refused, like -1, 1.5 and the text "1".
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {file_for("a", 1), true},
      {file_for("a", 1, ",\"last_seen\":null,\"other\":[1]"), true},
      {file_for("a", 18446744073709551615u), true},
      {"{\"id\":\"a\",\"id\":\"b\",\"name\":\"n\",\"token_sha256\":\"x\",\"created_at\":1}", false},
      {"{\"id\":\"a\",\"name\":\"n\",\"token_sha256\":\"x\",\"created_at\":\"1\"}", false},
      {"{\"id\":\"a\",\"name\":\"n\",\"token_sha256\":\"x\",\"created_at\":-1}", false},
      {"{\"id\":\"a\",\"name\":\"n\",\"token_sha256\":\"x\",\"created_at\":1.5}", false},
      {"{\"id\":\"a\",\"name\":\"n\",\"token_sha256\":\"x\",\"created_at\":18446744073709551616}",
       false},
      {"{\"id\":\"a\",\"name\":\"n\",\"token_sha256\":\"x\"}", false},
      {"{\"id\":\"a\",\"name\":\"n\",\"created_at\":1}", false},
      {file_for("a", 1, ",\"last_seen\":\"x\""), false},
      {file_for("a", 1) + " x", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(parse_client_file(c.text)), c.valid) << c.text;
  }
}

TEST_F(ClientFiles, LoadingTakesJsonFilesOnlyAndSortsByCreation) {
  EXPECT_TRUE(load_paired_clients(dir_.path()).empty());
  // Loading must not create the directory it failed to find.
  EXPECT_FALSE(fs::exists(clients()));
  put("c.json", file_for("late", 30));
  put("a.json", file_for("early", 10));
  put("b.json", file_for("middle", 20));
  // The next three would sort first with created_at 1 if their names were let through.
  put("x.json.tmp", file_for("temp", 1));
  put("y.JSON", file_for("upper", 1));
  put(".json", file_for("hidden", 1));
  // One file breaks off inside the object, the other holds a lone 0xE9 byte, which is not UTF-8;
  // neither may keep the good files from loading.
  put("broken.json", "{\"id\":");
  put("latin1.json", "{\"id\":\"\xe9\"}");
  std::vector<std::string> ids;
  for (const Client& c : load_paired_clients(dir_.path())) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "middle", "late"}));
}

TEST_F(ClientFiles, ListingReloadsAndNeverSendsTheDigest) {
  // This entry has no file behind it, so the reload must drop it.
  list_.clients.push_back(Client{"gone", "n", std::string(64, 'f'), 1, 1});
  put("k.json", file_for("kept", 7));
  HttpResponse r = list_clients_handler(list_, dir_.path());
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"clients":[{"created_at":7,"id":"kept","last_seen":null,"name":"n"}]})");
  ASSERT_EQ(list_.clients.size(), 1u);
  EXPECT_EQ(list_.clients[0].id, "kept");
}

TEST_F(ClientFiles, RevokeDeletesTheFileAndItsEntries) {
  put("dev.json", file_for("dev", 1));
  list_.clients.push_back(Client{"dev", "n", "", 1, {}});
  // "other" has no file either: it survives because revoking edits the list in place, where a
  // reload would lose it.
  list_.clients.push_back(Client{"other", "n", "", 1, {}});
  HttpResponse r = revoke_client_handler(list_, dir_.path(), "dev");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"revoked":"dev"})");
  EXPECT_FALSE(fs::exists(clients() / "dev.json"));
  ASSERT_EQ(list_.clients.size(), 1u);
  EXPECT_EQ(list_.clients[0].id, "other");
  // The file is gone by now, so a repeated revoke is answered like an unknown device.
  HttpResponse again = revoke_client_handler(list_, dir_.path(), "dev");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, R"({"error":{"code":"not_found","message":"нет такого устройства"}})");
}

TEST_F(ClientFiles, IdsThatCouldLeaveTheDirectoryDeleteNothing) {
  // A file one level up that a path-walking id would reach.
  ASSERT_TRUE(write_file(dir_.path() / "victim.json", "keep"));
  put("a:b.json", file_for("a:b", 1));
  put("sub\\x.json", file_for("x", 1));
  ASSERT_TRUE(make_directories(clients() / "dir.json"));
  // The first four hold a slash, a colon, a backslash and a NUL, which the length 5 keeps in the
  // string. "dir" leads to a directory rather than a file, and the empty id to ".json", which does
  // not exist here.
  for (std::string id : {std::string("../victim"), std::string("a:b"), std::string("sub\\x"),
                         std::string("dev\0x", 5), std::string("dir"), std::string("")}) {
    HttpResponse r = revoke_client_handler(list_, dir_.path(), id);
    EXPECT_EQ(r.status, 404u) << id;
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "victim.json"));
  EXPECT_TRUE(fs::exists(clients() / "a:b.json"));
  EXPECT_TRUE(fs::exists(clients() / "sub\\x.json"));
}

}  // namespace
}  // namespace brelk
