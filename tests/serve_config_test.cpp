// The reads of the configuration on a real `brelk serve`: every change of
// the file, made by hand while the server runs, is in the very next answer.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "platform/fs.h"
#include "tests/support/serve_api.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;

class ServeConfig : public ::testing::Test {
 public:
  fs::path conf() const { return home_.path() / "config"; }
  fs::path file() const { return conf() / "config.toml"; }
  fs::path real() const { return home_.path() / "real"; }
  void write(const fs::path& p, const std::string& model) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file(p, "model = \"" + model + "\"\n[memory]\ncmd = \"" + model + "\"\n"));
  }
  void replace(const fs::path& p, const std::string& model) {
    write(p.string() + ".swp", model);
    fs::rename(p.string() + ".swp", p);
  }
  std::string get(const std::string& target) {
    RawResponse r = api_call(*serve_, "GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return r.body;
  }
  std::string model() {
    return std::string(boost::json::parse(get("/v1/model")).at("model").as_string());
  }

 protected:
  TempDir home_;
  std::unique_ptr<ServeProcess> serve_;
};

// The server starts without its configuration directory; each step changes
// the file one way and the next request shows it. While no file is there the
// server answers without looking, so the steps that make one test that too.
TEST_F(ServeConfig, EveryEditByHandIsInTheNextAnswer) {
  serve_ = std::make_unique<ServeProcess>(ServeOptions{.home = home_.path()});
  const std::string start = model();
  struct Step {
    const char* name;
    std::function<void(ServeConfig&)> edit;
    std::string model;
  };
  const Step steps[] = {
      {"made with its directory", [](ServeConfig& t) { t.write(t.file(), "a"); }, "a"},
      {"written in place", [](ServeConfig& t) { t.write(t.file(), "b"); }, "b"},
      {"replaced by rename", [](ServeConfig& t) { t.replace(t.file(), "c"); }, "c"},
      {"removed: the last one stands", [](ServeConfig& t) { fs::remove(t.file()); }, "c"},
      {"made again", [](ServeConfig& t) { t.write(t.file(), "d"); }, "d"},
      {"made a link to a file elsewhere",
       [](ServeConfig& t) {
         t.write(t.real() / "config.toml", "e");
         fs::remove(t.file());
         fs::create_symlink(t.real() / "config.toml", t.file());
       },
       "e"},
      {"the link's target written in place",
       [](ServeConfig& t) { t.write(t.real() / "config.toml", "f"); }, "f"},
      {"the link's target replaced by rename",
       [](ServeConfig& t) { t.replace(t.real() / "config.toml", "g"); }, "g"},
      {"the directory removed", [](ServeConfig& t) { fs::remove_all(t.conf()); }, "g"},
      {"the directory made again", [](ServeConfig& t) { t.write(t.file(), "h"); }, "h"},
      {"the directory moved away and another made",
       [](ServeConfig& t) {
         fs::rename(t.conf(), t.conf().parent_path() / "old-config");
         t.write(t.file(), "i");
       },
       "i"},
  };
  EXPECT_NE(start, "a");
  for (const Step& step : steps) {
    step.edit(*this);
    EXPECT_EQ(model(), step.model) << step.name;
  }
  // The memory and settings views read the same file the same way.
  write(file(), "j");
  EXPECT_EQ(boost::json::parse(get("/v1/memory")).at("cmd"), "j");
  fs::remove(file());
  get("/v1/config");
  write(file(), "k");
  EXPECT_EQ(boost::json::parse(get("/v1/config")).at("values").at("model"), "k");
}

}  // namespace
}  // namespace brelk::testing
