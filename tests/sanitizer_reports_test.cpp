// The sanitizer build refuses what it is for: a program built as every other
// of the build, started with an empty environment as tests start programs,
// ends by its runtime's report instead of an exit status of its own.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child.h"

namespace brelk::testing {
namespace {

const std::string kPlant = std::string(BRELK_BINARY_DIR) + "/brelk-test-sanitizer-plant";

struct Plant {
  const char* fault;
  const char* report;
};

#if defined(__SANITIZE_ADDRESS__)
const Plant kPlants[] = {
    {"use-after-free", "ERROR: AddressSanitizer: heap-use-after-free"},
    {"signed-overflow", "runtime error: signed integer overflow"},
    {"leak", "ERROR: LeakSanitizer: detected memory leaks"},
};
#elif defined(__SANITIZE_THREAD__)
const Plant kPlants[] = {
    {"race", "WARNING: ThreadSanitizer: data race"},
};
#endif

TEST(SanitizerReports, APlantedFaultEndsItsProgramByTheReport) {
  for (const Plant& plant : kPlants) {
    SCOPED_TRACE(plant.fault);
    ChildResult r = run_child({kPlant, plant.fault}, {.sanitizer_report_expected = true});
    EXPECT_EQ(r.exit_code, -1);  // SIGABRT, whatever exit status the program meant
    EXPECT_NE(r.err.find(plant.report), std::string::npos);
  }
}

TEST(SanitizerReports, AProgramWithoutAFaultEndsAsItMeant) {
  ChildResult r = run_child({kPlant, "none"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace brelk::testing
