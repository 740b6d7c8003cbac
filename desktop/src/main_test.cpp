// The whole shell under Xvfb: its own real core, a paired connection, one
// instance, the window's state as the X server sees it, and the core's end.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/json_read.h"
#include "base/unicode.h"
#include "own_core.h"
#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/running_child.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::RunningChild;

// The build directory also holds the core, `brelk`, so this shell finds one beside it. lone_shell
// copies the program elsewhere to take that core away.
const fs::path kShell = fs::path(BRELK_BINARY_DIR) / "brelk_desktop";

// What the page sees: the injected object, where it is, whether the core
// answers it, and whether leaving the packaged origin or a new window worked.
constexpr const char* kProbe = R"JS(
const out = { b: window.__BRELK__ ?? null, href: location.href };
const loads = Number(sessionStorage.getItem("loads") ?? 0) + 1;
sessionStorage.setItem("loads", String(loads));
out.loads = loads;
if (out.b) {
  const r = await fetch(out.b.baseUrl + "/v1/model", { headers: { Authorization: "Bearer " + out.b.token } }).catch(() => null);
  out.status = r ? r.status : 0;
  out.opened = window.open(out.b.baseUrl + "/", "_blank") !== null;
  if (loads === 1) {
    location.href = out.b.baseUrl + "/v1/model";
    await new Promise((done) => setTimeout(done, 1500));
  }
}
out.after = location.href;
await new Promise((done) => setTimeout(done, 500));
out.text = document.body.innerText;
return out;
)JS";

// One X server for the whole test program, started at the first get(). The tests share its screen,
// and windows are looked up by title and class, so a shell left over from one test would be found
// by the next.
class Display {
 public:
  static Display& get() {
    static Display display;
    return display;
  }
  const std::string& name() const { return name_; }

 private:
  // `-displayfd 1` lets Xvfb choose a free display number and print it on its standard output once
  // it is ready: the line "99" becomes ":99". If no line comes, name_ stays empty, and
  // Shell::SetUp fails on that.
  Display() : xvfb_({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}) {
    auto line = xvfb_.read_line();
    if (line) name_ = ":" + *line;
  }
  RunningChild xvfb_;
  std::string name_;
};

// Gives back what the tool printed and drops its exit code. A tool that fails thus looks like one
// that found nothing, which the polling helpers below treat as "not yet".
std::string x_tool(const std::vector<std::string>& argv, const std::string& display) {
  return testing::run_child(argv, {.env = {{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}}}).out;
}

// The shell's main window (not its tray icon, which has the same title), or "".
std::string window_id(const std::string& display) {
  std::string tree = x_tool({"xwininfo", "-root", "-tree"}, display);
  auto at = tree.find("\"brelk\": (\"brelk_desktop\"");
  if (at == std::string::npos) return "";
  // A line of the tree starts with the window's id, as in `0x1400003 "brelk": ("brelk_desktop"
  // ...`. Searching backwards from the title finds the id of that same line, and the first blank
  // after it ends the id.
  auto start = tree.rfind("0x", at);
  return tree.substr(start, tree.find(' ', start) - start);
}

std::string window_info(const std::string& display) {
  auto id = window_id(display);
  return id.empty() ? "" : x_tool({"xwininfo", "-id", id}, display);
}

struct Place {
  int width = 0, height = 0, x = 0, y = 0;  // x and y on the screen
};

// The first window of the tree whose line holds `marker` and that is larger
// than GTK's 10x10 helper windows.
std::optional<Place> find_window(const std::string& display, const std::string& marker) {
  std::istringstream tree(x_tool({"xwininfo", "-root", "-tree"}, display));
  std::string line;
  while (std::getline(tree, line)) {
    if (line.find(marker) == std::string::npos) continue;
    Place p;
    int rx, ry;
    // Starting after the last ')' keeps digits in a title or class name out of the numbers.
    auto geometry = line.substr(line.rfind(')') + 1);
    // The rest of the line is the size, the offset inside the parent and the place on the screen.
    // From ` 32x32+0+0  +1568+968` the six numbers are 32, 32, 0, 0, 1568 and 968, as %d takes the
    // plus sign along. The offset in the parent is read just to get past it.
    if (std::sscanf(geometry.c_str(), " %dx%d%d%d %d%d", &p.width, &p.height, &rx, &ry, &p.x, &p.y) != 6)
      continue;
    if (p.width > 10 && p.height > 10) return p;
  }
  return std::nullopt;
}

// Looks 100 times with 100 ms between, so it gives up after 10 seconds at the earliest; the runs
// of xwininfo come on top. The window may still be unmapped when it is found.
std::optional<Place> wait_window(const std::string& display, const std::string& marker) {
  for (int i = 0; i < 100; ++i) {
    if (auto p = find_window(display, marker)) return p;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// The first window whose tree line holds `marker` once it is mapped, with its
// geometry read then: a popup is created, moved and kept unmapped between
// uses, so its place before that is not where it shows.
std::optional<Place> wait_viewable_window(const std::string& display, const std::string& marker) {
  for (int i = 0; i < 100; ++i) {
    std::istringstream tree(x_tool({"xwininfo", "-root", "-tree"}, display));
    std::string line;
    while (std::getline(tree, line)) {
      if (line.find(marker) == std::string::npos) continue;
      const auto start = line.find("0x");
      if (start == std::string::npos) continue;
      // The tree does not tell whether a window is mapped, so each candidate is asked by its id.
      // State and geometry come from the same output and so belong together.
      const std::string info = x_tool(
          {"xwininfo", "-id", line.substr(start, line.find(' ', start) - start)}, display);
      if (info.find("Map State: IsViewable") == std::string::npos) continue;
      Place p;
      // Reads the number after a label: atoi skips the blanks, so "Width: 1280" gives 1280. A
      // missing label gives 0, which for width or height then fails the size check.
      const auto number = [&](const char* label) {
        const auto at = info.find(label);
        return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + std::strlen(label));
      };
      p.x = number("Absolute upper-left X:");
      p.y = number("Absolute upper-left Y:");
      p.width = number("Width:");
      p.height = number("Height:");
      if (p.width > 10 && p.height > 10) return p;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Moves the pointer to a place on the screen and clicks there in one run of xdotool. Button 1 is
// the left one, 3 the right one.
void click(const std::string& display, int x, int y, int button) {
  x_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)},
         display);
}

// The map state of the shell's window: "IsViewable", "IsUnMapped", or "" when there is none.
std::string window_state(const std::string& display) {
  std::string info = window_info(display);
  auto at = info.find("Map State: ");
  if (at == std::string::npos) return "";
  // 11 is the length of "Map State: ". The copy starts after the label and stops before the end of
  // the line.
  return info.substr(at + 11, info.find('\n', at) - at - 11);
}

// An empty `state` would wait for the window to be gone, since window_state gives "" when it finds
// none.
bool wait_window_state(const std::string& display, const std::string& state) {
  for (int i = 0; i < 100; ++i) {
    if (window_state(display) == state) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The close button's request, as a window manager delivers it.
void request_close(const std::string& display) {
  // The tests start no window manager, so the script sends the WM_DELETE_WINDOW message itself. It
  // matches title and class together, because the tray icon bears the same title. The sync at its
  // end waits until the server has handled the event, so the message is out when this returns.
  x_tool({"/usr/bin/python3", "-c", R"PY(
from Xlib import X, display, protocol
d = display.Display()
def find(w):
    if w.get_wm_name() == "brelk" and (w.get_wm_class() or ("",))[0] == "brelk_desktop": return w
    for c in w.query_tree().children:
        f = find(c)
        if f: return f
w = find(d.screen().root)
proto = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
w.send_event(protocol.event.ClientMessage(window=w, client_type=proto, data=(32, [delete, X.CurrentTime, 0, 0, 0])))
d.sync()
)PY"},
         display);
}

// Saves the whole screen for a person to look at. No test reads the picture, and a failure to take
// it goes unreported.
void screenshot(const std::string& display, const fs::path& to) {
  x_tool(
      {"/usr/bin/python3", "-c",
       "import gi, sys\ngi.require_version('Gdk', '3.0')\nfrom gi.repository import Gdk\n"
       "w = Gdk.get_default_root_window()\n"
       "Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height()).savev(sys.argv[1], 'png', [], [])",
       to.string()},
      display);
}

// The process ids of `pid`'s children whose command line holds `word`.
std::vector<long> children_running(long pid, const std::string& word) {
  std::vector<long> out;
  std::error_code ec;
  // Linux lists children per thread, under the thread that started them, so every thread of the
  // process has to be asked. With `ec` a process that is gone gives an empty list instead of an
  // exception.
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    auto children = read_file(task.path() / "children");
    if (!children.ok()) continue;
    std::istringstream in(*children);
    long child;
    while (in >> child) {
      auto cmdline = read_file(fmt::format("/proc/{}/cmdline", child));
      // The arguments in cmdline are separated by zero bytes, which std::string::find walks over,
      // so `word` may stand in any argument. A child that has exited but is not yet reaped has an
      // empty cmdline and is not counted.
      if (cmdline.ok() && cmdline->find(word) != std::string::npos) out.push_back(child);
    }
  }
  return out;
}

// One run of the shell in a home of its own; killed at the end of the scope
// at the latest, and after a minute whatever happens.
class ShellRun {
 public:
  // The child is started before the watchdog, whose thread reads child_. Each test picks its
  // script through `probe`: the shell runs it in the page and prints what it returns, which
  // probe() then reads.
  explicit ShellRun(const fs::path& home, const fs::path& shell = kShell,
                    const std::string& probe = kProbe) {
    env_ = environment(home, probe);
    child_ = std::make_unique<RunningChild>(std::vector<std::string>{shell.string()}, env_);
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      // wait_for returns the value of done_. True means the destructor woke the thread and nothing
      // is killed; false after 90 seconds means the shell has hung and gets SIGKILL, so that it
      // cannot hold up the whole run.
      if (!done_cv_.wait_for(lock, 90s, [this] { return done_; })) ::kill(child_->pid(), SIGKILL);
    });
  }
  ~ShellRun() {
    // After stop() the child has been waited for already, and its process id may belong to another
    // process by now.
    if (!reaped_) child_->kill_and_wait(SIGKILL);
    {
      // done_ changes under the mutex, so the watchdog cannot test it, miss the notification and
      // then sleep out its full time.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    // The thread uses mutex_, done_cv_ and child_, so it must have ended before the members are
    // destroyed.
    watchdog_.join();
  }

  // Static, so that a test can also start the shell through run_child with the same settings, when
  // it expects the shell to end by itself. The runtime and temporary directories lie inside
  // `home`, which keeps the runs apart and lets a test check that nothing was left in "tmp".
  static std::map<std::string, std::string> environment(const fs::path& home,
                                                        const std::string& probe = kProbe) {
    auto env = testing::isolated_env(home);
    env["DISPLAY"] = Display::get().name();
    env["XDG_RUNTIME_DIR"] = (home / "run").string();
    env["TMPDIR"] = (home / "tmp").string();
    env["BRELK_DESKTOP_PROBE"] = probe;
    // Keeps GTK from looking for the accessibility bus, which the test session does not have; the
    // warning about it would be a stray line on the output.
    env["NO_AT_BRIDGE"] = "1";
    fs::create_directories(home / "run");
    // The XDG rules ask for a runtime directory that its owner alone can enter.
    fs::permissions(home / "run", fs::perms::owner_all);
    fs::create_directories(home / "tmp");
    return env;
  }

  // The next probe result of the page.
  boost::json::object probe() {
    // Blocks until the shell prints a line or its output ends. A line that is no probe result, or
    // one whose JSON is no object, fails the test, but reading goes on to the next. If the shell
    // ends first the object is empty, so callers check it with contains() before they go into its
    // parts.
    while (auto line = child_->read_line()) {
      if (line->starts_with("probe: ")) {
        auto v = parse_json(line->substr(7));
        if (v.ok() && v->is_object()) return v->as_object();
      }
      ADD_FAILURE() << *line;
    }
    ADD_FAILURE() << "the shell ended before its page reported";
    return {};
  }

  pid_t pid() const { return child_->pid(); }
  const std::map<std::string, std::string>& env() const { return env_; }
  // The wait status after `signal`.
  int stop(int signal) {
    // Set first, so that the destructor does not signal and wait a second time. The caller gets
    // the raw wait status, which tells an exit code from death by a signal.
    reaped_ = true;
    return child_->kill_and_wait(signal);
  }

 private:
  std::map<std::string, std::string> env_;
  std::unique_ptr<RunningChild> child_;
  bool reaped_ = false;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  // Started in the constructor's body, when the mutex, the condition variable and done_ that it
  // waits on already exist.
  std::thread watchdog_;
};

// A missing key or a value of another type gives "", so a comparison fails with a readable message
// instead of throwing.
std::string text_of(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Ends `shell` by SIGTERM: an orderly quit exits 0.
void expect_orderly_quit(ShellRun& shell) {
  // SIGTERM reaches quit_shell through the main loop, which must then return 0 from main. A shell
  // that died of the signal itself fails WIFEXITED.
  int status = shell.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Starts `program` once more: with no core beside it and none to use, it refuses.
void expect_wants_its_own_core(const fs::path& program, const fs::path& home) {
  // run_child returns when the shell has ended. 101 is the exit code of fail_start, and the text
  // goes on with the path where the core was looked for, hence starts_with.
  auto r = testing::run_child({program.string()}, {.env = ShellRun::environment(home)});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_TRUE(r.err.starts_with("нет ядра рядом с окном: ")) << r.err;
}

// Gives the tests the shared display. A missing X server fails each test here, before any shell is
// started.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Display::get().name().empty()) << "Xvfb did not start"; }
  const std::string& display() { return Display::get().name(); }
};

TEST_F(Shell, OwnCoreWindowOneInstanceAndOrderlyQuit) {
  TempDir home;
  ShellRun shell(home.path());
  auto page = shell.probe();
  ASSERT_TRUE(page.contains("b")) << boost::json::serialize(page);
  const auto& b = page["b"].as_object();
  // The page must hold the very token that the core wrote into its data directory. The file's text
  // is trimmed because blanks around the token do not belong to it.
  auto token = read_file(home.path() / "data" / "api.token");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(text_of(b, "token"), std::string(trim(*token)));
  EXPECT_TRUE(text_of(b, "baseUrl").starts_with("http://127.0.0.1:"));
  EXPECT_EQ(b.at("shell"), true);
  EXPECT_EQ(b.at("remote"), false);
  // `href` is taken when the script starts. `after`, checked below, is taken 1.5 seconds after the
  // script tried to go to the core's own address, so the two being equal shows that the page
  // stayed where it was.
  EXPECT_EQ(text_of(page, "href"), "brelk://app/index.html");
  EXPECT_EQ(page["status"], 200);
  // Leaving the packaged origin and new windows are refused.
  EXPECT_EQ(text_of(page, "after"), "brelk://app/index.html");
  EXPECT_EQ(page["opened"], false);
  EXPECT_NE(text_of(page, "text").find("агент с инструментами"), std::string::npos);
  // The ready file and its private directory are gone.
  EXPECT_TRUE(fs::is_empty(home.path() / "tmp"));

  ASSERT_TRUE(wait_window_state(display(), "IsViewable"));
  std::string info = window_info(display());
  EXPECT_NE(info.find("Width: 1280"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 860"), std::string::npos) << info;
  screenshot(display(), fs::path(BRELK_BINARY_DIR) / "desktop" / "brelk_desktop_window.png");

  // Closing hides; a second start shows it again and exits at once.
  request_close(display());
  EXPECT_TRUE(wait_window_state(display(), "IsUnMapped"));
  // Run with the first shell's environment, so it finds the same lock and port file. It must send
  // its show and return 0, while the first shell brings the window back.
  auto second = testing::run_child({kShell.string()}, {.env = shell.env()});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(wait_window_state(display(), "IsViewable"));

  // The id has to be read while the shell lives: once the parent is gone, the core can no longer
  // be found among its children.
  auto cores = children_running(shell.pid(), "serve");
  ASSERT_EQ(cores.size(), 1u);
  expect_orderly_quit(shell);
  EXPECT_TRUE(testing::wait_process_gone(cores[0]));
  EXPECT_EQ(window_state(display()), "");
}

TEST_F(Shell, TrayIconShowsTheWindowAndItsMenuReloadsAndQuits) {
  // An XEmbed tray, as a desktop without a StatusNotifier host offers it.
  RunningChild tray(
      {"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32"},
      {{"DISPLAY", display()}, {"PATH", "/usr/bin:/bin"}});
  TempDir home;
  ShellRun shell(home.path());
  auto first = shell.probe();
  ASSERT_TRUE(first.contains("b"));
  // The icon bears the window's title but the class "main", which tells it from the shell's window
  // of class "brelk_desktop".
  auto icon = wait_window(display(), "\"brelk\": (\"main\" \"main\")");
  ASSERT_TRUE(icon) << x_tool({"xwininfo", "-root", "-tree"}, display());
  // The middle of the icon on the screen, used for each later click: 32 wide at x 1568 gives 1584.
  const int ix = icon->x + icon->width / 2, iy = icon->y + icon->height / 2;

  request_close(display());
  ASSERT_TRUE(wait_window_state(display(), "IsUnMapped"));
  click(display(), ix, iy, 1);
  EXPECT_TRUE(wait_window_state(display(), "IsViewable"));
  // find_window also sees windows that are not mapped, so this excludes even a menu that was
  // created and not yet shown.
  EXPECT_FALSE(find_window(display(), "\"brelk_desktop\": (\"brelk_desktop\""))
      << "the left button opens no menu";

  // The menu's three items stack evenly; the second reloads the page.
  auto item = [&](int index) {
    click(display(), ix, iy, 3);
    auto menu = wait_viewable_window(display(), "\"brelk_desktop\": (\"brelk_desktop\"");
    // A failed ASSERT leaves just this lambda; the test itself goes on and fails at its next
    // check.
    ASSERT_TRUE(menu);
    // Aims at the middle of an item: each takes a third of the height, so its middle lies at an
    // odd sixth. In a menu 90 high, item 1 is clicked at 90 * 3 / 6 = 45 and item 2 at 90 * 5 / 6
    // = 75.
    click(display(), menu->x + menu->width / 2, menu->y + menu->height * (2 * index + 1) / 6, 1);
  };
  item(1);
  auto reloaded = shell.probe();
  // The count lives in sessionStorage, which outlasts a reload of the same window, so 2 shows that
  // this page was loaded again. The script tries to leave the page on the first load alone, so the
  // second one reports sooner.
  EXPECT_EQ(reloaded["loads"], 2);
  EXPECT_EQ(reloaded["b"], first["b"]);

  auto cores = children_running(shell.pid(), "serve");
  ASSERT_EQ(cores.size(), 1u);
  item(2);
  EXPECT_TRUE(testing::wait_process_gone(cores[0]));
  EXPECT_TRUE(testing::wait_process_gone(shell.pid()));
  // The shell has ended by now, so the signal has no effect: the call collects the status it
  // exited with, which must be 0.
  int status = shell.stop(SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Shell, KillingTheShellEndsItsCore) {
  TempDir home;
  ShellRun shell(home.path());
  shell.probe();
  auto cores = children_running(shell.pid(), "serve");
  ASSERT_EQ(cores.size(), 1u);
  // SIGKILL cannot be caught, so neither quit_shell nor the end of main runs. The core has to end
  // without any help from the shell's own code.
  shell.stop(SIGKILL);
  EXPECT_TRUE(testing::wait_process_gone(cores[0]));
}

// Every process whose process group is `group`.
std::vector<long> group_members(long group) {
  std::vector<long> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Entries of /proc made of digits alone are processes; the others, such as "meminfo", are
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_file(entry.path() / "stat");
    if (!stat.ok()) continue;
    // pid (comm) state ppid pgrp …: the command ends at the last ')'.
    std::istringstream fields(stat->substr(stat->rfind(')') + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    // From `812 (sleep) S 700 812 ...` this reads S, 700 and 812. A zombie has finished and just
    // waits to be collected, so it does not count as a live member.
    if (fields >> state >> ppid >> pgrp && pgrp == group && state != "Z") out.push_back(std::stol(name));
  }
  return out;
}

// Waits, with a generous guard, until no live process is left in `group`.
bool wait_group_gone(long group) {
  // 600 rounds of 100 ms make at least a minute. An empty group ends the wait at once.
  for (int i = 0; i < 600; ++i) {
    if (group_members(group).empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

int port_of(const std::string& base_url) { return std::stoi(base_url.substr(base_url.rfind(':') + 1)); }

TEST_F(Shell, KillingTheShellEndsTheToolsItsCoreRuns) {
  TempDir home;
  const fs::path pid_file = home.path() / "tool.pid";
  // The shell of the tool writes its own id under a temporary name and then renames the file, so
  // the test cannot read a half-written number. `exec` puts sleep in the place of that shell,
  // under the same id, so the id in the file is that of the long-running process.
  const boost::json::object args{
      {"command",
       fmt::format("echo $$ > {0}.tmp && mv {0}.tmp {0}; exec sleep 600", pid_file.string())}};
  // Two scripted replies: the first asks for the tool "run" with the command above, the second
  // would close the turn. The doubled braces are fmt's way to write a single one.
  testing::ModelServer model(
      fmt::format(R"([{{"kind": "tool_calls", "calls": [{{"name": "run", "arguments": {}}}]}},
                                             {{"kind": "text", "content": "готово"}}])",
                  boost::json::serialize(args)));
  // The settings and the key must be in place before the shell starts its core.
  testing::write_serve_config(home.path(), model.base_url());
  ASSERT_TRUE(write_file(home.path() / "config" / ".env", "BRELK_API_KEY=test-key\n"));
  ShellRun shell(home.path());
  auto page = shell.probe();
  ASSERT_TRUE(page.contains("b")) << boost::json::serialize(page);
  const auto& b = page["b"].as_object();
  const int port = port_of(text_of(b, "baseUrl"));
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + text_of(b, "token")},
      {"Content-Type", "application/json"}};
  // The test speaks to the core over HTTP with the address and token that the page was given,
  // without going through the page itself.
  auto created = testing::http_request(port, "POST", "/v1/sessions", headers,
                                       R"({"command_id": "1-1", "surface": "web"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string session(boost::json::parse(created.body).at("id").as_string());
  auto posted = testing::http_request(port, "POST", "/v1/sessions/" + session + "/messages", headers,
                                      R"({"command_id": "1-2", "text": "подожди"})");
  ASSERT_EQ(posted.status, 202) << posted.body;

  std::optional<long> tool;
  // 202 says the message was accepted, not that the tool has run, so the file is polled for, up to
  // at least a minute. An empty file counts as not there yet.
  for (int i = 0; i < 600 && !tool; ++i) {
    if (auto text = read_file(pid_file); text.ok() && !trim(*text).empty()) {
      tool = std::stol(*text);
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(tool) << "the tool never ran";
  // The check of the group at the end means something just when the tool leads a group that holds
  // nothing else. This makes sure of it while the tool is still running.
  ASSERT_EQ(group_members(*tool), std::vector<long>{*tool}) << "the tool leads a group of its own";
  auto cores = children_running(shell.pid(), "serve");
  ASSERT_EQ(cores.size(), 1u);

  shell.stop(SIGKILL);
  const bool gone = wait_group_gone(*tool);
  EXPECT_TRUE(gone) << "the tool outlived the shell";
  // Clean-up after a failure, so that the sleep of 600 seconds does not stay behind. A negative id
  // addresses the whole group.
  if (!gone) ::kill(static_cast<pid_t>(-*tool), SIGKILL);
  EXPECT_TRUE(testing::wait_process_gone(cores[0]));
}

TEST_F(Shell, BesideARunningServeOnItsDataDirectoryTheShellSaysWhatToDoAndEnds) {
  TempDir home;
  // Another core holds the data directory.
  testing::ServeProcess holder({.home = home.path()});
  // The shell is expected to give up by itself, so it runs under run_child, which hands back its
  // exit code and error text.
  auto r = testing::run_child({kShell.string()}, {.env = ShellRun::environment(home.path())});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.err, std::string(kDataDirTakenText) + "\n");
  EXPECT_EQ(window_state(display()), "");
  // The refused shell must leave the core that holds the directory running.
  EXPECT_TRUE(holder.running());
}

// A copy of the shell in a directory of its own, with `core` as its brelk.
fs::path lone_shell(const fs::path& dir, const std::optional<std::string>& core = std::nullopt) {
  fs::create_directories(dir);
  fs::copy_file(kShell, dir / "brelk_desktop", fs::copy_options::overwrite_existing);
  // Without `core` the directory holds no brelk, so a shell that needs its own core cannot start.
  // A text given here is written as a script and made executable.
  if (core) {
    EXPECT_TRUE(write_file(dir / "brelk", *core));
    ::chmod((dir / "brelk").c_str(), 0755);
  }
  return dir / "brelk_desktop";
}

TEST_F(Shell, StartUpFailureEndsWith101AndItsTextBeforeAnyWindow) {
  TempDir home;
  auto env = ShellRun::environment(home.path());
  auto shell = lone_shell(home.path() / "bin");
  auto r = testing::run_child({shell.string()}, {.env = env});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.err, "нет ядра рядом с окном: " + (home.path() / "bin" / "brelk").string() + "\n");

  // A core that never names its url; it dies with the shell.
  auto pid_file = home.path() / "core.pid";
  shell = lone_shell(home.path() / "bin2",
                     fmt::format("#!/bin/sh\necho $$ > {}\n"
                                 "printf '{{\"token_file\": \"x\"}}' > \"$BRELK_READY_FILE\"\n"
                                 "exec sleep 60\n",
                                 pid_file.string()));
  r = testing::run_child({shell.string()}, {.env = env});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.err, "ядро не сообщило url\n");
  auto pid = read_file(pid_file);
  ASSERT_TRUE(pid.ok());
  // The script would sleep for a minute, so its process is gone in time just because the shell
  // ended it on its way out.
  EXPECT_TRUE(testing::wait_process_gone(std::stol(*pid)));
  EXPECT_EQ(window_state(display()), "");
}

TEST_F(Shell, ACountingStoredConnectionStartsNoCore) {
  TempDir home;
  auto shell = lone_shell(home.path() / "bin");  // no core beside it at all
  auto dir = home.path() / ".config" / "ru.morvane.brelk";
  fs::create_directories(dir);
  // 32 bytes and two blanks. The page must get the blanks too, as the token is passed on just as
  // it is stored.
  const std::string token = std::string(32, 't') + "  ";
  ASSERT_TRUE(write_file(dir / "connection.json",
                         "{\n  \"base_url\": \"https://core.example:8443\",\n  \"token\": \"" + token +
                             "\"\n}"));
  {
    ShellRun run(home.path(), shell);
    auto page = run.probe();
    ASSERT_TRUE(page.contains("b"));
    const auto& b = page["b"].as_object();
    EXPECT_EQ(text_of(b, "baseUrl"), "https://core.example:8443");
    EXPECT_EQ(text_of(b, "token"), token);
    EXPECT_EQ(b.at("remote"), true);
    // Looks for "brelk" in the command lines, which would match a core started from any directory.
    EXPECT_TRUE(children_running(run.pid(), "brelk").empty());
    expect_orderly_quit(run);
  }
  // One byte short: the shell wants its own core and finds none.
  ASSERT_TRUE(write_file(dir / "connection.json",
                         "[\"https://core.example:8443\", \"" + std::string(31, 't') + "\"]"));
  // The list form of the file is accepted as well, as store_paired shows, so the token of 31 bytes
  // is the one thing that makes this connection not count.
  expect_wants_its_own_core(shell, home.path());
}

// The page's calls of the shell's command bridge, as the web client makes
// them; a rejection becomes {error: <text>}.
constexpr const char* kBridgeHelpers = R"JS(
const key = window.__BRELK_SHELL_KEY__;
const settle = (promise) => promise.then((value) => ({ value }), (e) => ({ error: e?.message ?? String(e) }));
const send = (message, to = window) => settle(Promise.resolve().then(() => to.webkit.messageHandlers.brelk.postMessage(message)));
const run = (command, args = {}) => send({ command, args, key });
)JS";

// The helpers are put in front after the body has been through fmt::format. That is why braces are
// single in the helpers and doubled in the bodies that are formatted.
std::string bridge_probe(const std::string& body) { return std::string(kBridgeHelpers) + body; }

fs::path shell_data_dir(const fs::path& home) { return home / ".config" / "ru.morvane.brelk"; }

// lstat looks at the entry itself and does not follow a link. The mask drops the file type, so a
// regular file of mode 0100600 gives 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A stored connection that counts, to a core that is never contacted.
void store_paired(const fs::path& home) {
  fs::create_directories(shell_data_dir(home));
  ASSERT_TRUE(write_file(shell_data_dir(home) / "connection.json",
                         "[\"https://core.example:8443\", \"" + std::string(40, 'p') + "\"]"));
}

const std::string kAddressError = "адрес должен начинаться с http:// или https://";
const std::string kTokenError = "токен подозрительно короткий";

// The shortest token that is accepted. The length counts in bytes, not letters: the 16 Cyrillic
// letters below take two bytes each in UTF-8 and pass as well.
const std::string k32(32, 'a');
const std::string cyrillic16 = "абвгдежзийклмноп";  // 32 bytes

TEST_F(Shell, SetRemoteThroughTheBridge) {
  struct Case {
    std::string base_url, token;
    std::string error;                           // empty: accepted
    std::string stored_url, stored_token = k32;  // the connection afterwards
  } cases[] = {
      {"  http://127.0.0.1:7420///  ", k32, "", "http://127.0.0.1:7420"},
      {"HTTP://127.0.0.1:7420", k32, kAddressError, "http://127.0.0.1:7420"},
      {"https://", k32, kAddressError, "http://127.0.0.1:7420"},
      {"http:///", k32, kAddressError, "http://127.0.0.1:7420"},
      {"127.0.0.1:7420", k32, kAddressError, "http://127.0.0.1:7420"},
      {"http://h", std::string(31, 'b'), kTokenError, "http://127.0.0.1:7420"},
      {"\u00a0https://core.example/base//\t", "  " + k32 + "\u3000", "", "https://core.example/base"},
      {"https://ядро.example/", cyrillic16, "", "https://ядро.example", cyrillic16},
      {"http://h", "абвгдежзийклмноa", kTokenError, "https://ядро.example", cyrillic16},  // 31 bytes
  };
  boost::json::array table;
  // The table goes into the script as JSON, which is also valid JavaScript, so quotes and blanks
  // in the values need no care.
  for (const auto& c : cases) table.push_back(boost::json::array{c.base_url.c_str(), c.token.c_str()});

  TempDir home;
  store_paired(home.path());
  // Opened up on purpose: the check for 0700 at the end then shows that storing a connection
  // closes the directory again.
  fs::permissions(shell_data_dir(home.path()), fs::perms(0755));
  // The stored pair lets this copy start without a core beside it, and the commands under test
  // need none either.
  ShellRun shell(home.path(), lone_shell(home.path() / "bin"),
                 bridge_probe(fmt::format(R"JS(
const out = {{ key: typeof key, cases: [] }};
for (const [baseUrl, token] of {}) {{
  const r = await run("set_remote", {{ baseUrl, token }});
  r.connection = (await run("connection")).value;
  out.cases.push(r);
}}
out.no_token = await run("set_remote", {{ baseUrl: "http://h" }});
out.number = await run("set_remote", {{ baseUrl: 7, token: "x" }});
out.unknown = await run("format_disk");
out.unkeyed = await send({{ command: "connection", args: {{}} }});
out.wrong_key = await send({{ command: "connection", args: {{}}, key: key + "0" }});
const frame = document.createElement("iframe");
document.body.appendChild(frame);
out.frame_key = typeof frame.contentWindow.__BRELK_SHELL_KEY__;
out.frame = await send({{ command: "clear_remote", args: {{}} }}, frame.contentWindow);
out.last = (await run("connection")).value;
return out;
)JS",
                                          boost::json::serialize(table))));
  auto page = shell.probe();
  ASSERT_TRUE(page.contains("cases")) << boost::json::serialize(page);
  EXPECT_EQ(text_of(page, "key"), "string");
  const auto& results = page["cases"].as_array();
  // The loop below uses the same index for results and cases, so their numbers must agree first.
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.base_url + " | " + c.token);
    const auto& r = results[i].as_object();
    if (c.error.empty()) {
      // An accepted set_remote answers with null. The helper turns that into {value: null}, and a
      // rejection into {error: text}.
      EXPECT_EQ(r.at("value"), nullptr) << boost::json::serialize(r);
    } else {
      EXPECT_EQ(text_of(r, "error"), c.error) << boost::json::serialize(r);
    }
    EXPECT_EQ(r.at("connection"),
              (boost::json::object{{"base_url", c.stored_url}, {"token", c.stored_token}}));
  }
  EXPECT_EQ(text_of(page["no_token"].as_object(), "error"), "команда set_remote: нет аргумента token");
  EXPECT_EQ(text_of(page["number"].as_object(), "error"),
            "команда set_remote: аргумент baseUrl должен быть строкой");
  EXPECT_EQ(text_of(page["unknown"].as_object(), "error"), "неизвестная команда окна: format_disk");
  EXPECT_EQ(text_of(page["unkeyed"].as_object(), "error"),
            "команды принимаются только от страницы приложения");
  EXPECT_EQ(text_of(page["wrong_key"].as_object(), "error"),
            "команды принимаются только от страницы приложения");
  // A frame inside the page gets no key, and its own call changes nothing.
  EXPECT_EQ(text_of(page, "frame_key"), "undefined");
  EXPECT_EQ(text_of(page["frame"].as_object(), "error"),
            "команды принимаются только от страницы приложения");
  // The frame's call was clear_remote, which would have left no connection, so finding the last
  // accepted one here shows that the refused call changed nothing.
  EXPECT_EQ(page["last"],
            (boost::json::object{{"base_url", "https://ядро.example"}, {"token", cyrillic16}}));

  const auto file = shell_data_dir(home.path()) / "connection.json";
  auto text = read_file(file);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n  \"base_url\": \"https://ядро.example\",\n  \"token\": \"" + cyrillic16 + "\"\n}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  // No temporary file may stay beside the stored connection.
  EXPECT_FALSE(fs::exists(file.parent_path() / "connection.tmp"));
  expect_orderly_quit(shell);
}

TEST_F(Shell, ClearRemoteForgetsThePairedCoreForTheNextStart) {
  TempDir home;
  store_paired(home.path());
  auto lone = lone_shell(home.path() / "bin");  // no core beside it
  {
    // The script clears twice, tries to reopen and asks for the connection after that, all in one
    // page load. `before` shows that the paired core was in use at first.
    ShellRun shell(home.path(), lone, bridge_probe(R"JS(
const out = { before: (await run("connection")).value };
out.clear = await run("clear_remote");
out.again = await run("clear_remote");
out.reopen = await run("reopen");
out.after = (await run("connection")).value;
return out;
)JS"));
    auto page = shell.probe();
    ASSERT_TRUE(page.contains("before")) << boost::json::serialize(page);
    EXPECT_EQ(page["before"], (boost::json::object{{"base_url", "https://core.example:8443"},
                                                   {"token", std::string(40, 'p')}}));
    EXPECT_EQ(page["clear"], (boost::json::object{{"value", nullptr}}));
    EXPECT_EQ(page["again"], (boost::json::object{{"value", nullptr}})) << "no file is no failure";
    // With the pair forgotten and no own core running there is nothing to open, so reopen has to
    // fail. The page lives on to report it.
    EXPECT_EQ(text_of(page["reopen"].as_object(), "error"), "нет соединения");
    EXPECT_EQ(page["after"], nullptr);
    EXPECT_FALSE(fs::exists(shell_data_dir(home.path()) / "connection.json"));
    // The window stays as it was.
    EXPECT_EQ(window_state(display()), "IsViewable");
    expect_orderly_quit(shell);
  }
  // The next start wants its own core, and this copy has none.
  expect_wants_its_own_core(lone, home.path());
}

TEST_F(Shell, ReopenRebuildsTheWindowOnItsOwnCoreThenOnThePairedCore) {
  testing::ServeProcess paired;
  const std::string target = fmt::format("http://127.0.0.1:{}", paired.port());
  TempDir home;
  // The script runs in three windows. The first is on the own core and just asks for a reopen; the
  // second, on the same core, stores the paired one and asks again; the third reports from the
  // paired core. The first two differ by a mark in localStorage, which outlasts the rebuilding of
  // the window. The reopen is put off with setTimeout so that the result gets out before the page
  // goes away.
  ShellRun shell(home.path(), kShell,
                 bridge_probe(fmt::format(R"JS(
const b = window.__BRELK__;
if (b.baseUrl !== {0}) {{
  const rebuilt = localStorage.getItem("rebuilt") === "yes";
  localStorage.setItem("rebuilt", "yes");
  const out = {{ phase: rebuilt ? "own again" : "own", b, connection: (await run("connection")).value }};
  if (rebuilt) out.set = await run("set_remote", {{ baseUrl: " " + {0} + "/ ", token: {1} }});
  // The window goes away with this page; its answer is not awaited.
  setTimeout(() => run("reopen"), 0);
  return out;
}}
const r = await fetch(b.baseUrl + "/v1/model", {{ headers: {{ Authorization: "Bearer " + b.token }} }}).catch(() => null);
return {{ phase: "paired", b, status: r ? r.status : 0, connection: (await run("connection")).value }};
)JS",
                                          boost::json::serialize(boost::json::value(target)),
                                          boost::json::serialize(boost::json::value(paired.token())))));
  auto first = shell.probe();
  ASSERT_EQ(text_of(first, "phase"), "own") << boost::json::serialize(first);
  const auto& own = first["b"].as_object();
  EXPECT_EQ(own.at("remote"), false);
  // The bridge names the address base_url, while the object injected into the page calls it
  // baseUrl. Both must describe the same core.
  EXPECT_EQ(first["connection"],
            (boost::json::object{{"base_url", own.at("baseUrl")}, {"token", own.at("token")}}));

  auto again = shell.probe();
  ASSERT_EQ(text_of(again, "phase"), "own again") << boost::json::serialize(again);
  // The same port and token show that the window was rebuilt on the running core and not on a
  // newly started one.
  EXPECT_EQ(again["b"], first["b"]);
  EXPECT_EQ(again["set"], (boost::json::object{{"value", nullptr}}));
  auto cores = children_running(shell.pid(), "serve");
  ASSERT_EQ(cores.size(), 1u);

  auto second = shell.probe();
  ASSERT_EQ(text_of(second, "phase"), "paired") << boost::json::serialize(second);
  EXPECT_EQ(second["b"], (boost::json::object{{"baseUrl", target},
                                              {"token", paired.token()},
                                              {"shell", true},
                                              {"remote", true}}));
  EXPECT_EQ(second["status"], 200);
  EXPECT_EQ(second["connection"],
            (boost::json::object{{"base_url", target}, {"token", paired.token()}}));
  auto text = read_file(shell_data_dir(home.path()) / "connection.json");
  ASSERT_TRUE(text.ok());
  // The page sent the address with a blank before it and "/ " behind it; the stored one has
  // neither.
  EXPECT_EQ(*text, "{\n  \"base_url\": \"" + target + "\",\n  \"token\": \"" + paired.token() + "\"\n}");
  // One window, and the own core keeps running until the shell ends.
  EXPECT_TRUE(wait_window_state(display(), "IsViewable"));
  // Compares process ids, so a core that was ended and started anew would be noticed, although the
  // count would still be one.
  EXPECT_EQ(children_running(shell.pid(), "serve"), cores);
  expect_orderly_quit(shell);
  EXPECT_TRUE(testing::wait_process_gone(cores[0]));
}

TEST_F(Shell, AnUnwritableDataDirectoryStillPairsTheWindowForThisRun) {
  testing::ServeProcess paired;
  const std::string target = fmt::format("http://127.0.0.1:{}", paired.port());
  TempDir home;
  // The data directory's place is taken by a file.
  fs::create_directories(shell_data_dir(home.path()).parent_path());
  // A plain file in the directory's place makes storing fail for any user, where removed write
  // permission would not stop root.
  ASSERT_TRUE(write_file(shell_data_dir(home.path()), "not a directory"));
  const std::string probe = bridge_probe(
      fmt::format(R"JS(
const b = window.__BRELK__;
if (b.baseUrl !== {0}) {{
  const set = await run("set_remote", {{ baseUrl: {0}, token: {1} }});
  setTimeout(() => run("reopen"), 0);
  return {{ phase: "own", set }};
}}
const r = await fetch(b.baseUrl + "/v1/model", {{ headers: {{ Authorization: "Bearer " + b.token }} }}).catch(() => null);
return {{ phase: "paired", remote: b.remote, status: r ? r.status : 0 }};
)JS",
                  boost::json::serialize(boost::json::value(target)),
                  boost::json::serialize(boost::json::value(paired.token()))));
  {
    ShellRun shell(home.path(), kShell, probe);
    auto first = shell.probe();
    ASSERT_EQ(text_of(first, "phase"), "own") << boost::json::serialize(first);
    // set_remote reports success even though nothing could be stored: the new connection holds in
    // memory for this run.
    EXPECT_EQ(first["set"], (boost::json::object{{"value", nullptr}}));
    auto second = shell.probe();
    ASSERT_EQ(text_of(second, "phase"), "paired") << boost::json::serialize(second);
    EXPECT_EQ(second["remote"], true);
    EXPECT_EQ(second["status"], 200);
    // The first shell must have ended before the next one starts in the same home, or the second
    // would take itself for a second instance.
    shell.stop(SIGTERM);
  }
  // Nothing was stored: the next start is on the own core again.
  EXPECT_EQ(*read_file(shell_data_dir(home.path())), "not a directory");
  // The same script in the same home. The phase "own" shows that the pair did not outlast the
  // first shell.
  ShellRun again(home.path(), kShell, probe);
  EXPECT_EQ(text_of(again.probe(), "phase"), "own");
}

// Driving the page as a user does: wait for an element, press buttons by their
// text, type into the fields of a React form.
constexpr const char* kPageHelpers = R"JS(
const until = async (find) => {
  for (let i = 0; i < 400; ++i) {
    const found = find();
    if (found) return found;
    await new Promise((next) => setTimeout(next, 50));
  }
  return null;
};
// A button by the text it starts with (a disclosure mark may follow).
const button = (text) => until(() => [...document.querySelectorAll("button")].find((b) => b.textContent.trim().startsWith(text)));
const press = async (text) => {
  const b = await button(text);
  if (!b) throw new Error("no button " + text);
  b.click();
};
const type = (input, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
};
)JS";

// An invitation opened on `core` with `brelk pair`; its code.
std::string open_invitation(const testing::ServeProcess& core, const fs::path& dir) {
  // The token reaches the command line tool in a file, so it does not appear among the arguments
  // of the process.
  auto token_file = dir / "core.token";
  EXPECT_TRUE(write_file(token_file, core.token()));
  auto r = testing::run_child({(fs::path(BRELK_BINARY_DIR) / "brelk").string(), "pair", "--endpoint",
                               fmt::format("http://127.0.0.1:{}", core.port()), "--token-file",
                               token_file.string()},
                              {.env = testing::isolated_env(dir)});
  const std::string prefix = "Код пейринга: ";
  EXPECT_TRUE(r.out.starts_with(prefix)) << r.out << r.err;
  // The code is the seven characters after the prefix. size() and substr both count bytes, so the
  // Cyrillic prefix is skipped whole.
  return r.out.substr(prefix.size(), 7);
}

TEST_F(Shell, PairingFromTheSettingsDialogReopensTheWindowOnThePairedCore) {
  testing::ServeProcess paired;
  const std::string target = fmt::format("http://127.0.0.1:{}", paired.port());
  TempDir home;
  // The invitation is opened first, as its code is written into the script that fills in the form.
  const std::string code = open_invitation(paired, home.path());
  // On the own core the script fills in the form and puts off the click, so that its result is out
  // before the window is rebuilt. If pairing fails, the observer saves the error text and reloads
  // the page; the next run of the script then reports the phase "failed", and the test shows that
  // text instead of waiting for a window that does not come.
  ShellRun shell(home.path(), kShell,
                 std::string(kPageHelpers) +
                     fmt::format(R"JS(
const b = window.__BRELK__;
if (b.baseUrl !== {0}) {{
  if (sessionStorage.getItem("paired-error") !== null) return {{ phase: "failed", error: sessionStorage.getItem("paired-error") }};
  await press("настройки");
  await press("подключить чужое ядро…");
  const form = await until(() => document.querySelector("form.pair"));
  type(form.querySelector("input[name=address]"), " " + {0} + "/ ");
  type(form.querySelector("input[name=code]"), {1});
  type(form.querySelector("input[name=device]"), "окно");
  // A failure stays on this page: it reloads to tell the test.
  new MutationObserver(() => {{
    const error = document.querySelector(".pair__error");
    if (!error) return;
    sessionStorage.setItem("paired-error", error.textContent);
    location.reload();
  }}).observe(document.body, {{ childList: true, subtree: true }});
  setTimeout(() => form.querySelector("button[type=submit]").click(), 0);
  return {{ phase: "own", remote: b.remote }};
}}
const r = await fetch(b.baseUrl + "/v1/model", {{ headers: {{ Authorization: "Bearer " + b.token }} }}).catch(() => null);
await press("настройки");
const where = await until(() => document.querySelector(".conn__where"));
return {{ phase: "paired", b, status: r ? r.status : 0, host: localStorage.getItem("brelk-pair-host"),
         where: where ? where.innerText : null }};
)JS",
                                 boost::json::serialize(boost::json::value(target)),
                                 boost::json::serialize(boost::json::value(code))));
  auto first = shell.probe();
  ASSERT_EQ(text_of(first, "phase"), "own") << boost::json::serialize(first);
  EXPECT_EQ(first["remote"], false);

  auto second = shell.probe();
  ASSERT_EQ(text_of(second, "phase"), "paired") << boost::json::serialize(second);
  const auto& b = second["b"].as_object();
  // Kept to compare three things: it differs from the core's own token, it is long enough to count
  // as a stored one, and it is the token written to the file.
  const std::string device_token = text_of(b, "token");
  EXPECT_EQ(text_of(b, "baseUrl"), target);
  EXPECT_EQ(b.at("remote"), true);
  EXPECT_NE(device_token, paired.token()) << "the window holds a device token of its own";
  EXPECT_GE(device_token.size(), 32u);
  EXPECT_EQ(second["status"], 200);
  // The address typed into the form had a blank on each side and a slash at its end; the page
  // remembers it without them.
  EXPECT_EQ(text_of(second, "host"), target);
  EXPECT_EQ(text_of(second, "where"), "подключено к 127.0.0.1:" + std::to_string(paired.port()) +
                                          "\nчужое ядро: окно подключено пейрингом");

  const auto file = shell_data_dir(home.path()) / "connection.json";
  auto text = read_file(file);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"base_url\": \"" + target + "\",\n  \"token\": \"" + device_token + "\"\n}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(file.parent_path() / "connection.tmp"));

  // The paired core knows the device by the name typed.
  auto clients = testing::http_request(paired.port(), "GET", "/v1/clients",
                                       {{"Authorization", "Bearer " + paired.token()}});
  // The name is searched for with its quotes, as a whole JSON string, so a longer name that
  // contains it does not match.
  EXPECT_NE(clients.body.find("\"окно\""), std::string::npos) << clients.body;
  expect_orderly_quit(shell);
}

TEST_F(Shell, BackToTheOwnCoreFromTheSettingsDialogRemovesTheStoredConnection) {
  testing::ServeProcess paired;
  TempDir home;
  fs::create_directories(shell_data_dir(home.path()));
  const auto file = shell_data_dir(home.path()) / "connection.json";
  ASSERT_TRUE(write_file(file, fmt::format(R"({{"base_url": "http://127.0.0.1:{}", "token": "{}"}})",
                                           paired.port(), paired.token())));
  auto lone = lone_shell(home.path() / "bin");  // no core beside it
  {
    // This copy has no core beside it, so going back cannot open another window. The script can
    // therefore stay on its page, wait for the message and report it.
    ShellRun shell(home.path(), lone, std::string(kPageHelpers) + R"JS(
await press("настройки");
await press("отмена");
const back = await button("вернуться к своему ядру");
const title = back ? back.title : null;
back?.click();
const shown = await until(() => document.body.innerText.includes("нет соединения"));
return { title, shown: Boolean(shown), remote: window.__BRELK__.remote };
)JS");
    auto page = shell.probe();
    // The window still stands on the paired core, as the reopen failed and the injected object was
    // not replaced.
    EXPECT_EQ(page["remote"], true) << boost::json::serialize(page);
    EXPECT_EQ(text_of(page, "title"), "своё ядро поднимется при следующем запуске окна");
    EXPECT_EQ(page["shown"], true) << "the failed reopen is shown";
    // The stored connection is removed although the reopen failed. It is this removal that sends
    // the next start, checked below, to its own core.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(window_state(display()), "IsViewable");
    expect_orderly_quit(shell);
  }
  expect_wants_its_own_core(lone, home.path());
}

}  // namespace
}  // namespace brelk
