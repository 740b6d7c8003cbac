// The whole shell under Xvfb: its own real core, a paired connection, one
// instance, the window's state as the X server sees it, and the core's end.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_read.h"
#include "base/unicode.h"
#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/running_child.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::RunningChild;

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

class Display {
 public:
  static Display& get() {
    static Display display;
    return display;
  }
  const std::string& name() const { return name_; }

 private:
  Display() : xvfb_({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}) {
    auto line = xvfb_.read_line();
    if (line) name_ = ":" + *line;
  }
  RunningChild xvfb_;
  std::string name_;
};

std::string x_tool(const std::vector<std::string>& argv, const std::string& display) {
  return testing::run_child(argv, {.env = {{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}}}).out;
}

// The shell's main window (not its tray icon, which has the same title), or "".
std::string window_id(const std::string& display) {
  std::string tree = x_tool({"xwininfo", "-root", "-tree"}, display);
  auto at = tree.find("\"brelk\": (\"brelk_desktop\"");
  if (at == std::string::npos) return "";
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
    auto geometry = line.substr(line.rfind(')') + 1);
    if (std::sscanf(geometry.c_str(), " %dx%d%d%d %d%d", &p.width, &p.height, &rx, &ry, &p.x, &p.y) != 6) continue;
    if (p.width > 10 && p.height > 10) return p;
  }
  return std::nullopt;
}

std::optional<Place> wait_window(const std::string& display, const std::string& marker) {
  for (int i = 0; i < 100; ++i) {
    if (auto p = find_window(display, marker)) return p;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

void click(const std::string& display, int x, int y, int button) {
  x_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)}, display);
}

// The map state of the shell's window: "IsViewable", "IsUnMapped", or "" when there is none.
std::string window_state(const std::string& display) {
  std::string info = window_info(display);
  auto at = info.find("Map State: ");
  if (at == std::string::npos) return "";
  return info.substr(at + 11, info.find('\n', at) - at - 11);
}

bool wait_window_state(const std::string& display, const std::string& state) {
  for (int i = 0; i < 100; ++i) {
    if (window_state(display) == state) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The close button's request, as a window manager delivers it.
void request_close(const std::string& display) {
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

void screenshot(const std::string& display, const fs::path& to) {
  x_tool({"/usr/bin/python3", "-c",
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
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    auto children = read_file(task.path() / "children");
    if (!children.ok()) continue;
    std::istringstream in(*children);
    long child;
    while (in >> child) {
      auto cmdline = read_file(fmt::format("/proc/{}/cmdline", child));
      if (cmdline.ok() && cmdline->find(word) != std::string::npos) out.push_back(child);
    }
  }
  return out;
}

// One run of the shell in a home of its own; killed at the end of the scope
// at the latest, and after a minute whatever happens.
class ShellRun {
 public:
  explicit ShellRun(const fs::path& home, const fs::path& shell = kShell) {
    env_ = environment(home);
    child_ = std::make_unique<RunningChild>(std::vector<std::string>{shell.string()}, env_);
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, 90s, [this] { return done_; })) ::kill(child_->pid(), SIGKILL);
    });
  }
  ~ShellRun() {
    if (!reaped_) child_->kill_and_wait(SIGKILL);
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    watchdog_.join();
  }

  static std::map<std::string, std::string> environment(const fs::path& home) {
    auto env = testing::isolated_env(home);
    env["DISPLAY"] = Display::get().name();
    env["XDG_RUNTIME_DIR"] = (home / "run").string();
    env["TMPDIR"] = (home / "tmp").string();
    env["BRELK_DESKTOP_PROBE"] = kProbe;
    env["NO_AT_BRIDGE"] = "1";
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    fs::create_directories(home / "tmp");
    return env;
  }

  // The next probe result of the page.
  boost::json::object probe() {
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
  std::thread watchdog_;
};

std::string text_of(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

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
  auto token = read_file(home.path() / "data" / "api.token");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(text_of(b, "token"), std::string(trim(*token)));
  EXPECT_TRUE(text_of(b, "baseUrl").starts_with("http://127.0.0.1:"));
  EXPECT_EQ(b.at("shell"), true);
  EXPECT_EQ(b.at("remote"), false);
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
  auto second = testing::run_child({kShell.string()}, {.env = shell.env()});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(wait_window_state(display(), "IsViewable"));

  auto cores = children_running(shell.pid(), "serve");
  ASSERT_EQ(cores.size(), 1u);
  int status = shell.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(testing::wait_process_gone(cores[0]));
  EXPECT_EQ(window_state(display()), "");
}

TEST_F(Shell, TrayIconShowsTheWindowAndItsMenuReloadsAndQuits) {
  // An XEmbed tray, as a desktop without a StatusNotifier host offers it.
  RunningChild tray({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32"},
                    {{"DISPLAY", display()}, {"PATH", "/usr/bin:/bin"}});
  TempDir home;
  ShellRun shell(home.path());
  auto first = shell.probe();
  ASSERT_TRUE(first.contains("b"));
  auto icon = wait_window(display(), "\"brelk\": (\"main\" \"main\")");
  ASSERT_TRUE(icon) << x_tool({"xwininfo", "-root", "-tree"}, display());
  const int ix = icon->x + icon->width / 2, iy = icon->y + icon->height / 2;

  request_close(display());
  ASSERT_TRUE(wait_window_state(display(), "IsUnMapped"));
  click(display(), ix, iy, 1);
  EXPECT_TRUE(wait_window_state(display(), "IsViewable"));
  EXPECT_FALSE(find_window(display(), "\"brelk_desktop\": (\"brelk_desktop\"")) << "the left button opens no menu";

  // The menu's three items stack evenly; the second reloads the page.
  auto item = [&](int index) {
    click(display(), ix, iy, 3);
    auto menu = wait_window(display(), "\"brelk_desktop\": (\"brelk_desktop\"");
    ASSERT_TRUE(menu);
    click(display(), menu->x + menu->width / 2, menu->y + menu->height * (2 * index + 1) / 6, 1);
  };
  item(1);
  auto reloaded = shell.probe();
  EXPECT_EQ(reloaded["loads"], 2);
  EXPECT_EQ(reloaded["b"], first["b"]);

  auto cores = children_running(shell.pid(), "serve");
  ASSERT_EQ(cores.size(), 1u);
  item(2);
  EXPECT_TRUE(testing::wait_process_gone(cores[0]));
  EXPECT_TRUE(testing::wait_process_gone(shell.pid()));
  int status = shell.stop(SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Shell, KillingTheShellEndsItsCore) {
  TempDir home;
  ShellRun shell(home.path());
  shell.probe();
  auto cores = children_running(shell.pid(), "serve");
  ASSERT_EQ(cores.size(), 1u);
  shell.stop(SIGKILL);
  EXPECT_TRUE(testing::wait_process_gone(cores[0]));
}

// A copy of the shell in a directory of its own, with `core` as its brelk.
fs::path lone_shell(const fs::path& dir, const std::optional<std::string>& core = std::nullopt) {
  fs::create_directories(dir);
  fs::copy_file(kShell, dir / "brelk_desktop", fs::copy_options::overwrite_existing);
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
  shell = lone_shell(home.path() / "bin2", fmt::format("#!/bin/sh\necho $$ > {}\n"
                                                       "printf '{{\"token_file\": \"x\"}}' > \"$BRELK_READY_FILE\"\n"
                                                       "exec sleep 60\n",
                                                       pid_file.string()));
  r = testing::run_child({shell.string()}, {.env = env});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.err, "ядро не сообщило url\n");
  auto pid = read_file(pid_file);
  ASSERT_TRUE(pid.ok());
  EXPECT_TRUE(testing::wait_process_gone(std::stol(*pid)));
  EXPECT_EQ(window_state(display()), "");
}

TEST_F(Shell, ACountingStoredConnectionStartsNoCore) {
  TempDir home;
  auto shell = lone_shell(home.path() / "bin");  // no core beside it at all
  auto dir = home.path() / ".config" / "ru.morvane.brelk";
  fs::create_directories(dir);
  const std::string token = std::string(32, 't') + "  ";
  ASSERT_TRUE(write_file(dir / "connection.json",
                         "{\n  \"base_url\": \"https://core.example:8443\",\n  \"token\": \"" + token + "\"\n}"));
  {
    ShellRun run(home.path(), shell);
    auto page = run.probe();
    ASSERT_TRUE(page.contains("b"));
    const auto& b = page["b"].as_object();
    EXPECT_EQ(text_of(b, "baseUrl"), "https://core.example:8443");
    EXPECT_EQ(text_of(b, "token"), token);
    EXPECT_EQ(b.at("remote"), true);
    EXPECT_TRUE(children_running(run.pid(), "brelk").empty());
    int status = run.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // One byte short: the shell wants its own core and finds none.
  ASSERT_TRUE(write_file(dir / "connection.json",
                         "[\"https://core.example:8443\", \"" + std::string(31, 't') + "\"]"));
  auto r = testing::run_child({shell.string()}, {.env = ShellRun::environment(home.path())});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_TRUE(r.err.starts_with("нет ядра рядом с окном: ")) << r.err;
}

}  // namespace
}  // namespace brelk
