/*
 * Tests SSE parsing on its own, then the reader against a local HTTP server that plays back
 * scripted replies. The parser tests push chunks through a parser and compare the collected pairs
 * of stream id and seq, or the error text, with what is expected. The reader tests run a reader on
 * its own io thread, wait for a number of messages and stop it. One of them also checks the
 * requests the server saw, because the resume position and the retry delays show only there.
 */
#include "tui/sse_reader.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/closed_port.h"
#include "tests/support/model_server.h"
#include "tests/support/tui/reader_log.h"

namespace brelk {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Doubled braces are literal ones to fmt, and `seq` fills both the number and the text, so
// event_data(2) ends in "text":"t2". The session and type go in unescaped and must hold no quotes
// or backslashes.
std::string event_data(std::uint64_t seq, std::string_view session = "s",
                       std::string_view type = "notice") {
  return fmt::format(R"({{"seq":{},"session_id":"{}","run_id":null,"type":"{}","text":"t{}"}})", seq,
                     session, type, seq);
}

// An empty `error` means success. Pairs collected before a failure stay in `ids`.
struct Parsed {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ids;  // stream id, seq
  std::string error;
};

// Feeds `chunks` one after the other, then ends the body.
Parsed parse(const std::vector<std::string>& chunks) {
  Parsed out;
  SseParser parser([&](Event e, std::uint64_t id) { out.ids.emplace_back(id, e.seq); });
  for (const auto& chunk : chunks) {
    // A failed feed ends the run without calling finish.
    if (auto s = parser.feed(chunk); !s) {
      out.error = s.error().message();
      return out;
    }
  }
  // An event whose last line has no line feed can only come out here, since until then more bytes
  // of that line could follow.
  if (auto s = parser.finish(); !s) out.error = s.error().message();
  return out;
}

using Ids = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A usable id becomes the stream id, so id 7 with seq 1 gives {7, 1}; otherwise the seq stands in,
// giving {1, 1}. The id 18446744073709551616 is 2^64, one more than 64 bits hold, so it falls back
// too.
TEST(SseParser, LineRulesTable) {
  // Two different seqs tell a fallback from a leftover id: after id 5, the second event must give
  // {2, 2}, where an id carried over would give {5, 2}.
  const std::string e1 = event_data(1), e2 = event_data(2);
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    Ids ids;
  } cases[] = {
      {"id before data", {"id: 7\ndata: " + e1 + "\n\n"}, {{7, 1}}},
      {"no id: seq", {"data: " + e1 + "\n\n"}, {{1, 1}}},
      {"letters, minus, lone plus: seq",
       {"id: 7a\ndata: " + e1 + "\n\nid: -3\ndata: " + e2 + "\n\nid: +\ndata: " + e1 + "\n\n"},
       {{1, 1}, {2, 2}, {1, 1}}},
      {"plus sign", {"id: +9\ndata: " + e1 + "\n\n"}, {{9, 1}}},
      {"beyond 64 bits", {"id: 18446744073709551616\ndata: " + e1 + "\n\n"}, {{1, 1}}},
      {"id applies to its own event only",
       {"id: 5\ndata: " + e1 + "\n\ndata: " + e2 + "\n\n"},
       {{5, 1}, {2, 2}}},
      {"split data joined by a line feed",
       {"data: {\"seq\":3,\"session_id\":\"s\",\n", "data: \"type\":\"x\"}\n\n"},
       {{3, 3}}},
      {"CRLF lines and a comment inside",
       {"id: 4\r\ndata: {\"seq\":4,\r\n: ping\r\ndata: \"session_id\":\"s\",\"type\":\"x\"}\r\n\r\n"},
       {{4, 4}}},
      {"byte order mark first", {"\xEF\xBB\xBFid: 6\ndata: " + e1 + "\n\n"}, {{6, 1}}},
      {"other fields and a line without colon",
       {"event: x\nretry: 5\nnonsense\ndata: " + e1 + "\n\n"},
       {{1, 1}}},
      {"last line without line feed", {"id: 8\ndata: " + e1}, {{8, 1}}},
      {"empty line without data", {"id: 8\n\ndata: " + e1 + "\n\n"}, {{1, 1}}},
  };
  for (const auto& c : cases) {
    Parsed whole = parse(c.chunks);
    EXPECT_EQ(whole.error, "") << c.name;
    EXPECT_EQ(whole.ids, c.ids) << c.name;
    // Byte by byte gives the same.
    std::vector<std::string> bytes;
    // Single bytes put a chunk border inside the byte order mark, between CR and LF and within
    // field names, so the parser has to keep its state between feeds.
    for (const auto& chunk : c.chunks) {
      for (char ch : chunk) bytes.emplace_back(1, ch);
    }
    EXPECT_EQ(parse(bytes).ids, c.ids) << c.name << " (byte by byte)";
  }
}

TEST(SseParser, FailuresEndTheConnection) {
  // The byte 0xff cannot occur in UTF-8.
  Parsed utf8 = parse({"data: \xff\n\n"});
  EXPECT_THAT(utf8.error, StartsWith("SSE invalid UTF-8: "));
  // This is valid JSON, so the failure comes from the absent event fields and not from the syntax.
  Parsed bad = parse({"id: 5\ndata: {\"seq\": 1}\n\n"});
  EXPECT_THAT(bad.error, StartsWith("SSE invalid event: "));
  EXPECT_THAT(bad.error, HasSubstr("missing field"));

  SseParser parser([](Event, std::uint64_t) {});
  // The id of the rejected event stays readable after the failure, which lets a caller resume past
  // it.
  EXPECT_FALSE(parser.feed("id: 12\ndata: nope\n\n"));
  EXPECT_EQ(parser.bad_event_id(), 12u);
}

// Serializing escapes the line feeds and quotes inside the frames, so the result can be pasted
// into a JSON script as a whole array.
std::string frames(const std::vector<std::string>& texts) {
  json::array a;
  for (const auto& t : texts) a.emplace_back(t);
  return json::serialize(a);
}

// Runs a reader of `session` on its own io thread until `count` messages came.
std::vector<StreamMessage> read_messages(const ApiClient& client, std::string session,
                                         std::size_t count) {
  boost::asio::io_context io;
  // Without the guard, run() could return on the new thread before the reader has been given any
  // work.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  testing::ReaderLog received;
  SseReaderHandle reader = spawn_sse_reader(client, std::move(session), 0, received.sender(),
                                            io.get_executor());
  auto messages = received.wait_for(count);
  reader.abort();
  // The join comes back only once run() has returned, which needs both the reader stopped and the
  // guard released. Joining here also keeps the io thread from outliving `received` and `io`.
  work.reset();
  runner.join();
  return messages;
}

// Each scripted reply serves one connection. The first delivers 1 and 2 and skips the other
// session's 9, the second fails on event 3, and the third delivers 4.
TEST(SseReader, ReconnectsAfterTheLastIdAndReportsABadEventOnce) {
  const std::string path = "/v1/sessions/a%20b/events";
  const std::string script = fmt::format(
      R"([{{"kind": "sse", "path": "{0}", "frames": {1}}},
          {{"kind": "sse", "path": "{0}", "frames": {2}}},
          {{"kind": "sse", "path": "{0}", "frames": {3}}}])",
      path,
      frames({"id: 1\ndata: " + event_data(1, "a b") + "\n\n", ": keep-alive\n\n",
              "id: 9\ndata: " + event_data(9, "other") + "\n\n",
              "id: 2\ndata: " + event_data(2, "a b") + "\n\n"}),
      frames({"id: 3\ndata: not an event\n\n"}),
      frames({"id: 4\ndata: " + event_data(4, "a b") + "\n\n"}));
  testing::ModelServer server(script);
  auto client = build_api_client("http://127.0.0.1:" + std::to_string(server.port()), "tok");
  ASSERT_TRUE(client);

  // Events 1 and 2, the bad event's error, event 4, then the used-up script's 500.
  auto messages = read_messages(*client, "a b", 5);

  // At least five, since the reader may report another failure before it is aborted.
  ASSERT_GE(messages.size(), 5u);
  ASSERT_TRUE(messages[0].event);
  EXPECT_EQ(messages[0].stream_id, 1u);
  ASSERT_TRUE(messages[1].event);
  EXPECT_EQ(messages[1].stream_id, 2u);
  EXPECT_FALSE(messages[2].event);
  EXPECT_THAT(messages[2].error, StartsWith("SSE invalid event: "));
  ASSERT_TRUE(messages[3].event);
  EXPECT_EQ(messages[3].stream_id, 4u);
  EXPECT_THAT(messages[4].error, StartsWith("SSE HTTP 500 Internal Server Error: "));

  auto requests = server.requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, path + "?after=0");
  EXPECT_EQ(requests[1].path, path + "?after=2");  // the other session's 9 did not count
  EXPECT_EQ(requests[2].path, path + "?after=3");  // past the frame that cannot parse
  EXPECT_EQ(requests[3].path, path + "?after=4");
  EXPECT_THAT(requests[0].header_values("authorization"), ElementsAre("Bearer tok"));
  // 300 ms after a clean end, 1 s after a failure.
  EXPECT_GE(requests[1].ms - requests[0].ms, 300u);
  // The second connection ended on the bad event, so this gap is the long one. All three checks
  // are lower bounds, so a slow machine cannot fail them.
  EXPECT_GE(requests[2].ms - requests[1].ms, 1000u);
  EXPECT_GE(requests[3].ms - requests[2].ms, 300u);
}

// A refusal whose body is cut is still reported by its status; a stream cut
// in the middle of its body is a read failure.
TEST(SseReader, CutBodiesAfterTheHead) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {R"({"kind": "status", "status": 401, "path": "/v1/sessions/s/events", "body": "unauthorized", "cut": true})",
       "SSE HTTP 401 Unauthorized: "},
      {R"({"kind": "sse", "path": "/v1/sessions/s/events", "frames": [": open\n\n"], "cut": true})",
       "SSE read: "},
  };
  for (const Case& c : cases) {
    // The script is a JSON array, here of a single reply.
    testing::ModelServer server("[" + c.reply + "]");
    auto client = build_api_client("http://127.0.0.1:" + std::to_string(server.port()), "tok");
    ASSERT_TRUE(client);
    auto messages = read_messages(*client, "s", 1);
    ASSERT_FALSE(messages.empty()) << c.error;
    // The cut refusal leaves no body text after the prefix, so the whole message is known. A read
    // failure goes on with a system error text that is not fixed.
    if (c.error.starts_with("SSE HTTP")) {
      EXPECT_EQ(messages[0].error, c.error);
    } else {
      EXPECT_THAT(messages[0].error, StartsWith(c.error));
    }
  }
}

// The failure comes before any HTTP reply, so it has a prefix of its own, apart from the status
// and read errors.
TEST(SseReader, AClosedPortIsAConnectFailure) {
  const ClosedPort closed;
  auto client = build_api_client("http://127.0.0.1:" + std::to_string(closed.port()), "tok");
  ASSERT_TRUE(client);
  auto messages = read_messages(*client, "s", 1);
  ASSERT_FALSE(messages.empty());
  EXPECT_THAT(messages[0].error, StartsWith("SSE connect: "));
}

}  // namespace
}  // namespace brelk
