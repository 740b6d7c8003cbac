/*
 * Checks a streamed model reply at two levels: single frames folded into a StreamState, and raw
 * body chunks that a StreamReader cuts into lines and frames. The frame tests go through Frames,
 * which takes payloads without the "data:" prefix and carries its state from one call to the next.
 * The reader tests go through Read, which feeds chunks until the reader is done or fails and then
 * calls finish, where an unterminated tail and a missing end are judged. Both helpers record the
 * reported deltas, so a test can compare the fragments shown with the text accumulated. Error
 * messages are compared whole, so their wording is part of what is checked.
 */
#include "model/stream_frames.h"

#include <gtest/gtest.h>

#include <optional>

#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace brelk {
namespace {

using Deltas = std::vector<std::pair<DeltaKind, std::string>>;

// Folds frames one by one, as the reader does with each "data:" line, and
// keeps every callback.
struct Frames {
  StreamState state;
  Deltas deltas;
  bool data_seen = false;
  // The lambda holds this, so a copied Frames would go on writing into the deltas of the object it
  // was copied from. The text is copied into a std::string because d.text is only a view.
  DeltaCallback on_delta = [this](const StreamDelta& d) {
    deltas.emplace_back(d.kind, std::string(d.text));
  };

  bool operator()(std::string_view frame) {
    // A new FrameDeltas for each frame keeps a fragment of one frame from being reported again
    // with the next. state and data_seen are members instead, because they build up over the whole
    // stream.
    FrameDeltas frame_deltas;
    const bool end = fold_stream_frame(frame, state, data_seen, frame_deltas);
    // Reporting comes after folding and does not depend on end, so the callback sees what the
    // frame yielded even when it was the last one.
    report_frame_deltas(frame_deltas, state, on_delta);
    return end;
  }
};

// The marker is matched after blanks, tabs and a carriage return are trimmed from both ends, but
// its letters and length must be exact. The last frame of the second list is JSON cut off before
// its closing brackets: it neither ends the stream nor leaves any trace in the state.
TEST(StreamFrameTest, EndMarker) {
  for (const char* frame : {"[DONE]", " [DONE]", "[DONE]\r", "\t[DONE] \r"}) {
    Frames f;
    EXPECT_TRUE(f(frame)) << frame;
  }
  for (const char* frame : {"[done]", "[DONE]x", R"({"choices":[{"delta":{"content":"x"})"}) {
    Frames f;
    EXPECT_FALSE(f(frame)) << frame;
    EXPECT_TRUE(f.state.content.empty());
    EXPECT_FALSE(f.data_seen);
  }
}

// An id, fingerprint, finish_reason or usage leaves data_seen false, as do a role and an empty
// content. An empty string never overwrites a value already held: the second frame's empty id
// leaves "chatcmpl-1", and the third frame's empty finish_reason leaves "stop".
TEST(StreamFrameTest, MetadataDoesNotCountAsData) {
  Frames f;
  f(R"({"id":"chatcmpl-1","system_fingerprint":"fp","choices":[{"delta":{"role":"assistant","content":""}}]})");
  f(R"({"id":"","system_fingerprint":"","choices":[{"delta":{},"finish_reason":"stop"}]})");
  f(R"({"choices":[{"delta":{},"finish_reason":""}],"usage":{"prompt_tokens":7,"completion_tokens":3}})");
  EXPECT_FALSE(f.data_seen);
  EXPECT_TRUE(f.deltas.empty());
  EXPECT_EQ(f.state.upstream_id, "chatcmpl-1");
  EXPECT_EQ(f.state.fingerprint, "fp");
  EXPECT_EQ(f.state.finish_reason, "stop");
  EXPECT_EQ(f.state.usage, (ReplyUsage{.prompt_tokens = 7, .completion_tokens = 3}));
}

TEST(StreamFrameTest, UsageFiguresAndCost) {
  Frames f;
  f(R"({"usage":{"prompt_tokens":100,"completion_tokens":20,"cost":0.0012345,
        "prompt_tokens_details":{"cached_tokens":40},"completion_tokens_details":{"reasoning_tokens":5}}})");
  // The positional order is prompt, cached, completion, cost in millionths, reasoning. A cost of
  // 0.0012345 is 1234.5 millionths and is stored as 1234.
  EXPECT_EQ(f.state.usage, (ReplyUsage{100, 40, 20, 1234, 5}));
  f(R"({"usage":null})");
  EXPECT_EQ(f.state.usage, (ReplyUsage{100, 40, 20, 1234, 5})) << "a null usage keeps the figures";
  // A count has to be written as a non-negative integer: 12.0 gives 0, not 12. This differs from
  // the index of a tool call, where 1.0 is merely treated like a missing index.
  f(R"({"usage":{"prompt_tokens":12.0,"completion_tokens":-1,"cost":-3}})");
  EXPECT_EQ(f.state.usage, ReplyUsage{}) << "fractions, negatives and negative cost count as 0";
  f(R"({"usage":{"prompt_tokens":1,"cost":1e30}})");
  // 1e30 in millionths is far beyond 64 bits, so the cost stops at the largest unsigned value,
  // 2^64 - 1, instead of wrapping round.
  EXPECT_EQ(f.state.usage, (ReplyUsage{.prompt_tokens = 1, .cost_micro = 18446744073709551615ull}));
  // Only null means "no news". Any other usage value replaces the whole set of figures, so a
  // string resets them just as an empty object does, and figures are never added up across frames.
  f(R"({"usage":"lots"})");
  EXPECT_EQ(f.state.usage, ReplyUsage{});
  f(R"({"usage":{"prompt_tokens":9}})");
  f(R"({"usage":{}})");
  EXPECT_EQ(f.state.usage, ReplyUsage{}) << "an empty usage object sets every figure to 0";
}

TEST(StreamFrameTest, ReasoningAsStringAndAsDetails) {
  Frames f;
  f(R"({"choices":[{"delta":{"reasoning":"a"}}]})");
  // The fragments of one reasoning_details array are joined into a single delta, here "bc". A
  // summary entry gives its summary and a text entry its text; entries of another type, without a
  // type, or that are not objects are passed over.
  f(R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.summary","summary":"b"},
      {"type":"reasoning.text","text":"c"},{"type":"other","text":"z"},{"text":"y"},7]}}]})");
  // A reasoning string takes precedence over the details of the same delta. Reading both would
  // show the same thought twice when a server sends it in two forms.
  f(R"({"choices":[{"delta":{"reasoning":"x","reasoning_details":[{"type":"reasoning.text","text":"ignored"}]}}]})");
  EXPECT_EQ(f.state.reasoning, "abcx");
  EXPECT_EQ(f.deltas, (Deltas{{DeltaKind::kReasoning, "a"},
                              {DeltaKind::kReasoning, "bc"},
                              {DeltaKind::kReasoning, "x"}}));
  EXPECT_TRUE(f.data_seen);
  EXPECT_FALSE(f.state.encrypted_reasoning);
}

// An encrypted block has no text to show, so it sets only its own flag. The flag has to outlast
// the frame, which is why a later frame with plain content must leave it set.
TEST(StreamFrameTest, EncryptedReasoningIsNotData) {
  Frames f;
  f(R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.encrypted","data":"..."}]}}]})");
  EXPECT_TRUE(f.state.encrypted_reasoning);
  EXPECT_FALSE(f.data_seen);
  EXPECT_TRUE(f.deltas.empty());
  f(R"({"choices":[{"delta":{"content":"hi"}}]})");
  EXPECT_TRUE(f.state.encrypted_reasoning) << "never cleared";
}

TEST(StreamFrameTest, ReasoningReportedBeforeContentOfTheSameFrame) {
  Frames f;
  // The JSON puts content first, so the expected order shows that deltas follow a fixed order by
  // kind and not the order of the members.
  f(R"({"choices":[{"delta":{"content":"answer","reasoning":"think"}}]})");
  EXPECT_EQ(f.deltas, (Deltas{{DeltaKind::kReasoning, "think"}, {DeltaKind::kContent, "answer"}}));
}

// Text from the second choice would be mixed into the answer if it were read, so content stays "0"
// and not "01".
TEST(StreamFrameTest, OnlyChoiceZeroIsRead) {
  Frames f;
  f(R"({"choices":[{"delta":{"content":"0"}},{"delta":{"content":"1"},"finish_reason":"length"}]})");
  // The delta here is a string, not an object, so it gives no text, yet the finish_reason beside
  // it is still taken: this frame is the only source of "stop".
  f(R"({"choices":[{"delta":"text","finish_reason":"stop"}]})");
  f(R"({"error":{"message":"overloaded"},"choices":[]})");
  EXPECT_EQ(f.state.content, "0");
  EXPECT_EQ(f.state.finish_reason, "stop");
}

// An error object inside the stream ends it with the provider's own words;
// members that are no error leave the frame to be read as usual.
TEST(StreamFrameTest, ErrorObjectEndsTheStreamWithTheProvidersMessage) {
  // Longer than the 2000 passed to truncate_middle below, so that case shows a provider's message
  // being shortened before it enters the error.
  const std::string long_message(5000, 'x');
  // Each pair is a frame and the error it must produce, with nullopt for a frame that is read as
  // usual. The code, number or string, goes in brackets after the message, and metadata.raw
  // follows after a colon. An error object without a message is quoted as JSON. An error may also
  // be a bare string, or the frame itself when its object member is "error".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"error":{"message":"Provider returned error","code":502}})",
       "провайдер прервал ответ ошибкой: Provider returned error (код 502)"},
      {R"({"id":"gen-1","error":{"code":"rate_limited","message":"Перегрузка"},"choices":[{"delta":{"content":"x"},"finish_reason":"error"}]})",
       "провайдер прервал ответ ошибкой: Перегрузка (код rate_limited)"},
      {R"({"error":{"code":502,"message":"Provider returned error","metadata":{"raw":"upstream reset","provider_name":"X"}}})",
       "провайдер прервал ответ ошибкой: Provider returned error (код 502): upstream reset"},
      {R"({"error":"context length exceeded"})",
       "провайдер прервал ответ ошибкой: context length exceeded"},
      {R"({"object":"error","message":"This model's maximum context length is 32768 tokens","type":"BadRequestError","param":null,"code":400})",
       "провайдер прервал ответ ошибкой: This model's maximum context length is 32768 tokens (код 400)"},
      {R"({"error":{"type":"server_error"}})",
       R"(провайдер прервал ответ ошибкой: {"type":"server_error"})"},
      {R"({"error":{"message":")" + long_message + R"("}})",
       "провайдер прервал ответ ошибкой: " + truncate_middle(long_message, 2000)},
      {R"({"error":null,"choices":[{"delta":{"content":"x"}}]})", std::nullopt},
      {R"({"error":"","choices":[{"delta":{"content":"x"}}]})", std::nullopt},
      {R"({"error":false,"choices":[{"delta":{"content":"x"}}]})", std::nullopt},
      {R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"x"}}]})", std::nullopt},
  };
  for (const auto& [frame, error] : cases) {
    Frames f;
    const bool done = f(frame);
    EXPECT_EQ(f.state.provider_error, error) << frame;
    // The return value and provider_error must agree: a frame ends the stream here exactly when it
    // carries an error.
    EXPECT_EQ(done, error.has_value()) << frame;
    // An error frame counts as data even if it has no fragment at all. In the other cases it is
    // the content "x" that sets the flag.
    EXPECT_TRUE(f.data_seen) << frame;
    EXPECT_EQ(f.state.content, error ? "" : "x") << "nothing else of an error frame is read: " << frame;
  }
}

// reasoning_content feeds the same text and the same delta kind as reasoning. An empty one reports
// nothing, and when both members are present only one is used, so the third frame adds a single
// "a". Like reasoning, it displaces reasoning_details, and so "dropped" never appears.
TEST(StreamFrameTest, ReasoningContentIsReadLikeReasoning) {
  Frames f;
  f(R"({"choices":[{"delta":{"role":"assistant","content":null,"reasoning_content":"план"}}]})");
  f(R"({"choices":[{"delta":{"reasoning_content":""}}]})");
  f(R"({"choices":[{"delta":{"reasoning":"a","reasoning_content":"a"}}]})");
  f(R"({"choices":[{"delta":{"reasoning_content":"b","reasoning_details":[{"type":"reasoning.text","text":"dropped"}]}}]})");
  EXPECT_EQ(f.state.reasoning, "планab");
  EXPECT_EQ(f.deltas, (Deltas{{DeltaKind::kReasoning, "план"},
                              {DeltaKind::kReasoning, "a"},
                              {DeltaKind::kReasoning, "b"}}));
  // The state also remembers that the text came under this member name. The plain stream below
  // never uses the name and leaves the flag false.
  EXPECT_TRUE(f.state.reasoning_content);
  EXPECT_TRUE(f.data_seen);

  Frames plain;
  plain(R"({"choices":[{"delta":{"reasoning":"a"}}]})");
  EXPECT_FALSE(plain.state.reasoning_content);
}

// Calls are keyed by index, not by arrival: indexes 2 and 0 give two entries, with nothing made
// for 1. Name and arguments grow by appending, "ru" + "n" to "run" and the two argument pieces to
// {"a":1}, while a later id replaces the earlier one, so "c2b" wins over "c2".
TEST(StreamFrameTest, ToolCallsByIndex) {
  Frames f;
  f(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c2","function":{"name":"ru","arguments":"{\"a\""}}]}}]})");
  // An element without an index belongs to call 0, and so does the one written 1.0. The name "x"
  // and the arguments "[]" therefore meet in one entry.
  f(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"n","arguments":":1}"}},
      {"function":{"name":"x"}},{"index":1.0,"function":{"arguments":"[]"}}]}}]})");
  f(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c2b"}]}}]})");
  EXPECT_TRUE(f.data_seen);
  ASSERT_EQ(f.state.tool_calls.size(), 2u);
  EXPECT_EQ(f.state.tool_calls[0].name, "x");
  EXPECT_EQ(f.state.tool_calls[0].arguments, "[]") << "an index written 1.0 counts as 0";
  EXPECT_EQ(f.state.tool_calls[2].id, "c2b");
  EXPECT_EQ(f.state.tool_calls[2].name, "run");
  EXPECT_EQ(f.state.tool_calls[2].arguments, R"({"a":1})");
}

// The number 5 has no index and no function, but it still opens an entry for call 0 and counts as
// data.
TEST(StreamFrameTest, ToolCallElementThatIsNotAnObjectIsStillData) {
  Frames f;
  f(R"({"choices":[{"delta":{"tool_calls":[5]}}]})");
  EXPECT_TRUE(f.data_seen);
  EXPECT_EQ(f.state.tool_calls.size(), 1u);
}

// A reader fed the given chunks, then finished.
struct Read {
  // Members are initialised in the order they are declared, so on_delta and data_seen must stand
  // before the reader that is built from them. The reader sets this very data_seen, which ties it
  // to its Read object: a copy would still report to the original.
  Deltas deltas;
  bool data_seen = false;
  DeltaCallback on_delta = [this](const StreamDelta& d) {
    deltas.emplace_back(d.kind, std::string(d.text));
  };
  StreamReader reader{on_delta, data_seen};

  // Returns the first feed error without calling finish; otherwise the result is whatever finish
  // makes of the fed bytes. ids may stay null, as it does in tests that do not look at ids across
  // replies.
  Result<CompletionReply> operator()(std::initializer_list<std::string_view> chunks,
                                     ToolCallIds* ids = nullptr) {
    for (auto chunk : chunks) {
      if (auto s = reader.feed(chunk); !s) return s.take_error();
      // Chunks after the end marker are never fed, so what a test lists after [DONE] as a separate
      // chunk stops here and not in the reader.
      if (reader.done()) break;
    }
    return reader.finish(ids);
  }
};

// One frame without its line end, so that each test can choose the ending. Its content is six
// Cyrillic letters, 12 bytes in UTF-8, and this 12 comes back in the progress count and the
// cut-off messages.
constexpr std::string_view kHello = R"(data: {"id":"r1","choices":[{"delta":{"content":"Привет"}}]})";

TEST(StreamReaderTest, DoneWithAndWithoutFinalNewline) {
  // The blank after "data:" is optional, and the line may end in LF or CRLF, with or without the
  // empty line that closes an event.
  for (std::string_view done :
       {"data: [DONE]\n\n", "data:[DONE]\n", "data:[DONE]\r\n", "data: [DONE]\n"}) {
    Read read;
    auto reply = read({std::string(kHello) + "\n\n", done,
                       "data: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n"});
    ASSERT_TRUE(reply.ok()) << done << ": " << reply.error().message();
    EXPECT_EQ(reply->content, "Привет");
    EXPECT_EQ(reply->upstream_id, "r1");
  }
}

// Here the late bytes share a chunk with the marker, so the reader itself has to drop them. The
// first two leftovers have no line feed and would otherwise be judged by finish as an unterminated
// tail, and the reply would fail.
TEST(StreamReaderTest, BytesAfterTheEndMarkerInItsChunkAreIgnored) {
  for (std::string_view chunk :
       {"data: [DONE]\n: keep-alive",
        "data: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}",
        "data: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n"}) {
    Read read;
    auto reply = read({std::string(kHello) + "\n\n", chunk});
    ASSERT_TRUE(reply.ok()) << chunk << ": " << reply.error().message();
    EXPECT_EQ(reply->content, "Привет");
  }
}

constexpr std::string_view kStop = R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})";

// Without [DONE] a body that ends is whole only when a finish_reason came:
// one that closes after fragments without either was cut off.
TEST(StreamReaderTest, BodyEndingWithoutDoneNeedsAFinishReason) {
  const std::string cut =
      "стрим оборван после 12 символов: сервер закрыл ответ без finish_reason и [DONE] — ответ неполный";
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: complete
  };
  // The figure in the message is the reader's progress: 12 for the bytes of the content, 0 when
  // only reasoning came, and 2 for the arguments "{}", with the tool's name left out. A body with
  // no fragments lost nothing that was shown and so passes as complete.
  const std::vector<Case> cases = {
      {"finish_reason, then the end", std::string(kHello) + "\n" + std::string(kStop) + "\n", ""},
      {"content, then the end", std::string(kHello) + "\n", cut},
      {"reasoning only",
       R"(data: {"choices":[{"delta":{"reasoning":"думаю"}}]})"
       "\n",
       "стрим оборван после 0 символов: сервер закрыл ответ без finish_reason и [DONE] — ответ неполный"},
      {"a tool call",
       R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"run","arguments":"{}"}}]}}]})"
       "\n",
       "стрим оборван после 2 символов: сервер закрыл ответ без finish_reason и [DONE] — ответ неполный"},
      {"no fragments at all",
       R"(data: {"id":"r1","choices":[]})"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    Read read;
    auto reply = read({c.body});
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok()) << c.name << ": " << reply.error().message();
    } else {
      ASSERT_FALSE(reply.ok()) << c.name;
      EXPECT_EQ(reply.error().message(), c.error) << c.name;
    }
  }
}

// finish treats the remaining bytes as one more line, so the content, the callback and the
// finish_reason of the last frame all still count. The blanks after its JSON are trimmed and do
// not spoil it.
TEST(StreamReaderTest, LastFrameWithoutLineFeedIsApplied) {
  Read read;
  auto reply = read({std::string(kHello) + "\n\n",
                     R"(data: {"choices":[{"delta":{"content":"!"},"finish_reason":"stop"}]}   )"});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->content, "Привет!");
  EXPECT_EQ(read.deltas.back(), (std::pair<DeltaKind, std::string>{DeltaKind::kContent, "!"}));
}

TEST(StreamReaderTest, TailErrorsCountTheBytesBeforeTrimming) {
  struct Case {
    std::string_view tail;
    std::string error;
  };
  // A tail that begins with "data:" once trimmed is reported as a last frame that does not parse;
  // any other tail only as bytes without a line feed. [DONE] is accepted only on a finished line,
  // so even that tail fails. Lengths include the outer blanks, which makes "  data:" 7 bytes, and
  // "Прив" is 8 because each letter takes two.
  const Case cases[] = {
      {"data: [DONE]", "стрим оборван: последний кадр не разбирается (12 байт) — ответ неполный"},
      {"data: {\"choices\":[",
       "стрим оборван: последний кадр не разбирается (18 байт) — ответ неполный"},
      {"  data:", "стрим оборван: последний кадр не разбирается (7 байт) — ответ неполный"},
      {"event: x", "стрим оборван: 8 байт хвоста без перевода строки"},
      {": ping  ", "стрим оборван: 8 байт хвоста без перевода строки"},
      {"Прив", "стрим оборван: 8 байт хвоста без перевода строки"},
      // Invalid UTF-8 in the tail becomes U+FFFD (3 bytes) before counting.
      {"\xff\xfe", "стрим оборван: 6 байт хвоста без перевода строки"},
  };
  for (const auto& c : cases) {
    Read read;
    // The first chunk has no finish_reason either, so these cases also show that the complaint
    // about the tail comes before the one about a missing end.
    auto reply = read({std::string(kHello) + "\n", c.tail});
    ASSERT_FALSE(reply.ok()) << c.tail;
    EXPECT_EQ(reply.error().message(), c.error);
    EXPECT_TRUE(read.data_seen);
  }
  Read blank;
  // kStop is needed for this to succeed: there is no [DONE], and with content alone the body would
  // count as cut off.
  EXPECT_TRUE(blank({std::string(kHello) + "\n" + std::string(kStop) + "\n", " \r\t "}).ok())
      << "a blank tail is nothing";
}

TEST(StreamReaderTest, LineThatIsNotUtf8FailsWithItsPosition) {
  Read read;
  // Positions are counted in bytes from 0 at the start of the line, prefix included. The text up
  // to and including the letter a takes 40 bytes, so the bad byte sits at 40.
  auto reply = read({"data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}\n"});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(
      reply.error().message(),
      "кадр стрима не UTF-8 (недопустимая последовательность UTF-8 из 1 байт с позиции 40) — аргументам "
      "вызова доверять нельзя");
  // The line is refused before its JSON is used, so the valid "a" in front of the bad byte leaves
  // no mark.
  EXPECT_FALSE(read.data_seen);
  Read cut;
  // 0xd0 opens a two-byte character, but the line ends before the second byte. That is reported as
  // an incomplete sequence, at position 6, right after "data: ".
  auto cut_reply = cut({"data: \xd0\n"});
  ASSERT_FALSE(cut_reply.ok());
  EXPECT_EQ(
      cut_reply.error().message(),
      "кадр стрима не UTF-8 (неполная последовательность UTF-8 с позиции 6) — аргументам вызова доверять нельзя");
}

TEST(StreamReaderTest, LinesSplitAcrossChunksAndMultiByteCharacters) {
  Read read;
  const std::string all = std::string(kHello) + "\r\n\r\n: comment\nevent: message\nid: 4\nretry: 10\n" +
                          "data:{\"choices\":[{\"delta\":{\"content\":\" мир\"}}]}\n" + "data: [DONE]\n";
  std::vector<std::string> pieces;
  // Pieces of three bytes cut through prefixes, JSON and letters alike. The third letter of
  // "Привет" takes bytes 53 and 54 and is split between two pieces, so UTF-8 can only be checked
  // on an assembled line, never on a chunk.
  for (std::size_t i = 0; i < all.size(); i += 3) pieces.push_back(all.substr(i, 3));
  for (const auto& p : pieces) {
    ASSERT_TRUE(read.reader.feed(p).ok());
  }
  EXPECT_TRUE(read.reader.done());
  auto reply = read.reader.finish();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->content, "Привет мир");
  EXPECT_EQ(read.deltas.size(), 2u);
}

// Comments, blank lines and other fields carry no frame. With nothing received there is nothing to
// be cut off, so the reply is empty but valid even without [DONE] or a finish_reason.
TEST(StreamReaderTest, BodyWithoutDataLinesGivesAnEmptyReply) {
  Read read;
  auto reply = read({": keep-alive\n\nevent: ping\n"});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->content, "");
  EXPECT_TRUE(reply->tool_calls.empty());
  EXPECT_EQ(reply->usage, ReplyUsage{});
  EXPECT_FALSE(read.data_seen);
}

// Server-sent events would join neighbouring data lines into one event; here each line is a frame
// of its own. A finished line with broken JSON is skipped and the stream goes on, whereas the same
// text as an unterminated tail is an error.
TEST(StreamReaderTest, ConsecutiveDataLinesAreSeparateFramesAndBadJsonIsSkipped) {
  Read read;
  auto reply = read(
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: {\"choices\":\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\ndata: [DONE]\n"});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->content, "ab");
}

TEST(StreamReaderTest, ToolCallsAssembledWithDefaults) {
  Read read;
  auto reply = read({
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c","function":{"name":"run","arguments":"{\"x\":"}}]}}]})"
      "\n",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})"
      "\n",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"arguments":"1}"}}]}}]})"
      "\n",
      R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"
      "\n",
  });
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->finish_reason, "tool_calls");
  // The calls come out in index order, 0 before 2, although 2 arrived first, and the gap at 1 is
  // closed. The call that got neither id nor arguments receives "call_0" and "{}", so its
  // arguments are still valid JSON.
  EXPECT_EQ(reply->tool_calls, (std::vector<Call>{{"call_0", "", "{}"}, {"c", "run", R"({"x":1})"}}));
}

// Deltas already shown stay shown, but the reply fails with the provider's
// message, whether the error comes as a line or as the unterminated tail.
TEST(StreamReaderTest, ErrorAfterDeltasFailsTheReply) {
  const std::string_view deltas = R"(data: {"choices":[{"delta":{"content":"Нача"}}]})"
                                  "\n\n";
  const std::string_view error = R"(data: {"error":{"message":"upstream timeout","code":504}})";
  // In the first ending a [DONE] follows the error and must not turn the reply into a success. The
  // second has no line feed, so the error is only found when finish reads the tail.
  for (const std::string& ending : {std::string(error) + "\n\ndata: [DONE]\n\n", std::string(error)}) {
    Read read;
    auto reply = read({deltas, ending});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "провайдер прервал ответ ошибкой: upstream timeout (код 504)");
    EXPECT_EQ(reply.error().kind(), ErrorKind::kModelServer);
    EXPECT_EQ(read.deltas, (Deltas{{DeltaKind::kContent, "Нача"}}));
  }
}

// reasoning_field is "reasoning_content" when the text came under that member and empty for plain
// reasoning, while the text itself lands in reasoning both times.
TEST(StreamReaderTest, ReasoningFieldNamesTheMemberItCameIn) {
  Read content_form;
  auto a = content_form(
      {R"(data: {"choices":[{"delta":{"reasoning_content":"думаю"}}]})"
       "\n",
       R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"run","arguments":"{}"}}]}}]})"
       "\n",
       "data: [DONE]\n"});
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->reasoning, "думаю");
  EXPECT_EQ(a->reasoning_field, "reasoning_content");

  Read plain;
  auto b = plain(
      {R"(data: {"choices":[{"delta":{"reasoning":"думаю","content":"ok"},"finish_reason":"stop"}]})"
       "\n"});
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->reasoning_field, "");
}

TEST(StreamReaderTest, ProgressCountsContentAndArgumentBytesNotReasoning) {
  Read read;
  ASSERT_TRUE(
      read.reader
          .feed(
              "data: {\"choices\":[{\"delta\":{\"reasoning\":\"long thought\",\"content\":\"Привет\"}}]}\n"
              "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":3,\"function\":{\"arguments\":\"{}\"}}]}}]}\n")
          .ok());
  // "Привет" gives 12 bytes and the arguments "{}" give 2. The reasoning in the same frame adds
  // nothing.
  EXPECT_EQ(read.reader.progress(), 12u + 2u);
}

// The ToolCallIds object outlives each reader and remembers the ids handed out. The second reply
// finds call_0 and call_1 taken and appends a suffix, giving call_0_1 and call_1_1.
TEST(ToolCallIdsTest, MadeUpIdsStayUniqueAcrossReplies) {
  ToolCallIds ids;
  const std::string_view two_calls_without_ids =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"a"}},{"index":1,"function":{"name":"b"}}]}}]})"
      "\n";
  Read first;
  auto r1 = first({two_calls_without_ids, "data: [DONE]\n"}, &ids);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->tool_calls[0].id, "call_0");
  EXPECT_EQ(r1->tool_calls[1].id, "call_1");
  Read second;
  auto r2 = second({two_calls_without_ids, "data: [DONE]\n"}, &ids);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->tool_calls[0].id, "call_0_1");
  EXPECT_EQ(r2->tool_calls[1].id, "call_1_1");
  // A provider id that already holds the plain form pushes the made-up one aside.
  ToolCallIds fresh;
  Read third;
  auto r3 = third(
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0},{"index":1,"id":"call_0"}]}}]})"
       "\n",
       "data: [DONE]\n"},
      &fresh);
  ASSERT_TRUE(r3.ok());
  // The call without an id comes first, yet it already avoids the "call_0" of the one after it.
  // The provider's ids therefore have to be known before any id is made up.
  EXPECT_EQ(r3->tool_calls[0].id, "call_0_1");
  EXPECT_EQ(r3->tool_calls[1].id, "call_0");
}

// A line of a few MiB (a whole file in one fragment), arriving in small
// pieces with the next frame in the same chunk as its end: one fragment,
// the frames after it still read, the reply whole.
TEST(StreamReaderTest, AnAnswerLineOfSeveralMiBIsOneFragment) {
  const std::string text(3 * (std::size_t{1} << 20) + 5, 'x');
  const std::string line = R"(data: {"choices":[{"delta":{"reasoning":"r","content":")" + text +
                           "\"}}]}";
  Read read;
  for (std::size_t at = 0; at < line.size(); at += 1024) {
    ASSERT_TRUE(read.reader.feed(std::string_view(line).substr(at, 1024)));
  }
  // No fragment is reported while the line is still open, however much of it has arrived.
  EXPECT_TRUE(read.deltas.empty());
  // The leading line feed closes the long line, and the same chunk brings the next frames. kStop
  // supplies the finish_reason, since no [DONE] follows.
  auto reply = read({"\n" + std::string(kHello) + "\n\n" + std::string(kStop) + "\n"});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->content, text + "Привет");
  EXPECT_EQ(reply->reasoning, "r");
  EXPECT_EQ(read.deltas, (Deltas{{DeltaKind::kReasoning, "r"},
                                 {DeltaKind::kContent, text},
                                 {DeltaKind::kContent, "Привет"}}));
}

// What a call that is given up had streamed is taken from the reader, as
// its fragments carried it, and the reader keeps none of it.
TEST(StreamReaderTest, TakeStreamedHandsOverTheTextsSoFar) {
  Read read;
  ASSERT_TRUE(read.reader.feed(R"(data: {"choices":[{"delta":{"reasoning":"думаю","content":"нач"}}]})"
                               "\n"
                               R"(data: {"choices":[{"delta":{"content":"ало"}}]})"
                               "\n"));
  StreamedText taken{"до ", ""};
  // The texts are appended to what the target already holds: "до " is kept and "нач" and "ало"
  // follow it. Progress falls back to 0 because the reader has given its content away.
  read.reader.take_streamed(taken);
  EXPECT_EQ(taken.content, "до начало");
  EXPECT_EQ(taken.reasoning, "думаю");
  EXPECT_EQ(read.reader.progress(), 0u);
}

// A line that never ends is not held without bound: past 64 MiB the reply
// ends with a clear error.
TEST(StreamReaderTest, ALineWithoutLineFeedPast64MiBEndsTheReply) {
  bool seen = false;
  DeltaCallback ignore = [](const StreamDelta&) {};
  StreamReader reader(ignore, seen);
  const std::string piece(std::size_t{1} << 20, 'x');
  ASSERT_TRUE(reader.feed("data: "));
  // A default Status counts as success, which lets the loop start. The limit of 100 pieces only
  // keeps the test from running on if the reader never refuses.
  Status fed;
  std::size_t pieces = 0;
  while (fed && pieces < 100) {
    fed = reader.feed(piece);
    ++pieces;
  }
  ASSERT_FALSE(fed);
  // The 6 bytes of "data: " count too: after 63 pieces the line holds 63 MiB + 6 bytes, and the
  // 64th takes it 6 bytes past the limit.
  EXPECT_EQ(pieces, 64u);
  EXPECT_EQ(fed.error().message(),
            "строка стрима длиннее 64 МиБ без перевода строки — ответ прерван, сервер шлёт не SSE");
}

}  // namespace
}  // namespace brelk
