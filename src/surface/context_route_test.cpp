/*
 * Checks the context breakdown on transcripts written to a temporary directory, calling
 * context_stats_task directly without a server. One shared conversation supplies every kind the
 * breakdown separates. The first test compares the result with sums made by hand over the same
 * projection; the second appends usage reports to the same transcript and expects the uncalibrated
 * values multiplied by the resulting factor. The last makes the read itself fail.
 */
#include "surface/context_route.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/project.h"
#include "model/token_estimate.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace json = boost::json;

// One serialized record per line, the form in which read_log_lines takes a transcript.
std::string lines(const std::vector<Rec>& records) {
  std::string out;
  for (const Rec& r : records) out += serialize_rec(r) + "\n";
  return out;
}

// The factor comes from in_tok over est_tok, the reported count over the estimate, so usage(150,
// 100) stands for a ratio of 1.5. The other fields are filler.
Rec usage(std::uint64_t in, std::uint64_t est) {
  return Rec::Usage{.ts = 9,
                    .in_tok = in,
                    .cached_tok = 0,
                    .out_tok = 5,
                    .cost_micro = 0,
                    .est_tok = est};
}

// A conversation of every kind the breakdown tells apart.
std::vector<Rec> conversation(const std::filesystem::path& image) {
  // Both parts of the user message are this one file, so two images are expected because parts are
  // counted, not files. The 3 bytes match the "PNG" text the tests write.
  Part png{.kind = "image",
           .path = image.string(),
           .mime = "image/png",
           .bytes = 3,
           .width = 1,
           .height = 1};
  return {
      Rec::Meta{.ts = 1},
      Rec::System{.ts = 1, .text = "Ты помощник, который отвечает кратко и по делу."},
      Rec::User{.ts = 2, .text = "посмотри на две картинки", .source = "surface", .parts = {png, png}},
      Rec::Assistant{.ts = 3,
                     .text = "сейчас",
                     .tool_calls = {{"c1", "ls", R"({"args":["-la","/tmp"]})"},
                                    {"c2", "cat", R"({"args":["notes.txt"]})"}}},
      Rec::ToolResult{.ts = 4,
                      .call_id = "c1",
                      .tool = "ls",
                      .argv = {"-la", "/tmp"},
                      .exit = 0,
                      .bytes = 20,
                      .ms = 3,
                      .body = {"total 0\ndrwxr-xr-x 2 root root"}},
      Rec::ToolResult{.ts = 4,
                      .call_id = "c2",
                      .tool = "cat",
                      .argv = {"notes.txt"},
                      .exit = 1,
                      .bytes = 30,
                      .ms = 2,
                      .body = {"cat: notes.txt: No such file"}},
      Rec::Assistant{.ts = 5, .text = "Файла нет, а в /tmp пусто.", .tool_calls = {}},
  };
}

Config test_config() {
  Config config;
  config.attachments = true;
  return config;
}

TEST(ContextStats, SplitsTheProjectionByKind) {
  TempDir dir;
  auto image = dir.path() / "a.png";
  ASSERT_TRUE(write_file(image, "PNG"));
  auto records = conversation(image);
  auto path = dir.path() / "1-1.jsonl";
  ASSERT_TRUE(write_file(path, lines(records)));

  auto stats = context_stats_task(path, test_config());
  ASSERT_TRUE(stats) << stats.error().message();
  // Without usage records the factor is 1.0, so scaled values equal raw estimates and can be
  // compared exactly with the sums below.
  EXPECT_EQ(stats->factor, 1.0);
  EXPECT_EQ(stats->images, 2 * kImagePartTokens);
  EXPECT_EQ(stats->tool_calls_count, 2u);
  EXPECT_EQ(stats->total,
            stats->system + stats->messages + stats->tool_calls + stats->tool_results + stats->images);

  // The same projection, weighed by hand.
  json::array projected = *project_context(records, test_config(), std::nullopt);
  EXPECT_EQ(stats->messages_count, projected.size());
  std::uint64_t calls = 0, results = 0, system = 0;
  for (const json::value& m : projected) {
    const auto& o = m.as_object();
    if (o.at("role") == "assistant" && o.contains("tool_calls")) {
      // The 8 repeats kPerCallTokens, which is private to the source file; the two must change
      // together.
      for (const json::value& c : o.at("tool_calls").as_array()) calls += estimate_tokens(c) + 8;
    }
    if (o.at("role") == "tool") results += estimate_tokens(m);
    if (o.at("role") == "system") system += estimate_tokens(m);
  }
  EXPECT_EQ(stats->tool_calls, calls);
  EXPECT_EQ(stats->tool_results, results);
  EXPECT_EQ(stats->system, system);
  // The user text and what is left of the assistant messages after their calls fall here; the
  // value itself is not worked out by hand.
  EXPECT_GT(stats->messages, 0u);
}

TEST(ContextStats, CalibratesEveryTokenValueByTheReportedUsage) {
  TempDir dir;
  auto image = dir.path() / "a.png";
  ASSERT_TRUE(write_file(image, "PNG"));
  auto records = conversation(image);
  auto path = dir.path() / "1-1.jsonl";
  ASSERT_TRUE(write_file(path, lines(records)));
  // Measured before any usage report is added, so these are the unscaled values the later ones are
  // derived from.
  auto raw = context_stats_task(path, test_config());
  ASSERT_TRUE(raw);

  // The older report says 100 for 100, the newer 150 for 100; reports with
  // a zero count do not count.
  records.push_back(usage(100, 100));
  records.push_back(usage(0, 100));
  records.push_back(usage(150, 100));
  records.push_back(usage(150, 0));
  ASSERT_TRUE(write_file(path, lines(records)));
  auto calibrated = context_stats_task(path, test_config());
  ASSERT_TRUE(calibrated);

  // The newest usable report weighs 1.0 and the one before it 0.7, giving 2.2 / 1.7, about 1.294.
  // The reports with a zero must not use up a weight: if they did, the two good ones would stand
  // in a ratio of 0.49 instead of 0.7 and the factor would be about 1.336.
  const double factor = (1.5 * 1.0 + 1.0 * 0.7) / 1.7;
  EXPECT_DOUBLE_EQ(calibrated->factor, factor);
  // Every kind is rounded by itself, so a value of 100 becomes 129.
  auto made_whole = [&](std::uint64_t v) {
    return static_cast<std::uint64_t>(std::round(static_cast<double>(v) * factor));
  };
  EXPECT_EQ(calibrated->system, made_whole(raw->system));
  EXPECT_EQ(calibrated->messages, made_whole(raw->messages));
  EXPECT_EQ(calibrated->tool_calls, made_whole(raw->tool_calls));
  EXPECT_EQ(calibrated->tool_results, made_whole(raw->tool_results));
  EXPECT_EQ(calibrated->images, made_whole(2 * kImagePartTokens));
  EXPECT_EQ(calibrated->total, calibrated->system + calibrated->messages + calibrated->tool_calls +
                                   calibrated->tool_results + calibrated->images);
  // Usage records change the factor but add no message to the projection, so the counts stay the
  // same.
  EXPECT_EQ(calibrated->messages_count, raw->messages_count);
  EXPECT_EQ(calibrated->tool_calls_count, raw->tool_calls_count);
}

TEST(ContextStats, AnUnreadableTranscriptIsTheReadersError) {
  TempDir dir;
  auto path = dir.path() / "1-1.jsonl";
  // The byte 0xFF cannot occur in UTF-8, so the second line spoils a transcript whose first line
  // is valid.
  ASSERT_TRUE(write_file(path, lines({Rec::Meta{.ts = 1}}) + "{\"kind\":\"user\",\"text\":\"\xff\"}\n"));
  auto stats = context_stats_task(path, test_config());
  ASSERT_FALSE(stats);
  // The reader's own message must come through unchanged, as the route puts it into its answer.
  EXPECT_EQ(stats.error().message(), "файл не в кодировке UTF-8");
}

}  // namespace
}  // namespace brelk
