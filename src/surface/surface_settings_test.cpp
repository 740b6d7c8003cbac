/*
 * Calls the settings handlers directly, without a router, against a real config.toml in a
 * temporary directory. The tests compare both the response and the text left in the file, because
 * an edit has to keep comments and layout and a refused one has to change nothing. Calling
 * reload() before a read stands for what the read routes do when the file may have changed.
 */
#include "surface/surface_settings.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "config/cfg.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

// The target is a placeholder, since no routing takes place. The content type does matter: without
// it the body is refused with 415.
HttpRequest json_request(std::string method, std::string body) {
  return HttpRequest{std::move(method),
                     "/v1/x",
                     {{"Content-Type", "application/json"}},
                     std::move(body)};
}

// GoogleTest builds a new fixture for each test, so edits made in one do not reach another.
class SettingsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "config.toml";
    // A fatal assertion: without the file there is nothing for the steps below to load.
    ASSERT_TRUE(write_file(file_, kStart));
    auto loaded = load_config(file_);
    ASSERT_TRUE(loaded) << loaded.error().message();
    // This becomes the start-up configuration, which the broken-file test later expects to see
    // again.
    config_.reset(*loaded);
  }
  std::string file_text() { return *read_file(file_); }
  static boost::json::value body(const HttpResponse& r) { return boost::json::parse(r.body); }

  // The comments are there to show up any reformatting. The target of 1000 lies below the budget
  // of 2000, so that lowering the budget alone can break the pair. [memory] leaves out recall and
  // retain, so that their defaults appear in the answers.
  static constexpr const char* kStart =
      "# hand-written\nmodel = \"m1\"  # keep me\nmax_turns = 5\ncontext_target = 1000\n"
      "context_budget = 2000\n\n[memory]\ncmd = \"mem\"\nenabled = true\n";
  TempDir dir_;
  fs::path file_;
  ConfigInForce config_;
};

// Follows the model through a read, an edit with blanks around the slug, and a change made behind
// the server's back.
TEST_F(SettingsRoutes, ModelIsReadFreshAndWrittenTrimmed) {
  HttpResponse get = get_model_handler(*config_.reload());
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.body, R"({"model":"m1"})");

  HttpResponse put = put_model_handler(config_, json_request("PUT", R"({"model":"  m2 \n"})"));
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(body(put).at("model"), "m2");
  EXPECT_EQ(body(put).at("config").as_string(), file_.string());
  // Looks for the new value together with the old spacing and trailing comment, so a rewrite of
  // the whole line would fail.
  EXPECT_NE(file_text().find("model = \"m2\"  # keep me"), std::string::npos) << file_text();
  EXPECT_EQ(get_model_handler(*config_.reload()).body, R"({"model":"m2"})");

  // Edited by hand: seen at once.
  ASSERT_TRUE(write_file(file_, "model = \"by-hand\"\n"));
  // The configuration object is the same one as before, so the new value can only have come from
  // reading the file again.
  EXPECT_EQ(get_model_handler(*config_.reload()).body, R"({"model":"by-hand"})");
}

// Bodies of the wrong shape expect 422, while broken JSON and unacceptable values expect 400.
TEST_F(SettingsRoutes, RefusalsLeaveTheFileByteIdentical) {
  struct Case {
    // The three edit handlers share this signature, so one table can drive them.
    HttpResponse (*handler)(ConfigInForce&, const HttpRequest&);
    std::string body;
    unsigned status;
    std::string error;  // "code: message" or "" for a plain refusal
  } cases[] = {
      {put_model_handler, R"({"model":"  \n"})", 400, "invalid: empty model slug"},
      {put_model_handler, R"({"model":null})", 422, ""},
      {put_model_handler, R"({"model":5})", 422, ""},
      {put_model_handler, R"(["m"])", 422, ""},
      {put_model_handler, R"({"model":)", 400, ""},
      {put_memory_handler, R"({})", 400, "invalid: empty memory patch"},
      {put_memory_handler, R"({"enabled":null})", 400, "invalid: empty memory patch"},
      {put_memory_handler, R"({"enabled":false,"recall":"Always"})", 400,
       "invalid: recall must be always|session|off"},
      {put_memory_handler, R"({"enabled":"no"})", 422, ""},
      {put_config_handler, R"({"max_turns":9,"unknown":1})", 400,
       "invalid: неизвестный ключ настройки: unknown"},
      {put_config_handler, R"({"context_budget":500})", 400,
       "invalid: context_target 1000 больше context_budget 500"},
      {put_config_handler, R"({})", 400, "invalid: пустая правка"},
      {put_config_handler, R"([1])", 400, "invalid: правка должна быть объектом {ключ: значение}"},
  };
  // The cases share one file and run in order. The one with a valid enabled and a bad recall shows
  // that the good key is not written first.
  for (const auto& c : cases) {
    HttpResponse r = c.handler(config_, json_request("PUT", c.body));
    // The body goes into the failure message, since the cases have no names.
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (!c.error.empty()) {
      auto e = body(r).at("error");
      EXPECT_EQ(std::string(e.at("code").as_string()) + ": " + std::string(e.at("message").as_string()),
                c.error);
    }
    // Checked after each case, so a stray write is reported with the body that caused it.
    EXPECT_EQ(file_text(), kStart) << c.body;
  }
  // Without a JSON content type the body is not read.
  HttpResponse plain = put_model_handler(config_,
                                         HttpRequest{"PUT", "/v1/model", {}, R"({"model":"x"})"});
  // The body would be a valid edit, so the refusal can come only from the missing header.
  EXPECT_EQ(plain.status, 415u);
  EXPECT_EQ(file_text(), kStart);
}

TEST_F(SettingsRoutes, MemoryEditsAreWrittenKeyByKeyAndReadBack) {
  HttpResponse get = get_memory_handler(*config_.reload());
  // The recall and retain values are defaults, as the starting file sets neither.
  EXPECT_EQ(get.body, R"({"cmd":"mem","enabled":true,"recall":"always","retain":true})");

  HttpResponse put = put_memory_handler(config_, json_request("PUT", R"({"recall":"off"})"));
  ASSERT_EQ(put.status, 200u) << put.body;
  // The answer to an edit has no cmd, and enabled is still true because the patch did not name it.
  EXPECT_EQ(put.body, R"({"enabled":true,"recall":"off","retain":true})");
  EXPECT_NE(file_text().find("recall = \"off\""), std::string::npos) << file_text();

  put = put_memory_handler(config_, json_request("PUT", R"({"enabled":false,"retain":false})"));
  // Recall is still "off" from the edit before, which shows that a patch leaves other keys alone.
  EXPECT_EQ(put.body, R"({"enabled":false,"recall":"off","retain":false})");
  EXPECT_NE(file_text().find("# hand-written"), std::string::npos);
}

TEST_F(SettingsRoutes, ConfigViewAndEdit) {
  HttpResponse put = put_config_handler(config_, json_request("PUT", R"({"max_turns":9})"));
  ASSERT_EQ(put.status, 200u) << put.body;
  auto view = body(put);
  EXPECT_EQ(view.at("path").as_string(), file_.string());
  EXPECT_EQ(view.at("values").at("max_turns"), 9);
  // An exact count, so adding or removing a setting in this view means changing the number here.
  EXPECT_EQ(view.at("values").as_object().size(), 20u);
  EXPECT_NE(file_text().find("max_turns = 9"), std::string::npos);
  // Reads again after a reload, so the value must have reached the file and not just the answer.
  EXPECT_EQ(body(get_config_handler(*config_.reload())).at("values").at("max_turns"), 9);
}

TEST_F(SettingsRoutes, ABrokenFileIsReadAsTheStartUpConfigAndRefusesEdits) {
  // The array is left open, so the file is not valid TOML.
  const std::string broken = "model = \"m1\"\nmax_turns = [\n";
  ASSERT_TRUE(write_file(file_, broken));
  HttpResponse get = get_config_handler(*config_.reload());
  EXPECT_EQ(get.status, 200u);
  // The broken text holds no usable max_turns; the 5 comes from the configuration loaded in SetUp.
  EXPECT_EQ(body(get).at("values").at("max_turns"), 5);
  EXPECT_EQ(get_model_handler(*config_.reload()).body, R"({"model":"m1"})");
  EXPECT_EQ(get_memory_handler(*config_.reload()).status, 200u);

  // The edit itself is valid, as the same body succeeds in the test above, so the 500 and the code
  // "config" come from the unreadable file.
  HttpResponse put = put_config_handler(config_, json_request("PUT", R"({"max_turns":9})"));
  EXPECT_EQ(put.status, 500u) << put.body;
  EXPECT_EQ(body(put).at("error").at("code"), "config");
  EXPECT_EQ(put_model_handler(config_, json_request("PUT", R"({"model":"m3"})")).status, 500u);
  EXPECT_EQ(put_memory_handler(config_, json_request("PUT", R"({"retain":false})")).status, 500u);
  // Three edits were tried by now, one per handler, and none may have repaired or replaced the
  // text.
  EXPECT_EQ(file_text(), broken);
}

}  // namespace
}  // namespace brelk
