#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(Error, DebugFormQuotesAndEscapes) {
  EXPECT_EQ(Error("ключ \"k\" \\ x\n").debug_form(), "\"ключ \\\"k\\\" \\\\ x\\n\"");
}

// What the user reads of an OS error is Russian: the sentence that names the
// file when there is one, else the system's description introduced as such.
TEST(Error, OsErrorsPrintAsRussianSentences) {
  EXPECT_EQ(Error::os(ENOENT, "No such file or directory").debug_form(),
            "\"ошибка системы: No such file or directory\"");
  const Error at = Error::os_at(ENOSPC, "не удалось записать /d/\"x\": No space left on device");
  EXPECT_EQ(at.debug_form(), "\"не удалось записать /d/\\\"x\\\": No space left on device\"");
  EXPECT_EQ(at.os_code(), ENOSPC);
  EXPECT_EQ(at.kind(), ErrorKind::kStorage);
  EXPECT_TRUE(at.names_path());
  EXPECT_FALSE(Error::os(ENOSPC, "No space left on device").names_path());
}

TEST(Error, DebugFormEscapesEveryControlCharacter) {
  // C0 controls, DEL and the C1 controls U+0080..U+009F; the letters around
  // them, U+00A0 and U+00A9 stay as they are.
  EXPECT_EQ(Error("a\x01\x1f\x7f\u0080я\u0085\u009f\u00a0\u00a9").debug_form(),
            "\"a\\u{1}\\u{1f}\\u{7f}\\u{80}я\\u{85}\\u{9f}\u00a0\u00a9\"");
}

TEST(Error, KindsSurviveContextAndOsErrorsAreClassified) {
  struct Case {
    Error error;
    ErrorKind kind;
  };
  const Case cases[] = {
      {Error("x"), ErrorKind::kOther},
      {Error::cancelled(), ErrorKind::kCancelled},
      {Error::busy("x"), ErrorKind::kBusy},
      {Error::invalid_input("x"), ErrorKind::kInvalidInput},
      {Error::not_found("x"), ErrorKind::kNotFound},
      {Error::storage("x"), ErrorKind::kStorage},
      {Error::model_server("x"), ErrorKind::kModelServer},
      {Error::os(ENOENT, "No such file or directory"), ErrorKind::kNotFound},
      {Error::os(ENOSPC, "No space left on device"), ErrorKind::kStorage},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.error.message();
    EXPECT_EQ(c.error.with_context("ctx").kind(), c.kind) << c.error.message();
  }
  EXPECT_EQ(Error::cancelled().message(), "cancelled");
  EXPECT_TRUE(Error::cancelled().is_cancelled());
  EXPECT_FALSE(Error("cancelled").is_cancelled());
}

TEST(Result, CarriesValueOrError) {
  Result<int> good = 5;
  Result<int> bad = Error("нет");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "нет");
  Status s;
  EXPECT_TRUE(s);
}

}  // namespace
}  // namespace brelk
