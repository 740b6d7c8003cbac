/*
 * Tests pairing at two levels: the pure helpers for codes and names directly, and the handlers
 * through a fixture with a hand-driven clock, a temporary directory and an empty client list.
 * Handler tests usually start an invitation, move the clock or send claims, then check the reply,
 * the slot as status shows it and what reached the disk. Codes come from the real random source
 * unless a test replaces it, so no test may assume a particular code.
 */
#include "surface/pairing.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/digest.h"
#include "platform/fs.h"
#include "surface/client_files.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

// The JSON content type is set here, so the tests vary only the body.
HttpRequest claim_request(std::string body) {
  return HttpRequest{"POST", "/v1/pair/claim", {{"Content-Type", "application/json"}}, std::move(body)};
}

std::string claim_body(std::string_view code, std::string_view name = "ноутбук") {
  boost::json::object o;
  o["code"] = code;
  o["name"] = name;
  return boost::json::serialize(o);
}

std::string error_message(const HttpResponse& r) {
  return std::string(boost::json::parse(r.body).at("error").at("message").as_string());
}

// Each test gets a fresh fixture, so no invitation, client or file carries over from one test to
// the next.
class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Time moves only when a test changes now_, which makes the countdown exact. The lambda holds
    // `this`, so the slot must not outlive the fixture.
    slot_.clock = [this] { return now_; };
  }
  std::string start() {
    HttpResponse r = pair_start_handler(slot_, std::nullopt);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(r.status, 200u) << r.body;
    return std::string(boost::json::parse(r.body).at("code").as_string());
  }
  HttpResponse claim(std::string body) {
    return pair_claim_handler(slot_, list_, dir_.path(), claim_request(std::move(body)));
  }
  std::string status() { return pair_status_handler(slot_).body; }

  TempDir dir_;
  std::uint64_t now_ = 1'700'000'000;
  PairingSlot slot_;
  PairedClients list_;
};

TEST(PairCode, BigEndianNumberModuloAMillionZeroPadded) {
  // A default UUID is all zero bytes, so this also checks that both halves are padded to three
  // digits.
  Uuid zero;
  EXPECT_EQ(pair_code(zero), "000-000");
  Uuid u;
  u.bytes[14] = 0xa4;  // 0xa417 = 42,007
  u.bytes[15] = 0x17;
  EXPECT_EQ(pair_code(u), "042-007");
  // The first byte is the most significant: 2^120 ends in ...344576.
  Uuid big;
  big.bytes[0] = 1;
  EXPECT_EQ(pair_code(big), "344-576");
}

TEST(PairCode, OnlyAsciiDigitsAreCompared) {
  struct Case {
    const char* presented;
    bool match;
  } cases[] = {
      {"123456", true},   {" 123-456 ", true}, {"1-2-3-4-5-6", true}, {"123 456", true},
      {"1234567", false}, {"12345", false},    {"abcdef", false},     {"", false},
      {"١٢٣٤٥٦", false},  // Arabic-Indic digits are not ASCII digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pair_codes_match(c.presented, "123-456"), c.match) << c.presented;
  }
  // Both sides reduce to no digits here, and equal empty strings must still not count as a match.
  EXPECT_FALSE(pair_codes_match("", "---"));
}

TEST(PairCode, DeviceNameIsTrimmedDefaultedAndCutByCodePoints) {
  // The ideographic space U+3000 is trimmed too, not just ASCII white space.
  EXPECT_EQ(device_name("  \t\u3000 "), "устройство");
  EXPECT_EQ(device_name("  Мой ноутбук \n"), "Мой ноутбук");
  EXPECT_EQ(device_name(std::string(100, 'a')), std::string(64, 'a'));
  std::string cyrillic;
  for (int i = 0; i < 70; ++i) cyrillic += "ж";
  std::string cut = device_name(cyrillic);
  // "ж" takes two bytes in UTF-8, so 64 code points are 128 bytes; a cut by bytes would give 64.
  EXPECT_EQ(cut.size(), 64u * 2);
  // Nothing is trimmed after the cut.
  EXPECT_EQ(device_name(std::string(63, 'a') + " b"), std::string(63, 'a') + " ");
}

// Walks the ages 0, 235, 299 and 300 for 300, 65, 1 and 0 seconds left. At 0 the slot is still
// filled, since asking for the status doesn't clear it.
TEST_F(Pairing, StatusCountsDownAndAnExpiredInvitationIsStillOpen) {
  EXPECT_EQ(status(), R"({"open":false})");
  start();
  EXPECT_EQ(status(), R"({"open":true,"seconds_left":300})");
  now_ += 235;
  EXPECT_EQ(status(), R"({"open":true,"seconds_left":65})");
  now_ += 64;
  EXPECT_EQ(status(), R"({"open":true,"seconds_left":1})");
  now_ += 1;
  EXPECT_EQ(status(), R"({"open":true,"seconds_left":0})");
}

TEST_F(Pairing, ExpiredAtThreeHundredSecondsEvenWithTheRightCode) {
  const std::string code = start();
  now_ += 300;
  HttpResponse r = claim(claim_body(code));
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(error_message(r), "код истёк: на ядре выполни `brelk pair` ещё раз");
  EXPECT_EQ(status(), R"({"open":false})");
  // The refusal comes before any write, so not even the clients directory is created.
  EXPECT_FALSE(fs::exists(dir_.path() / "clients"));
}

// Without the guard for a clock behind created_at, the unsigned age would wrap and the invitation
// would look expired.
TEST_F(Pairing, AClockSetBackCountsAsAgeZero) {
  start();
  now_ -= 1000;
  EXPECT_EQ(status(), R"({"open":true,"seconds_left":300})");
}

TEST_F(Pairing, FourWrongCodesKeepTheInvitationTheFifthDropsIt) {
  const std::string code = start();
  // The code is random, so the wrong one is picked to differ from it whatever was drawn.
  const std::string wrong = code == "000-000" ? "000-001" : "000-000";
  for (int i = 0; i < 4; ++i) {
    HttpResponse r = claim(claim_body(wrong));
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(error_message(r), "код неверный");
  }
  // An empty code is still a well-formed claim, so it counts as the fifth wrong attempt. After
  // that even the right code finds no invitation.
  HttpResponse fifth = claim(claim_body(""));
  EXPECT_EQ(error_message(fifth), "код неверный, попытки исчерпаны");
  HttpResponse late = claim(claim_body(code));
  EXPECT_EQ(late.status, 401u);
  EXPECT_EQ(error_message(late), "пейринг не открыт: на ядре выполни `brelk pair`");
}

// The limit is on wrong codes: with attempts at 4, a right code is accepted without being counted.
TEST_F(Pairing, TheRightCodeAfterFourWrongOnesStillPairs) {
  const std::string code = start();
  const std::string wrong = code == "000-000" ? "000-001" : "000-000";
  for (int i = 0; i < 4; ++i) claim(claim_body(wrong));
  EXPECT_EQ(claim(claim_body(code)).status, 200u);
}

TEST_F(Pairing, BodiesWithoutTheTwoStringsCountNoAttempt) {
  const std::string code = start();
  const std::string wrong = code == "000-000" ? "000-001" : "000-000";
  // Uses four of the five attempts, so if one malformed body below were counted, the invitation
  // would be gone before the final claim.
  for (int i = 0; i < 4; ++i) claim(claim_body(wrong));
  for (const char* body : {R"({"code":"1"})", R"({"code":123456,"name":"x"})", "[]", "not json"}) {
    HttpResponse r = claim(body);
    EXPECT_TRUE(r.status == 400u || r.status == 422u) << body << " " << r.status;
  }
  // Still the fifth attempt's budget left: the right code wins.
  EXPECT_EQ(claim(claim_body(code)).status, 200u);
}

TEST_F(Pairing, ASecondStartReplacesTheCodeAndItsAttempts) {
  const std::string first = start();
  // Two random draws can give the same code, so starting is repeated until the codes differ;
  // otherwise the first code would rightly be accepted.
  std::string second = start();
  while (second == first) second = start();
  HttpResponse r = claim(claim_body(first));
  EXPECT_EQ(error_message(r), "код неверный");
  EXPECT_EQ(claim(claim_body(second)).status, 200u);
}

TEST_F(Pairing, ClaimMintsATokenWritesTheFileAndJoinsTheList) {
  const std::string code = start();
  HttpResponse r = claim(claim_body(code, "   "));
  ASSERT_EQ(r.status, 200u) << r.body;
  auto body = boost::json::parse(r.body).as_object();
  ASSERT_EQ(body.size(), 2u);
  // The member order is checked on the raw text, with token first.
  EXPECT_EQ(r.body.rfind("{\"token\":", 0), 0u);
  const std::string token(body.at("token").as_string());
  const std::string id(body.at("client_id").as_string());
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The version digit of a UUID without hyphens is at index 12, and the second UUID starts at 32,
  // hence 32 + 12 = 44. In the hyphenated id two hyphens come before it, hence 14.
  EXPECT_EQ(token[12], '4');
  EXPECT_EQ(token[44], '4');
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');

  auto text = read_file(client_file_path(dir_.path(), id));
  ASSERT_TRUE(text);
  // Pins the file byte for byte: two-space indent, member order, the default name for a blank one,
  // the digest in place of the token and no final newline.
  EXPECT_EQ(*text, "{\n  \"id\": \"" + id + "\",\n  \"name\": \"устройство\",\n  \"token_sha256\": \"" +
                       sha256_hex(token) +
                       "\",\n  \"created_at\": 1700000000,\n"
                       "  \"last_seen\": 1700000000\n}");
  ASSERT_EQ(list_.clients.size(), 1u);
  EXPECT_EQ(list_.clients[0].token_sha256, sha256_hex(token));
  EXPECT_EQ(status(), R"({"open":false})");

  // The first claim used the code up, so repeating it finds no invitation rather than a wrong
  // code.
  HttpResponse again = claim(claim_body(code));
  EXPECT_EQ(error_message(again), "пейринг не открыт: на ядре выполни `brelk pair`");
}

TEST_F(Pairing, AnUnwritableClientsDirectoryAnswersStorageAndUsesUpTheCode) {
  // A plain file where the directory belongs makes the client write fail. The code is spent by
  // then, and the client must not join the list.
  ASSERT_TRUE(write_file(dir_.path() / "clients", "a file in the way"));
  const std::string code = start();
  HttpResponse r = claim(claim_body(code));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(boost::json::parse(r.body).at("error").at("code"), "storage");
  EXPECT_TRUE(list_.clients.empty());
  EXPECT_EQ(status(), R"({"open":false})");
}

TEST_F(Pairing, AFailingRandomSourceStoresNoInvitation) {
  // Start draws its random bytes before it touches the slot, so a failed draw leaves the slot
  // empty.
  slot_.random = [](void*, std::size_t) -> Status { return Error("getrandom: no entropy"); };
  HttpResponse r = pair_start_handler(slot_, std::nullopt);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(boost::json::parse(r.body).at("error").at("code"), "pairing");
  EXPECT_EQ(status(), R"({"open":false})");
}

// The default address stands in for an unset, blank or malformed value. A usable URL loses only
// its outer white space and keeps its trailing slash.
TEST_F(Pairing, TheEndpointIsTheTrimmedSurfaceUrl) {
  struct Case {
    std::optional<std::string> env;
    const char* endpoint;
  } cases[] = {
      {std::nullopt, "http://127.0.0.1:7420"},
      {" \t ", "http://127.0.0.1:7420"},
      {"  http://10.0.0.5:9000/ \n", "http://10.0.0.5:9000/"},
      {std::string("\xff"), "http://127.0.0.1:7420"},
  };
  for (const Case& c : cases) {
    HttpResponse r = pair_start_handler(slot_, c.env);
    auto body = boost::json::parse(r.body).as_object();
    EXPECT_EQ(body.at("endpoints"), boost::json::array{boost::json::value(c.endpoint)});
    EXPECT_EQ(r.body.find("{\"code\":\""), 0u) << r.body;
    EXPECT_NE(r.body.find(",\"seconds_left\":300,\"endpoints\":["), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace brelk
