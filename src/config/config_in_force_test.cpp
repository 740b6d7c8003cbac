/*
 * Drives ConfigInForce against real files in a temporary directory and checks when it reads, when
 * it hands back the snapshot it has, and what an edit leaves on disk. Snapshots are compared by
 * pointer: the same pointer means the kept snapshot was returned, another one that the file was
 * parsed again. The Stamps cases move a fake clock to make a stamp fresh or settled, the Watched
 * cases hold the stamps settled so the path watch decides, with one exception that runs its own
 * clock, and the ConfigEdit cases go through edit() on the system clock.
 */
#include "config/config_in_force.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/cfg.h"
#include "config/dotenv.h"
#include "config/locations.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSecond = 1'000'000'000;

// Gives a record that has been through load_config, so it carries the path that reload() and
// edit() need. A failed load is recorded and a default Config returned, because ASSERT macros
// cannot be used in a function that returns a value.
Config loaded_from(const fs::path& file, const std::string& text) {
  EXPECT_TRUE(write_file(file, text));
  auto config = load_config(file);
  EXPECT_TRUE(config) << config.error().message();
  return config ? *config : Config{};
}

// The empty table path in the edit puts the key at the root of the file. No dotenv key goes with
// it; a test that wants one assigns `key` afterwards.
ConfigChange top_level(std::string key, TomlValue value) {
  return ConfigChange{{{ConfigEdit::Set{{}, std::move(key), std::move(value)}}}, std::nullopt};
}

// The clock is the test's: the file's own times are real, "now" is whatever
// the case needs it to be.
class Stamps : public ::testing::Test {
 protected:
  void SetUp() override { file_ = dir_.path() / "config.toml"; }
  // Reads now_ at each call, so a test can move the time after the ConfigInForce has been built.
  ConfigInForce::Clock clock() {
    return [this] { return now_.load(); };
  }
  // The change time rather than the modification time, since a program cannot set it back. The
  // file must exist: the stamp is dereferenced unchecked.
  std::int64_t file_time() { return file_change_stamp(file_)->ctime_ns; }

  TempDir dir_;
  fs::path file_;
  // At 0 every real stamp lies in the future, so it counts as unsettled. An object built before
  // the test sets the time therefore drops the stamp of its load, and its first reload reads the
  // file.
  std::atomic<std::int64_t> now_{0};
};

TEST_F(Stamps, ASettledFileWhoseStampStandsIsNotReadAgain) {
  ConfigInForce in_force(loaded_from(file_, "model = \"m1\"\n"), clock());
  now_ = file_time() + 10 * kSecond;
  const ConfigSnapshot first = in_force.reload();
  EXPECT_EQ(first->model, "m1");
  EXPECT_EQ(in_force.reload(), first);
  // for_run returns a copy of its own, so only the model can be compared here; the next line shows
  // that its look did not replace the current snapshot.
  EXPECT_EQ(in_force.for_run(in_force.loaded())->model, "m1");
  EXPECT_EQ(in_force.reload(), first);

  // now_ stays where it was: the rewrite comes moments after the first write, still well over two
  // seconds before now_, so the new stamp is settled too.
  ASSERT_TRUE(write_file(file_, "model = \"m-two\"\n"));
  const ConfigSnapshot second = in_force.reload();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->model, "m-two");
  EXPECT_EQ(in_force.current(), second);
}

// What the load read is the first read: a settled file is not read again
// at the first look, a changed or unsettled one is.
TEST_F(Stamps, TheLoadIsTheFirstRead) {
  struct Case {
    const char* name;
    bool edited_after_load;
    // Nanoseconds between the file's change and "now". A stamp is settled only when more than 2 s
    // old, so 10 s passes and 0 does not.
    std::int64_t since_change;
    bool read_again;
  };
  for (const Case& c :
       {Case{"settled", false, 10 * kSecond, false}, Case{"edited since", true, 10 * kSecond, true},
        Case{"unsettled", false, 0, true}}) {
    const Config loaded = loaded_from(file_, "model = \"m1\"\n");
    if (c.edited_after_load) {
      ASSERT_TRUE(write_file(file_, "model = \"m-two\"\n"));
    }
    // Set before the object is built, because the constructor itself judges whether the load's
    // stamp is settled.
    now_ = file_time() + c.since_change;
    ConfigInForce in_force(loaded, clock());
    const ConfigSnapshot at_start = in_force.current();
    const ConfigSnapshot looked = in_force.reload();
    // In the unsettled case the text is the same, yet the pointer differs: the file was parsed
    // again into a new snapshot.
    EXPECT_EQ(looked != at_start, c.read_again) << c.name;
    EXPECT_EQ(looked->model, c.edited_after_load ? "m-two" : "m1") << c.name;
  }
}

TEST_F(Stamps, AFileChangedJustBeforeItWasReadIsReadAgainUntilItSettles) {
  ConfigInForce in_force(loaded_from(file_, "model = \"m1\"\n"), clock());
  // Within the file system's tick another write could keep every time: each
  // reload reads, and a same-size edit shows.
  now_ = file_time();
  const ConfigSnapshot first = in_force.reload();
  EXPECT_NE(in_force.reload(), first);
  // As long as the text before it, and now_ has not moved, so the new stamp is no more settled
  // than the last. The reload has no kept stamp to compare with and must read.
  ASSERT_TRUE(write_file(file_, "model = \"m2\"\n"));
  EXPECT_EQ(in_force.reload()->model, "m2");

  // Settled: read once more, then kept.
  now_ = file_time() + 10 * kSecond;
  // The reload before this one kept no stamp, so this one still reads; its stamp is now 10 s old
  // and is kept, which lets the next reload return the same pointer.
  const ConfigSnapshot settled = in_force.reload();
  EXPECT_EQ(settled->model, "m2");
  EXPECT_EQ(in_force.reload(), settled);
}

TEST_F(Stamps, AFileThatCannotBeReadKeepsTheLastSnapshotAndAFixedOneIsRead) {
  ConfigInForce in_force(loaded_from(file_, "model = \"m1\"\n"), clock());
  ASSERT_TRUE(write_file(file_, "model = [\n"));
  now_ = file_time() + 10 * kSecond;
  EXPECT_EQ(in_force.reload()->model, "m1");
  Config run = in_force.loaded();
  // A marker: for_run carries over only the budgets, the path and an overridden model, so a 3 in
  // the result can come only from `run` itself. The broken file's settled stamp is remembered as
  // unreadable, so for_run gets that answer without parsing again.
  run.max_turns = 3;
  EXPECT_EQ(in_force.for_run(run)->max_turns, 3u);  // the run's own, the file read as broken
  ASSERT_TRUE(write_file(file_, "model = \"fixed\"\n"));
  EXPECT_EQ(in_force.reload()->model, "fixed");
}

// A watched file in a directory two levels below the test's own, and a
// directory elsewhere for the targets of links. Every stamp is settled by
// the test's clock, so only the watch decides whether a read looks.
class Watched : public ::testing::Test {
 public:
  // The members are public because the case functions reach them through a Watched&, which
  // protected access would refuse even inside a TEST_F body.
  fs::path top() const { return dir_.path() / "top"; }
  fs::path conf() const { return top() / "conf"; }
  fs::path file() const { return conf() / "config.toml"; }
  fs::path real() const { return dir_.path() / "real"; }
  // Makes the parent directories as well, so an edit that removed or moved one can simply write
  // the file again.
  void write(const fs::path& p, const std::string& model) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file(p, "model = \"" + model + "\"\n"));
  }
  // Written beside `p` and renamed over it, the way editors save.
  void replace(const fs::path& p, const std::string& model) {
    write(p.string() + ".swp", model);
    fs::rename(p.string() + ".swp", p);
  }
  // The clock runs an hour ahead, so a file written this instant already counts as settled. The
  // file may be missing: load_config must still succeed then, as two of the cases below start
  // without one.
  std::unique_ptr<ConfigInForce> watched() {
    auto loaded = load_config(file());
    EXPECT_TRUE(loaded) << loaded.error().message();
    auto in_force = std::make_unique<ConfigInForce>(
        loaded ? *loaded : Config{}, [] { return ConfigInForce::system_clock_ns() + 3600 * kSecond; });
    in_force->watch_file();
    return in_force;
  }

  TempDir dir_;
};

TEST_F(Watched, EveryChangeAlongThePathIsSeenByTheNextRead) {
  struct Case {
    const char* name;
    std::function<void(Watched&)> setup;  // before the watch is set
    std::function<void(Watched&)> edit;
    std::string model;  // what the next read gives
  };
  const auto plain = [](Watched& t) { t.write(t.file(), "m0"); };
  const auto linked = [](Watched& t) {
    t.write(t.real() / "config.toml", "m0");
    fs::create_directories(t.conf());
    fs::create_symlink(t.real() / "config.toml", t.file());
  };
  const Case cases[] = {
      {"written in place", plain, [](Watched& t) { t.write(t.file(), "m1"); }, "m1"},
      {"replaced by rename", plain, [](Watched& t) { t.replace(t.file(), "m1"); }, "m1"},
      {"removed: the last snapshot stands", plain, [](Watched& t) { fs::remove(t.file()); }, "m0"},
      {"removed and made again", plain,
       [](Watched& t) {
         fs::remove(t.file());
         t.write(t.file(), "m1");
       },
       "m1"},
      {"made where there was none", [](Watched& t) { fs::create_directories(t.conf()); },
       [](Watched& t) { t.write(t.file(), "m1"); }, "m1"},
      {"made with its directory, missing at start", [](Watched&) {},
       [](Watched& t) { t.write(t.file(), "m1"); }, "m1"},
      {"its mode changed", plain,
       [](Watched& t) { fs::permissions(t.file(), fs::perms::owner_read | fs::perms::owner_write); },
       "m0"},
      {"touched", plain,
       [](Watched& t) {
         // The modification time goes back an hour and the text stays, so the stamp differs and
         // the file is read again, with the same model as the result.
         fs::last_write_time(t.file(), fs::last_write_time(t.file()) - std::chrono::hours(1));
       },
       "m0"},
      {"the directory removed and made again", plain,
       [](Watched& t) {
         fs::remove_all(t.conf());
         t.write(t.file(), "m1");
       },
       "m1"},
      {"the directory moved away and another made", plain,
       [](Watched& t) {
         // The old config.toml is not touched by the move, only the name of its directory is; the
         // change shows on the path, not on the file.
         fs::rename(t.conf(), t.top() / "old");
         t.write(t.file(), "m1");
       },
       "m1"},
      {"a directory above moved away and another made", plain,
       [](Watched& t) {
         fs::rename(t.top(), t.dir_.path() / "old");
         t.write(t.file(), "m1");
       },
       "m1"},
      {"the link's target written in place", linked,
       [](Watched& t) { t.write(t.real() / "config.toml", "m1"); }, "m1"},
      {"the link's target replaced by rename", linked,
       [](Watched& t) { t.replace(t.real() / "config.toml", "m1"); }, "m1"},
      {"the link pointed elsewhere", linked,
       [](Watched& t) {
         t.write(t.real() / "other.toml", "m1");
         // A symlink cannot be created over an existing name, so the new one is made beside the
         // old and renamed over it.
         fs::create_symlink(t.real() / "other.toml", t.conf() / "link.tmp");
         fs::rename(t.conf() / "link.tmp", t.file());
       },
       "m1"},
      {"the link's target directory moved away and another made", linked,
       [](Watched& t) {
         fs::rename(t.real(), t.dir_.path() / "old-real");
         t.write(t.real() / "config.toml", "m1");
       },
       "m1"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    c.setup(*this);
    auto in_force = watched();
    // This look is what makes the next check meaningful: watch_file() leaves no look standing, so
    // before a first reload current_if_unchanged() would be null whatever the watch said.
    const ConfigSnapshot before = in_force->reload();
    // Nothing changed since that look: the next read makes none.
    ASSERT_EQ(in_force->current_if_unchanged().get(), before.get()) << c.name;
    c.edit(*this);
    EXPECT_EQ(in_force->current_if_unchanged(), nullptr) << c.name;
    const ConfigSnapshot after = in_force->reload();
    EXPECT_EQ(after->model, c.model) << c.name;
    EXPECT_EQ(in_force->current_if_unchanged().get(), after.get()) << c.name;
  }
}

TEST_F(Watched, AnEditIsCurrentAtOnceAndItsOwnWriteSendsNoReadToLook) {
  write(file(), "m0");
  auto in_force = watched();
  in_force->reload();
  // edit() ends in refresh(true), which arms the watch after the write and before reading back, so
  // the write's own events are behind it and the look stands.
  auto edited = in_force->edit([](const Config&) -> Result<ConfigChange> {
    return top_level("model", TomlValue{std::string("m1")});
  });
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ((*edited)->model, "m1");
  EXPECT_EQ(in_force->current_if_unchanged().get(), edited->get());
}

TEST_F(Watched, AFreshStampIsLookedAtAgainUntilItSettles) {
  write(file(), "m0");
  std::atomic<std::int64_t> now{0};
  ConfigInForce in_force(*load_config(file()), [&] { return now.load(); });
  in_force.watch_file();
  // With an age of 0 the stamp is not kept, and a look without a kept stamp does not stand, so the
  // quiet watch alone is not enough to skip the next one.
  now = file_change_stamp(file())->ctime_ns;
  const ConfigSnapshot fresh = in_force.reload();
  EXPECT_EQ(in_force.current_if_unchanged(), nullptr);
  EXPECT_NE(in_force.reload().get(), fresh.get());  // read again
  now = now + 10 * kSecond;
  const ConfigSnapshot settled = in_force.reload();
  EXPECT_EQ(in_force.current_if_unchanged().get(), settled.get());
}

// Whatever the order the threads run in, a read that starts after a change
// of the file has returned gives that change or a later one.
TEST_F(Watched, NoReadOnAnyThreadIsOlderThanTheChangesBeforeIt) {
  write(file(), "0");
  auto in_force = watched();
  in_force->reload();
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::atomic<int> older{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        // Taken before the read, and `written` is set only after the rename has returned, so it is
        // a lower bound. With 41 here, a read may give 41 or 43, but 40 counts as older.
        const int before = written.load();
        ConfigSnapshot read = in_force->current_if_unchanged();
        if (!read) read = in_force->reload();
        if (std::stoi(read->model) < before) ++older;
      }
    });
  }
  for (int i = 1; i <= 300; ++i) {
    // The rename puts the whole text in place at once, so no reader parses a half-written file and
    // falls back to the snapshot before it.
    replace(file(), std::to_string(i));
    written = i;
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(older.load(), 0);
  EXPECT_EQ(in_force->reload()->model, "300");
}

// Where the target of a link would be made nothing is watched: each read
// looks, as without a watch, until the link leads to a file.
TEST_F(Watched, ALinkToNothingYetIsLookedAtByEveryRead) {
  fs::create_directories(conf());
  fs::create_symlink(real() / "config.toml", file());
  auto in_force = watched();
  const ConfigSnapshot start = in_force->reload();
  EXPECT_EQ(in_force->current_if_unchanged(), nullptr);
  // Each reload looks, but finding no file makes no new snapshot, so the pointer stays the same.
  EXPECT_EQ(in_force->reload().get(), start.get());
  write(real() / "config.toml", "m1");
  EXPECT_EQ(in_force->current_if_unchanged(), nullptr);
  EXPECT_EQ(in_force->reload()->model, "m1");
  EXPECT_NE(in_force->current_if_unchanged(), nullptr);
}

TEST(ConfigEdit, IsDecidedFromTheFileAsItIsAndItsResultBecomesCurrent) {
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  ConfigInForce in_force(loaded_from(file, "model = \"m1\"\nmax_turns = 4\n"));
  // Changed with no reload in between, so the plan sees "m2" and 6 only if edit() reads the file
  // itself. It then writes 6 + 1 = 7 and leaves the hand-written line and the model as they are.
  ASSERT_TRUE(write_file(file, "# by hand\nmodel = \"m2\"\nmax_turns = 6\n"));

  auto edited = in_force.edit([](const Config& now) -> Result<ConfigChange> {
    EXPECT_EQ(now.model, "m2");
    return top_level("max_turns", *toml_integer(now.max_turns + 1));
  });
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ((*edited)->max_turns, 7u);
  EXPECT_EQ(in_force.current(), *edited);
  EXPECT_EQ(*read_file(file), "# by hand\nmodel = \"m2\"\nmax_turns = 7\n");

  // A refusal writes nothing and is the edit's error.
  auto refused = in_force.edit([](const Config&) -> Result<ConfigChange> { return Error("нет"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "нет");
  EXPECT_EQ(*read_file(file), "# by hand\nmodel = \"m2\"\nmax_turns = 7\n");

  // A broken file refuses every edit before its plan is asked.
  ASSERT_TRUE(write_file(file, "model = [\n"));
  bool asked = false;
  auto broken = in_force.edit([&](const Config&) -> Result<ConfigChange> {
    asked = true;
    return top_level("max_turns", *toml_integer(1));
  });
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with(file.string() + ": ")) << broken.error().message();
  EXPECT_FALSE(asked);

  // A missing one is every default, whatever was read before.
  fs::remove(file);
  auto created = in_force.edit([](const Config& now) -> Result<ConfigChange> {
    // The default, not the 7 that the last successful edit made current.
    EXPECT_EQ(now.max_turns, Config{}.max_turns);
    return top_level("model", TomlValue{std::string("m3")});
  });
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ((*created)->model, "m3");
  EXPECT_EQ(*read_file(file), "model = \"m3\"\n");
}

TEST(ConfigEdit, AKeyIsStoredBeforeTheEditsAndRemovedAfterThem) {
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  ConfigInForce in_force(loaded_from(file, "model = \"m1\"\n"));
  const fs::path env = dotenv_path(in_force.loaded());

  // The edit is refused when read back; the key stored before it stays.
  ConfigChange bad = top_level("max_turns", TomlValue{std::string("many")});
  bad.key = ConfigChange::Key{"WORK_KEY", "sk-1"};
  ASSERT_FALSE(in_force.edit([&](const Config&) -> Result<ConfigChange> { return bad; }));
  EXPECT_EQ(read_dotenv("WORK_KEY", env), "sk-1");

  // The same edit with the key's removal leaves the key.
  bad.key = ConfigChange::Key{"WORK_KEY", ""};
  ASSERT_FALSE(in_force.edit([&](const Config&) -> Result<ConfigChange> { return bad; }));
  EXPECT_EQ(read_dotenv("WORK_KEY", env), "sk-1");

  ConfigChange good = top_level("max_turns", *toml_integer(2));
  good.key = ConfigChange::Key{"WORK_KEY", ""};
  ASSERT_TRUE(in_force.edit([&](const Config&) -> Result<ConfigChange> { return good; }));
  EXPECT_FALSE(read_dotenv("WORK_KEY", env));
  EXPECT_EQ(in_force.current()->max_turns, 2u);
}

// Each edit starts from the file the one before it left: none is lost.
TEST(ConfigEdit, EditsFromManyThreadsRunOneAfterAnother) {
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  ConfigInForce in_force(loaded_from(file, "max_turns = 0\n"));
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto edited = in_force.edit([](const Config& now) -> Result<ConfigChange> {
          // Reads and adds one, so two edits starting from the same value would lose a step. Only
          // strictly serial edits bring 4 threads of 10 to 40.
          return top_level("max_turns", *toml_integer(now.max_turns + 1));
        });
        EXPECT_TRUE(edited) << edited.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(in_force.reload()->max_turns, static_cast<unsigned>(kThreads * kEach));
  EXPECT_EQ(*read_file(file), "max_turns = " + std::to_string(kThreads * kEach) + "\n");
}

}  // namespace
}  // namespace brelk
