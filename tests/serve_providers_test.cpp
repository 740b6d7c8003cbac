// The provider-profile routes of a real `brelk serve` on 127.0.0.1, over its
// own config.toml and .env key file.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/raw_http.h"
#include "tests/support/repeat.h"
#include "tests/support/serve_api.h"
#include "tests/support/serve_process.h"
#include "tests/support/session_events.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Fixture for driving a real server from outside. start() lays the files down in a temporary home
// and launches the server there; after it, call() and view() send requests, and tests compare the
// replies with what config.toml and .env then hold. start() has to come first, because serve_ is
// null until it runs. GoogleTest builds a fresh fixture for each test, so no home or server is
// shared between them.
class ProvidersTest : public ::testing::Test {
 protected:
  // Files are written before the launch, so the server finds them from its first moment. An empty
  // text leaves that file absent instead of creating an empty one. The return type has to stay
  // void, because ASSERT_TRUE returns from the enclosing function without a value.
  void start(const std::string& config_text = "", const std::string& env_text = "") {
    fs::create_directories(home_.path() / "config");
    if (!config_text.empty()) {
      ASSERT_TRUE(write_file(config_file(), config_text));
    }
    if (!env_text.empty()) {
      ASSERT_TRUE(write_file(env_file(), env_text));
    }
    serve_ = std::make_unique<ServeProcess>(ServeOptions{.home = home_.path()});
  }

  fs::path config_file() const { return home_.path() / "config" / "config.toml"; }
  fs::path env_file() const { return home_.path() / "config" / ".env"; }
  // A failed read gives "", so a comparison with "" cannot tell a missing file from an empty one.
  static std::string text_of(const fs::path& p) {
    auto text = read_file(p);
    return text ? *text : "";
  }
  std::string config_text() const { return text_of(config_file()); }
  std::string env_text() const { return text_of(env_file()); }

  // Returns the reply whatever its status, so refusals go through here too, and keeps the body for
  // the later search for leaked keys.
  RawResponse call(std::string_view method, const std::string& target, const std::string& body = "") {
    RawResponse r = api_call(*serve_, method, target, body);
    // Taken after the request has finished. Holding it around api_call would queue the test's own
    // threads, and the simultaneous-edit test would no longer put requests in flight together.
    std::lock_guard lock(replies_mutex_);  // calls come from several threads at once
    replies_ += r.body;
    return r;
  }
  // For requests that must succeed with a JSON object. Any other status records a failure and
  // yields an empty object, on which a later at() throws and so ends the test.
  json::object view(std::string_view method, const std::string& target, const std::string& body = "") {
    auto r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << " " << r.body;
    if (r.status != 200) return {};
    return json::parse(r.body).as_object();
  }

  // Profile name -> its entry in the view.
  static std::map<std::string, json::object> profiles(const json::object& v) {
    // Keyed by name, so two entries with one name would collapse into the later one; the size
    // counts distinct names, not array elements.
    std::map<std::string, json::object> out;
    for (const auto& p : v.at("providers").as_array()) {
      out[std::string(p.at("name").as_string())] = p.as_object();
    }
    return out;
  }

  // The error envelope, exactly: written the way the server writes JSON.
  static std::string error_body(std::string_view code, std::string_view message) {
    // Just newline and tab get an escape. An expected message holding a quote or a backslash would
    // need a branch of its own before the exact comparison could work.
    std::string escaped;
    for (char c : message) {
      if (c == '\n')
        escaped += "\\n";
      else if (c == '\t')
        escaped += "\\t";
      else
        escaped += c;
    }
    return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + escaped + R"("}})";
  }

  TempDir home_;
  // A pointer, so that start() can write the files before the server exists. Declared after home_,
  // it is destroyed first, while the directory it runs in is still there.
  std::unique_ptr<ServeProcess> serve_;
  // Guards replies_ alone. Threads read serve_ without it, since start() sets it once before they
  // begin.
  std::mutex replies_mutex_;
  std::string replies_;  // every reply body, to look for keys in
};

TEST_F(ProvidersTest, AProfileActivatedByAnotherProcessIsInForceAndNothingIsAnnounced) {
  // Two complete profiles with "a" active. The test writes no value for A_KEY or B_KEY, so
  // switching must work for a profile whose key is not stored.
  start(
      "active_provider = \"a\"\n\n[providers.a]\nbase_url = \"https://a.example/v1\"\nmodel = \"ma\"\n"
      "key_env = \"A_KEY\"\n\n[providers.b]\nbase_url = \"https://b.example/v1\"\nmodel = \"mb\"\n"
      "key_env = \"B_KEY\"\n");
  // Opened before both switches. An event caused by either one would then reach the stream ahead
  // of the session record and come out of next() first.
  SessionEvents global(serve_->port(), serve_->token());
  ChildOptions options;
  options.env = isolated_env(home_.path());
  // Runs the command-line program against the same home, so the running server gets no request
  // about the change and has to notice it through the file.
  ChildResult activated = run_child({brelk_exe(), "providers", "activate", "b"}, options);
  ASSERT_EQ(activated.exit_code, 0) << activated.err;
  EXPECT_EQ(view("GET", "/v1/model").at("model"), "mb");
  // The second switch goes through the server itself, so both ways of changing the profile are
  // covered by the single stream check below.
  ASSERT_EQ(view("POST", "/v1/providers/a/activate").at("active"), "a");
  // The global stream carries session records only: the first message after
  // both switches is that of a message posted after them.
  const std::string id = create_web_session(*serve_, "2b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d");
  ASSERT_EQ(call("POST", "/v1/sessions/" + id + "/messages",
                 R"({"command_id":"3b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d","text":"после"})")
                .status,
            202);
  // Silence is proved without a timeout: the posted message is sure to produce a record, so
  // whatever arrives first shows whether anything was announced before it.
  const json::value first = global.next();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.at("type"), "session.updated");
  EXPECT_EQ(first.at("session").at("id"), id.c_str());
}

TEST_F(ProvidersTest, WithoutProfilesTheTopLevelSettingsStandAlone) {
  start("model = \"m0\"\nbase_url = \"https://top.example/v1\"\n");
  auto v = view("GET", "/v1/providers");
  // No profile is chosen, so the top-level "active" is null, although the implicit entry in the
  // list below carries "active":true.
  EXPECT_TRUE(v.at("active").is_null());
  EXPECT_EQ(v.at("config").as_string(), config_file().string());
  auto r = call("GET", "/v1/providers");
  // Compared as text, which pins the key order and the absence of spaces as well as the values.
  // The last piece uses the delimiter R"x( because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string early.
  const std::string keys_in_order =
      R"({"active":null,"config":")" + config_file().string() +
      R"(","effective":{"base_url":"https://top.example/v1","key_env":"BRELK_API_KEY","key_set":false,"model":"m0"},)"
      R"("presets":[{"base_url":"https://openrouter.ai/api/v1","model":"deepseek/deepseek-v4.1-flash-1017","name":"openrouter"},)"
      R"({"base_url":"https://inference-api.nousresearch.com/v1","model":"deepseek/deepseek-v4.1-flash-1017","name":"nous"}],)"
      R"("providers":[{"active":true,"base_url":"https://top.example/v1","complete":true,"implicit":true,)"
      R"x("key_env":"BRELK_API_KEY","key_set":false,"model":"m0","name":"(конфиг)"}]})x";
  EXPECT_EQ(r.body, keys_in_order);
}

TEST_F(ProvidersTest, ProfileLifecycle) {
  // The steps below build on one another: each expects the profiles, active choice and .env lines
  // left by those before it, so they cannot be reordered freely.
  start("# my settings\nmodel = \"m0\"  # keep\n");

  // The first profile becomes active without asking; its key goes to .env.
  auto v = view(
      "POST", "/v1/providers",
      R"({"name":"  work ","base_url":"https://a.example/v1//","model":" m1 ","key":" sk-secret-1 "})");
  EXPECT_EQ(v.at("active").as_string(), "work");
  auto work = profiles(v).at("work");
  // Shows the clean-up of input: "  work " becomes "work", " m1 " becomes "m1", and both trailing
  // slashes leave the address. The reply gives the variable's name and key_set, not the key.
  // Object equality ignores key order, unlike the text comparison in the previous test.
  EXPECT_EQ(work, json::parse(R"({"active":true,"base_url":"https://a.example/v1","complete":true,)"
                              R"("key_env":"BRELK_WORK_KEY","key_set":true,"model":"m1","name":"work"})")
                      .as_object());
  // The active profile's m1 overrides the top-level m0, which nevertheless stays in the file, as
  // checked below.
  EXPECT_EQ(v.at("effective").at("model").as_string(), "m1");
  EXPECT_EQ(env_text(), "BRELK_WORK_KEY=sk-secret-1\n");
  struct stat st {};
  ASSERT_EQ(::stat(env_file().c_str(), &st), 0);
  // The key file must be readable and writable by its owner alone. The mask drops the file-type
  // bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(config_text().find("# my settings\nmodel = \"m0\"  # keep\n"), std::string::npos)
      << config_text();
  EXPECT_NE(config_text().find("active_provider = \"work\""), std::string::npos) << config_text();

  // A second one stays inactive unless asked; a string "true" does not ask.
  v = view(
      "POST", "/v1/providers",
      R"({"name":"Домашний","preset":" Open-Router ","model":"own/model","api_key":"k-a","key":"k-b","activate":"true"})");
  EXPECT_EQ(v.at("active").as_string(), "work");
  // " Open-Router " finds the preset "openrouter" despite its case, spaces and hyphen. The preset
  // supplies the address, while the model given in the body takes precedence over the preset's.
  auto home = profiles(v).at("Домашний");
  EXPECT_EQ(home.at("base_url").as_string(), "https://openrouter.ai/api/v1");
  EXPECT_EQ(home.at("model").as_string(), "own/model");
  // The Cyrillic name contributes nothing to the variable name, which leaves the bare BRELK_KEY,
  // where "work" gave BRELK_WORK_KEY.
  EXPECT_EQ(home.at("key_env").as_string(), "BRELK_KEY");
  EXPECT_FALSE(home.at("active").as_bool());
  // With both api_key and key in the body, key wins: k-b is stored and k-a appears nowhere.
  EXPECT_EQ(env_text(), "BRELK_WORK_KEY=sk-secret-1\nBRELK_KEY=k-b\n");

  auto twice = call("POST", "/v1/providers", R"({"name":"work","preset":"nous"})");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body,
            error_body("exists", "профиль «work» уже есть: правь его, а не создавай второй"));

  // The active profile cannot go; after switching it can, and its key goes too.
  const std::string before = config_text();
  auto active = call("DELETE", "/v1/providers/work");
  EXPECT_EQ(active.status, 409);
  EXPECT_EQ(active.body,
            error_body("conflict", "нельзя удалить активный провайдер: сначала переключись на другой"));
  EXPECT_EQ(config_text(), before);
  // The path carries the name as percent-encoded UTF-8; it has to decode to the same name that was
  // created from the JSON body.
  v = view("POST", "/v1/providers/%D0%94%D0%BE%D0%BC%D0%B0%D1%88%D0%BD%D0%B8%D0%B9/activate");
  EXPECT_EQ(v.at("active").as_string(), "Домашний");
  EXPECT_EQ(v.at("effective").at("base_url").as_string(), "https://openrouter.ai/api/v1");
  v = view("DELETE", "/v1/providers/work");
  EXPECT_FALSE(profiles(v).contains("work"));
  EXPECT_EQ(env_text(), "BRELK_KEY=k-b\n");
  // Deleting again is a 404, not a silent success.
  EXPECT_EQ(call("DELETE", "/v1/providers/work").status, 404);

  // A change keeps what it does not name and never switches the active profile.
  view("POST", "/v1/providers", R"({"name":"spare","preset":"nous"})");
  // The key arrives only with this change, so it is stored under the derived BRELK_SPARE_KEY. The
  // address from the preset is not named here and stays.
  v = view("PUT", "/v1/providers/spare", R"({"model":"m2","activate":true,"key":"sk-secret-2"})");
  auto spare = profiles(v).at("spare");
  EXPECT_EQ(spare.at("base_url").as_string(), "https://inference-api.nousresearch.com/v1");
  EXPECT_EQ(spare.at("model").as_string(), "m2");
  EXPECT_TRUE(spare.at("key_set").as_bool());
  EXPECT_EQ(v.at("active").as_string(), "Домашний");
  // A new variable moves no key.
  v = view("PUT", "/v1/providers/spare", R"({"key_env":"SPARE_KEY"})");
  // key_set looks at the variable now named, SPARE_KEY, which has no value. The old
  // BRELK_SPARE_KEY line stays in .env untouched.
  EXPECT_FALSE(profiles(v).at("spare").at("key_set").as_bool());
  EXPECT_EQ(env_text(), "BRELK_KEY=k-b\nBRELK_SPARE_KEY=sk-secret-2\n");

  // Placed last so that it covers every reply of this test, refusals included. The search is for
  // plain substrings, so a new profile name, address or model containing something as short as
  // "k-a" would fail it by coincidence.
  for (std::string key : {"sk-secret-1", "sk-secret-2", "k-a", "k-b"}) {
    EXPECT_EQ(replies_.find(key), std::string::npos) << key;
  }
}

TEST_F(ProvidersTest, BodiesAndNamesThatAreRefused) {
  // Profile "a" lets the PUT cases get past the lookup and reach the field checks. The unrelated
  // OTHER line gives the check for an unchanged .env something to compare.
  start("[providers.a]\nbase_url = \"https://a.example\"\nmodel = \"ma\"\n", "OTHER=1\n");
  // The letter takes two bytes in UTF-8, so 40 of them are 80 bytes. Accepting 40 and refusing 41
  // shows that the limit counts characters, not bytes.
  const std::string letters40 = repeat("я", 40);
  const std::string letters41 = repeat("я", 41);
  struct Case {
    std::string method, target, body;
    std::string message;  // empty: accepted
  };
  // Exact messages also pin the order of checks. PUT on "a.b" is a 400 and not a 404, so the name
  // is validated before the lookup. An empty base_url beside a preset is an error, not a fallback
  // to the preset's address. The ftp message shows the address with its slash already removed. In
  // "x\t y" the body name keeps its inner tab, while the path form folds the run into one space,
  // and the two then disagree.
  const std::vector<Case> cases = {
      {"POST", "/v1/providers", "[]", "имя профиля пустое"},
      {"POST", "/v1/providers", R"({"name":5,"preset":"nous"})", "имя профиля пустое"},
      {"POST", "/v1/providers", R"({"name":"  ","preset":"nous"})", "имя профиля пустое"},
      {"POST", "/v1/providers", R"({"name":"a.b","preset":"nous"})",
       "имя профиля «a.b»: допустимы буквы, цифры, `-`, `_` и пробел"},
      {"POST", "/v1/providers", R"({"name":")" + letters41 + R"(","preset":"nous"})",
       "имя профиля длиннее 40 символов"},
      {"POST", "/v1/providers", R"({"name":"x","bogus":1})", "неизвестное поле профиля: bogus"},
      // Keys are looked at in byte order: "base_url" before "model".
      {"POST", "/v1/providers", R"({"name":"x","model":5,"base_url":[]})", "base_url: ожидается строка"},
      {"POST", "/v1/providers", R"({"name":"x","preset":""})", "preset: неизвестный пресет "},
      {"POST", "/v1/providers", R"({"name":"x","preset":"other"})", "preset: неизвестный пресет other"},
      {"POST", "/v1/providers", R"({"name":"x","preset":"nous","base_url":""})",
       "base_url пустой: укажи адрес API провайдера"},
      {"POST", "/v1/providers", R"({"name":"x","base_url":"ftp://x/","model":"m"})",
       "base_url «ftp://x»: нужен адрес вида https://…"},
      {"POST", "/v1/providers", R"({"name":"x","base_url":"https://x y","model":"m"})",
       "base_url: пробелы и управляющие символы недопустимы"},
      {"POST", "/v1/providers", R"({"name":"x","base_url":"https://x"})",
       "model пустая: укажи slug модели провайдера"},
      {"POST", "/v1/providers", R"({"name":"x","preset":"nous","key_env":"1BAD"})",
       "key_env «1BAD»: допустимы латиница, цифры и `_`, первой — не цифра"},
      {"POST", "/v1/providers", R"({"name":"x","preset":"nous","key":"a\nb"})",
       "ключ: перевод строки в значении недопустим"},
      {"POST", "/v1/providers", R"({"name":"x\t y","preset":"nous"})",
       "name: в теле «x\t y», а в пути «x y»"},
      {"PUT", "/v1/providers/a", "[]", "ожидается объект {base_url, model, key}"},
      {"PUT", "/v1/providers/a", R"({"name":5})", "name: ожидается строка"},
      {"PUT", "/v1/providers/a", R"({"name":"b"})", "name: в теле «b», а в пути «a»"},
      {"PUT", "/v1/providers/a", R"({"preset":5})", "preset: ожидается строка"},
      {"PUT", "/v1/providers/a", R"({"model":"  "})", "model пустая: укажи slug модели провайдера"},
      {"PUT", "/v1/providers/a.b", "{}", "имя профиля «a.b»: допустимы буквы, цифры, `-`, `_` и пробел"},
      {"POST", "/v1/providers/a.b/activate", "",
       "имя профиля «a.b»: допустимы буквы, цифры, `-`, `_` и пробел"},
      {"DELETE", "/v1/providers/%20", "", "имя профиля пустое"},
  };
  const std::string config_before = config_text();
  const std::string env_before = env_text();
  // The files are compared after each request, not once at the end, so a refusal that wrote
  // something is reported with the body that caused it.
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, error_body("invalid", c.message)) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(config_text(), config_before) << c.body;
    EXPECT_EQ(env_text(), env_before) << c.body;
  }

  // "zz" is a valid name with no profile behind it, which separates 404 from the 400 for malformed
  // names. PUT sends "{}" so that the missing profile is the only thing left to refuse.
  for (std::string method : {"PUT", "DELETE"}) {
    auto r = call(method, "/v1/providers/zz", method == "PUT" ? "{}" : "");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, error_body("not_found", "профиль «zz» не найден")) << method;
  }
  EXPECT_EQ(call("POST", "/v1/providers/zz/activate").status, 404);

  // What passes: 40 letters, body names that are empty or match once
  // trimmed, path names normalised, an empty change.
  EXPECT_TRUE(
      profiles(view("POST", "/v1/providers", R"({"name":")" + letters40 + R"(","preset":"nous"})"))
          .contains(letters40));
  // "  a " matches the path after trimming, and an empty name counts as not given. None of the
  // three bodies names a model, so "ma" must survive them all.
  for (std::string body : {R"({"name":"  a "})", R"({"name":""})", "{}"}) {
    auto v = view("PUT", "/v1/providers/a", body);
    EXPECT_EQ(profiles(v).at("a").at("model").as_string(), "ma") << body;
  }
  view("POST", "/v1/providers", R"({"name":"x y","preset":"nous"})");
  // The path decodes to a space, "x", two spaces, "y" and a tab. Trimming and folding give "x y",
  // the same as the body's name, so the change is accepted.
  auto v = view("PUT", "/v1/providers/%20x%20%20y%09", R"({"name":"x y","model":"my"})");
  EXPECT_EQ(profiles(v).at("x y").at("model").as_string(), "my");
  // A body must be JSON with its content type: the HTTP layer's own refusals.
  auto no_type = http_request(serve_->port(), "POST", "/v1/providers",
                              {{"Authorization", "Bearer " + serve_->token()}}, R"({"name":"q"})");
  EXPECT_EQ(no_type.status, 415);
  EXPECT_EQ(call("POST", "/v1/providers", "{").status, 400);
}

TEST_F(ProvidersTest, IncompleteProfileIsNotActivated) {
  // "half" has an address but no model, which is enough to be listed but not to be activated.
  start(
      "active_provider = \"a\"\n[providers.a]\nbase_url = \"https://a.example\"\nmodel = \"ma\"\n"
      "[providers.half]\nbase_url = \"https://h.example\"\n");
  const std::string before = config_text();
  auto r = call("POST", "/v1/providers/half/activate");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            error_body("invalid",
                       "профиль «half» неполный: нужны base_url и model — правь его, а не выбирай"));
  EXPECT_EQ(config_text(), before);
  // An unfinished profile does not spoil the listing: it appears there with complete set to false.
  EXPECT_FALSE(profiles(view("GET", "/v1/providers")).at("half").at("complete").as_bool());
  // Activating the active one again is fine.
  EXPECT_EQ(view("POST", "/v1/providers/a/activate").at("active").as_string(), "a");
}

TEST_F(ProvidersTest, TheConfigurationsOwnKeysAreListedOnlyWithoutProfilesAndNeverActivated) {
  // Kept apart from the profile text because order matters in TOML: a key written after the
  // [providers.a] header belongs to that table, so the top-level keys must come first.
  const std::string own = "base_url = \"https://top.example/v1\"\nmodel = \"m0\"\n";
  const std::string profile = "[providers.a]\nbase_url = \"https://a.example\"\nmodel = \"ma\"\n";
  struct Case {
    std::string config;
    std::set<std::string> listed;
  };
  const std::vector<Case> cases = {
      {own, {"(конфиг)"}},
      {own + "active_provider = \"a\"\n" + profile, {"a"}},
      {own + profile, {"a"}},  // a profile that is not active still takes its place
  };
  // Starts with no configuration file at all; the loop supplies one for each case while the server
  // is running.
  start();
  for (const auto& c : cases) {
    // Every request reads the file afresh.
    ASSERT_TRUE(write_file(config_file(), c.config));
    std::set<std::string> names;
    for (const auto& [name, entry] : profiles(view("GET", "/v1/providers"))) names.insert(name);
    EXPECT_EQ(names, c.listed) << c.config;
    // The name as a client writes it into the path: no valid profile name.
    auto r = call("POST", "/v1/providers/(%D0%BA%D0%BE%D0%BD%D1%84%D0%B8%D0%B3)/activate");
    // Parentheses are outside the characters allowed in a profile name, so the listed "(конфиг)"
    // cannot clash with a real profile. The refusal is the same 400 in all three cases, whether or
    // not the entry is currently listed.
    EXPECT_EQ(r.status, 400) << c.config;
    EXPECT_EQ(r.body,
              error_body("invalid", "имя профиля «(конфиг)»: допустимы буквы, цифры, `-`, `_` и пробел"))
        << c.config;
    EXPECT_EQ(config_text(), c.config);
  }
}

TEST_F(ProvidersTest, DeletingAProfileRemovesOnlyAKeyNothingElseUses) {
  // Sets up the ways a key can be tied to profiles: OWN_KEY has one user, MAIN_KEY is shared with
  // the active profile, SHARED_KEY has two users, one of them spelled with surrounding spaces, and
  // "plain" names no variable. "main" is active and so is the one that cannot be deleted.
  start(
      "active_provider = \"main\"\n"
      "[providers.main]\nbase_url = \"https://m\"\nmodel = \"m\"\nkey_env = \"MAIN_KEY\"\n"
      "[providers.own]\nbase_url = \"https://o\"\nmodel = \"m\"\nkey_env = \"OWN_KEY\"\n"
      "[providers.shared1]\nbase_url = \"https://s\"\nmodel = \"m\"\nkey_env = \"SHARED_KEY\"\n"
      "[providers.shared2]\nbase_url = \"https://s\"\nmodel = \"m\"\nkey_env = \" SHARED_KEY \"\n"
      "[providers.inforce]\nbase_url = \"https://i\"\nmodel = \"m\"\nkey_env = \"MAIN_KEY\"\n"
      "[providers.plain]\nbase_url = \"https://p\"\nmodel = \"m\"\n",
      "# keys\nMAIN_KEY=k-main\nexport OWN_KEY=k-own\nSHARED_KEY=k-shared\nOTHER=1\n");
  struct Case {
    std::string name;
    std::string env_after;
  };
  // Order matters, since each expected text continues from the deletions before it. Deleting
  // shared1 keeps SHARED_KEY because shared2 still uses it; deleting shared2 at the end removes
  // it. The line written with "export" goes as well, while the comment and OTHER stay throughout.
  const std::vector<Case> cases = {
      {"shared1", "# keys\nMAIN_KEY=k-main\nexport OWN_KEY=k-own\nSHARED_KEY=k-shared\nOTHER=1\n"},
      {"inforce", "# keys\nMAIN_KEY=k-main\nexport OWN_KEY=k-own\nSHARED_KEY=k-shared\nOTHER=1\n"},
      {"plain", "# keys\nMAIN_KEY=k-main\nexport OWN_KEY=k-own\nSHARED_KEY=k-shared\nOTHER=1\n"},
      {"own", "# keys\nMAIN_KEY=k-main\nSHARED_KEY=k-shared\nOTHER=1\n"},
      {"shared2", "# keys\nMAIN_KEY=k-main\nOTHER=1\n"},
  };
  for (const auto& c : cases) {
    auto v = view("DELETE", "/v1/providers/" + c.name);
    EXPECT_FALSE(profiles(v).contains(c.name));
    EXPECT_EQ(env_text(), c.env_after) << c.name;
    // The closing bracket is part of the search, so the whole table header is matched and not just
    // a name that begins the same way.
    EXPECT_EQ(config_text().find("[providers." + c.name + "]"), std::string::npos) << config_text();
  }
  // One profile left, and the configuration's own keys not listed beside it.
  const auto left = profiles(view("GET", "/v1/providers"));
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains("main"));
}

TEST_F(ProvidersTest, SimultaneousEditsRunOneAtATime) {
  start("[providers.base]\nbase_url = \"https://b\"\nmodel = \"m\"\n");
  // The same new name: one create wins, the others see it.
  std::vector<RawResponse> replies(6);
  {
    std::vector<std::thread> threads;
    for (auto& reply : replies) {
      threads.emplace_back(
          [&] { reply = call("POST", "/v1/providers", R"({"name":"same","preset":"nous"})"); });
    }
    for (auto& t : threads) t.join();
  }
  int created = 0;
  for (const auto& r : replies) {
    // A loser must get the ordinary 409 for an existing name, not some other error caused by the
    // collision.
    ASSERT_TRUE(r.status == 200 || r.status == 409) << r.status << " " << r.body;
    created += r.status == 200;
  }
  // If the check for an existing name and the write could interleave between requests, two creates
  // might both find the name free and both answer 200.
  EXPECT_EQ(created, 1);

  // Names that derive one key variable each get a variable of their own.
  const std::vector<std::string> names = {"x y", "x-y", "x_y", "X Y", "x--y"};
  {
    std::vector<std::thread> threads;
    for (const auto& name : names) {
      threads.emplace_back([&, name] {
        EXPECT_EQ(call("POST", "/v1/providers", R"({"name":")" + name + R"(","preset":"nous"})").status,
                  200);
      });
    }
    for (auto& t : threads) t.join();
  }
  // Compared as a set because the order of arrival decides which name gets which suffix. A
  // variable handed out twice would leave fewer than five entries. The first taker gets no number,
  // and the rest count from 2 without gaps.
  std::set<std::string> variables;
  auto listed = profiles(view("GET", "/v1/providers"));
  for (const auto& name : names)
    variables.insert(std::string(listed.at(name).at("key_env").as_string()));
  EXPECT_EQ(variables, (std::set<std::string>{"BRELK_X_Y_KEY", "BRELK_X_Y_KEY_2", "BRELK_X_Y_KEY_3",
                                              "BRELK_X_Y_KEY_4", "BRELK_X_Y_KEY_5"}));
}

}  // namespace
}  // namespace brelk::testing
