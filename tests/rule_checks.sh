#!/usr/bin/env bash
# The tree's rule checks catch what they are for: each fails on a tree with
# one planted violation and passes on the same tree without it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
scripts=$repo/scripts
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree"/src/{base,log,runtime} "$tree"/tools
echo 'brelk_library(brelk_base SOURCES text.cpp DEPS fmt::fmt)' >"$tree"/src/base/CMakeLists.txt
printf 'brelk_library(brelk_log\n  SOURCES log.cpp\n  DEPS brelk_base)\n' >"$tree"/src/log/CMakeLists.txt
echo 'brelk_library(brelk_runtime SOURCES loop.cpp DEPS brelk_log)' >"$tree"/src/runtime/CMakeLists.txt
echo '#include "base/text.h"' >"$tree"/src/log/log.cpp
# Reached through the log library: allowed.
echo '#include "base/text.h"' >"$tree"/src/runtime/loop.cpp
# Tests may include what they like.
echo '#include "runtime/loop.h"' >"$tree"/src/base/text_test.cpp

failures=0
expect() {
  local want=$1 what=$2
  shift 2
  local got=0
  "$@" >/dev/null 2>&1 || got=$?
  if { [[ $want == pass ]] && ((got != 0)); } || { [[ $want == fail ]] && ((got == 0)); }; then
    echo "FAILED: $what: expected $want, exit $got" >&2
    failures=$((failures + 1))
  fi
}

expect pass "the clean tree's layers" "$scripts/check-layers" "$tree"
expect pass "the clean tree is quiet" "$scripts/check-quiet-libraries" "$tree"

echo '#include "runtime/loop.h"' >>"$tree"/src/base/text.cpp
expect fail "an include that reaches up" "$scripts/check-layers" "$tree"
rm "$tree"/src/base/text.cpp

cp "$tree"/src/base/CMakeLists.txt "$tree"/base.cmake
echo 'brelk_library(brelk_base SOURCES text.cpp DEPS fmt::fmt brelk_runtime)' >"$tree"/src/base/CMakeLists.txt
expect fail "links that go round" "$scripts/check-layers" "$tree"
mv "$tree"/base.cmake "$tree"/src/base/CMakeLists.txt

mkdir -p "$tree"/src/platform
echo 'brelk_library(brelk_platform SOURCES fs_posix.cpp DEPS brelk_base)' >"$tree"/src/platform/CMakeLists.txt
printf '#include <unistd.h>\n#include <sys/stat.h>\n' >"$tree"/src/platform/fs_posix.cpp
printf '#include <csignal>\n#include <cerrno>\n' >"$tree"/src/log/stops.cpp
expect pass "system headers in the platform layer, the C++ library's anywhere" "$scripts/check-layers" "$tree"
printf '#include <sys/socket.h>\n' >"$tree"/src/log/sockets.cpp
expect fail "a system header outside the platform layer" "$scripts/check-layers" "$tree"
printf '#include <unistd.h>\n' >"$tree"/src/log/sockets.cpp
expect fail "unistd.h outside the platform layer" "$scripts/check-layers" "$tree"
printf '#include <fcntl.h>\n' >"$tree"/src/log/sockets_test.cpp
rm "$tree"/src/log/sockets.cpp
expect pass "a system header in a test" "$scripts/check-layers" "$tree"
# A POSIX call needs no system header of its own to be reached: <csignal> or a
# Boost header brings it. It is refused by name.
printf 'int pid() { return ::getpid(); }\n' >>"$tree"/src/platform/fs_posix.cpp
printf 'void end(Pipe& p) { p.close(); std::signal(SIGINT, SIG_DFL); }  // not fork()\n' >"$tree"/src/log/ends.cpp
expect pass "POSIX calls in the platform layer, members and std:: names anywhere" "$scripts/check-layers" "$tree"
printf 'int pid() { return ::getpid(); }\n' >"$tree"/src/log/pid.cpp
expect fail "::getpid() outside the platform layer" "$scripts/check-layers" "$tree"
printf 'void twin() { if (fork() == 0) run(); }\n' >"$tree"/src/log/pid.cpp
expect fail "a bare fork() outside the platform layer" "$scripts/check-layers" "$tree"
printf 'void shut(int fd) { ::close(fd); }\n' >"$tree"/src/log/pid.cpp
expect fail "::close() outside the platform layer" "$scripts/check-layers" "$tree"
rm "$tree"/src/log/pid.cpp "$tree"/src/log/ends.cpp
rm -r "$tree"/src/platform "$tree"/src/log/stops.cpp "$tree"/src/log/sockets_test.cpp

# Modules of one folder: a header and its source, by stem.
printf '#include "runtime/turn.h"\n' >"$tree"/src/runtime/step.cpp
printf '#include "runtime/step.h"\n' >"$tree"/src/runtime/loop.h
expect pass "modules of a folder that include one way" "$scripts/check-layers" "$tree"
printf '#include "runtime/loop.h"\n' >"$tree"/src/runtime/turn.cpp
expect fail "modules of a folder that include each other round a circle" "$scripts/check-layers" "$tree"
mv "$tree"/src/runtime/turn.cpp "$tree"/src/runtime/turn_test.cpp
expect pass "a test that closes the circle" "$scripts/check-layers" "$tree"
rm "$tree"/src/runtime/{step.cpp,loop.h,turn_test.cpp}

echo '#include "tests/support/child.h"' >"$tree"/src/log/fixture.h
expect fail "test support in a library" "$scripts/check-layers" "$tree"
rm "$tree"/src/log/fixture.h

printf 'void f() { std::cerr << "x"; }\n' >"$tree"/src/log/noisy.cpp
expect fail "a print in a library" "$scripts/check-quiet-libraries" "$tree"
printf 'void f() { std::printf("x"); }\n' >"$tree"/src/log/noisy.cpp
expect fail "a printf in a library" "$scripts/check-quiet-libraries" "$tree"
printf 'void f() { std::fprintf(stderr, "x");  // quiet: dying words\n}\n' >"$tree"/src/log/noisy.cpp
expect pass "a marked dying message" "$scripts/check-quiet-libraries" "$tree"
rm "$tree"/src/log/noisy.cpp

cp "$repo/.clang-format" "$tree"/
printf 'int twice(int x) { return 2 * x; }\n' >"$tree"/src/log/laid_out.cpp
expect pass "a file laid out as the style says" "$scripts/check-format" "$tree"
printf 'int  twice( int x ){return 2*x;}\n' >"$tree"/src/log/laid_out.cpp
expect fail "a file laid out otherwise" "$scripts/check-format" "$tree"
rm "$tree"/src/log/laid_out.cpp

# clang-tidy on one small file of its own, compiled as the tree's sources are.
cp "$repo/.clang-tidy" "$tree"/
mkdir -p "$tree"/build
moved=$tree/src/log/moved.cpp
printf '[{"directory": "%s", "file": "%s", "command": "c++ -std=c++20 -c %s"}]\n' "$tree" "$moved" "$moved" \
  >"$tree"/build/compile_commands.json
cat >"$moved" <<'CPP'
#include <string>
#include <utility>
std::size_t keep(std::string& to, std::string from) {
  to = std::move(from);
  return to.size();
}
CPP
expect pass "a file with nothing for clang-tidy" "$scripts/check-tidy" "$tree/build" "$moved"
cat >"$moved" <<'CPP'
#include <string>
#include <utility>
std::size_t keep(std::string& to, std::string from) {
  to = std::move(from);
  return from.size();
}
CPP
expect fail "a use after move" "$scripts/check-tidy" "$tree/build" "$moved"
# A unity build lists its batches, not their sources: each source is checked
# with its batch's flags.
mkdir -p "$tree"/build/Unity
batch=$tree/build/Unity/unity_0_cxx.cxx
printf '/* generated by CMake */\n\n#include "%s"\n' "$moved" >"$batch"
printf '[{"directory": "%s", "file": "%s", "command": "c++ -std=c++20 -c %s"}]\n' "$tree" "$batch" "$batch" \
  >"$tree"/build/compile_commands.json
expect fail "a use after move in a batch's source" "$scripts/check-tidy" "$tree/build" "$moved"

# Types: the same name in other namespaces, in an anonymous namespace, nested
# in two classes or as a specialisation is no second definition.
mkdir -p "$tree"/src/store
cat >"$tree"/src/log/summary.h <<'CPP'
namespace brelk {
struct Message { int seq; };
template <typename T> struct Shape { T t; };
template <> struct Shape<void> {};
class Reader { struct State { int a; }; };
}
CPP
cat >"$tree"/src/store/taken.h <<'CPP'
namespace brelk::store { struct Message { char id[8]; }; }
namespace brelk { class Writer { struct State { long b; }; }; }
CPP
cat >"$tree"/src/store/taken.cpp <<'CPP'
namespace brelk {
namespace {
struct Message { char id[8]; };
}
void f() { struct Message { int x; }; }
}
CPP
expect pass "types of one name in other scopes" "$scripts/check-type-names" "$tree"
printf 'namespace brelk {\nstruct Message {\n  char id[8];\n};\n}  // namespace brelk\n' >"$tree"/src/store/ids.h
expect fail "one type name defined twice in a namespace" "$scripts/check-type-names" "$tree"
rm "$tree"/src/store/ids.h
printf 'namespace brelk { enum class Message { kA }; }\n' >"$tree"/src/store/kinds_test.cpp
expect fail "an enum of a struct's name, in a test outside an anonymous namespace" "$scripts/check-type-names" "$tree"
rm "$tree"/src/store/kinds_test.cpp

# ESLint reads the planted file from stdin, as if it were in the client.
if [[ -x $repo/web/node_modules/.bin/eslint ]]; then
  lint_web() { (cd "$repo/web" && node_modules/.bin/eslint --max-warnings 0 --stdin --stdin-filename src/planted.tsx <"$1"); }
  cat >"$tree"/hook.tsx <<'TSX'
import { useState } from "react";
export function Counter() {
  const [n, setN] = useState(0);
  return <button onClick={() => setN(n + 1)}>{n}</button>;
}
TSX
  expect pass "a component that keeps the hooks rules" lint_web "$tree"/hook.tsx
  cat >"$tree"/hook.tsx <<'TSX'
import { useState } from "react";
export function Counter({ shown }: { shown: boolean }) {
  if (!shown) return null;
  const [n, setN] = useState(0);
  return <button onClick={() => setN(n + 1)}>{n}</button>;
}
TSX
  expect fail "a hook called after an early return" lint_web "$tree"/hook.tsx
else
  echo "the web client's modules are not installed: its lint is not tried" >&2
fi

((failures == 0))
