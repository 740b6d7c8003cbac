// Commits the one fault named by its argument, built as every program of a
// sanitizer build is: "use-after-free", "signed-overflow" and "leak" for
// AddressSanitizer with its companions, "race" for ThreadSanitizer; "none"
// commits none. The values pass through volatile objects so that the
// compiler can neither see the fault nor take it away.
#include <climits>
#include <string_view>
#include <thread>

namespace {

int* volatile kept_pointer = nullptr;
volatile int kept_int = INT_MAX;
int shared_count = 0;

int use_after_free() {
  kept_pointer = new int(1);
  delete kept_pointer;
  return *kept_pointer;
}

int signed_overflow(int by) {
  int value = kept_int;
  value += by;
  return value;
}

int leak() {
  kept_pointer = new int[16];
  kept_pointer = nullptr;
  return 0;
}

int race() {
  std::thread other([] { ++shared_count; });
  ++shared_count;
  other.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view fault = argc > 1 ? argv[1] : "";
  if (fault == "none") return 0;
  if (fault == "use-after-free") return use_after_free();
  if (fault == "signed-overflow") return signed_overflow(argc);
  if (fault == "leak") return leak();
  if (fault == "race") return race();
  return 2;
}
