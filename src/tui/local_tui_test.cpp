/*
 * Checks the fixed texts of the local client directly, without starting the program or a model
 * server.
 */
#include "tui/local_tui.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(CompactInstructionTextTest, CompactLinesBecomeTheCleanUpRequest) {
  const std::string request = compact_instruction_text("/compact");
  EXPECT_EQ(request.size(), 396u);
  EXPECT_TRUE(
      request.starts_with("Приведи рабочий контекст в порядок через LIVE_CONTEXT.json и ctx commit."));
  EXPECT_TRUE(request.ends_with("Дополнительная инструкция: "));
  // Spaces around the instruction are dropped. In the next two cases no space follows "/compact",
  // not even the tab counts, so the line stays as it was.
  EXPECT_EQ(compact_instruction_text("/compact   оставь тесты  "), request + "оставь тесты");
  EXPECT_EQ(compact_instruction_text("/compactX"), "/compactX");
  EXPECT_EQ(compact_instruction_text("/compact\tx"), "/compact\tx");
  EXPECT_EQ(compact_instruction_text("привет"), "привет");
}

TEST(LocalTuiHelpTest, OneLineOf415Bytes) {
  EXPECT_EQ(kLocalTuiHelp.size(), 415u);
  EXPECT_EQ(kLocalTuiHelp.find('\n'), std::string_view::npos);
}

}  // namespace
}  // namespace brelk
