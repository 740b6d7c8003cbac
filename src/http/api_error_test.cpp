/*
 * Checks the status, code, message and JSON body that API errors produce. The first tests look at
 * finished responses, the later ones at the error values before they are written out. Table
 * statuses are compared with literal numbers as well as with the shared table, so a changed row
 * there fails here too.
 */
#include "http/api_error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace brelk {
namespace {

TEST(ApiError, EnvelopeIsCompactJsonWithTheStatus) {
  HttpResponse r = api_error(error_code::kNotFound, "session not found").response();
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"error":{"code":"not_found","message":"session not found"}})");
  // Must stop the test when the header is absent, because the next line dereferences the pointer.
  ASSERT_NE(r.header("content-type"), nullptr);
  EXPECT_EQ(*r.header("content-type"), "application/json");
  EXPECT_EQ(r.headers.size(), 1u);
}

TEST(ApiError, MessagesSurviveEscapingByteForByte) {
  // Mixes quotes, a backslash, line breaks, non-ASCII text and a control byte, which JSON must
  // escape or carry through unchanged.
  const std::string message = "say \"hi\" \\ path\nnext\tline — модель «x» \x01";
  HttpResponse r = api_error(error_code::kInvalid, message).response();
  auto parsed = boost::json::parse(r.body);
  EXPECT_EQ(parsed.at("error").at("message").as_string(), message);
  // The newline in the message has to appear as an escape, which keeps the body on one line.
  EXPECT_EQ(r.body.find('\n'), std::string::npos);
}

TEST(ApiError, UnauthorizedAndPairingRefusalsDifferOnlyInCodeAndMessage) {
  HttpResponse a = unauthorized_response();
  HttpResponse p = pairing_error(error_code::kPairing, "код неверен");
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(a.body, R"({"error":{"code":"unauthorized","message":"Bearer token required"}})");
  // Compared with the other reply rather than a number: a wrong pairing code must answer with the
  // same 401 as a missing token.
  EXPECT_EQ(p.status, a.status);
  EXPECT_EQ(p.body, R"({"error":{"code":"pairing","message":"код неверен"}})");
  EXPECT_EQ(*p.header("content-type"), *a.header("content-type"));
}

// What clients see of a failure that only its kind describes: the codes
// they branch on, and a status of the code's row in the table.
TEST(ApiError, AFailureAnswersByItsKind) {
  // Two system errors show that the error number matters: ENOENT becomes 404 not_found, while
  // ENOSPC becomes 500 storage.
  struct Case {
    Error error;
    unsigned status;
    std::string_view code;
  } cases[] = {
      {Error::invalid_input("плохо"), 400, "invalid"},
      {Error::not_found("нет"), 404, "not_found"},
      {Error::busy("занято"), 409, "busy"},
      {Error::storage("диск"), 500, "storage"},
      {Error::os(ENOSPC, "No space left on device"), 500, "storage"},
      {Error::os(ENOENT, "No such file or directory"), 404, "not_found"},
      {Error::cancelled(), 503, "cancelled"},
      {Error::model_server("502 от провайдера"), 502, "model_server"},
      {Error("что-то"), 500, "internal"},
  };
  for (const Case& c : cases) {
    const ApiError e = api_error(c.error);
    EXPECT_EQ(e.status, c.status) << c.error.message();
    EXPECT_EQ(e.code, c.code) << c.error.message();
    EXPECT_EQ(e.message, c.error.message());
    // Stays null when no row carries the code, so a code unknown to the table fails by name
    // instead of being dereferenced.
    const ErrorStatus* row = nullptr;
    for (const ErrorStatus& r : kErrorStatuses) {
      if (r.code == e.code) row = &r;
    }
    ASSERT_NE(row, nullptr) << e.code;
    EXPECT_EQ(row->status, e.status) << e.code;
  }
}

// A store failure keeps its text and is the server's 500 whatever its kind:
// a file gone under the server is not the caller's missing target.
TEST(ApiError, AStorageFailureIsTheServersWhateverItsKind) {
  // The same ENOENT gives 404 through api_error; here it must come out as 500 storage, as must an
  // error made from text alone.
  for (const Error& failure : {Error::os(ENOENT, "No such file or directory"),
                               Error::storage("disk I/O error"), Error("database is locked")}) {
    const ApiError e = storage_failure(failure);
    EXPECT_EQ(e.status, 500u);
    EXPECT_EQ(e.code, "storage");
    EXPECT_EQ(e.message, failure.message());
  }
}

// These replies leave the usual pairing of code and status: not_found comes with 400 instead of
// 404, and pairing with 500 instead of 401. Looking the status up by code alone would lose that.
TEST(ApiError, UnusualPairsKeepTheirCodeAtTheirOwnStatus) {
  const ApiError attachment = api_error(unusual_status::kAttachmentNotInSession, "x");
  EXPECT_EQ(attachment.status, 400u);
  EXPECT_EQ(attachment.code, "not_found");
  const ApiError pairing = api_error(unusual_status::kPairingStartFailed, "x");
  EXPECT_EQ(pairing.status, 500u);
  EXPECT_EQ(pairing.code, "pairing");
}

}  // namespace
}  // namespace brelk
