/*
 * Checks the file names built from a session id, and the two functions that get an id back from a
 * name. Literal paths fix the spelling; other checks compare the builders with one another, which
 * holds whatever the spelling is. The tests create no files or directories, since the paths are
 * only composed and compared.
 */
#include "log/session_paths.h"

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace brelk {
namespace {

namespace fs = std::filesystem;

TEST(SessionPaths, EveryNameSitsInTheSessionsDirectory) {
  const fs::path dir = "/data/sessions";
  EXPECT_EQ(transcript_path(dir, "1-2"), "/data/sessions/1-2.jsonl");
  EXPECT_EQ(transcript_temp_path(dir, "1-2-review"), "/data/sessions/1-2-review.jsonl.tmp");
  EXPECT_EQ(transcript_lock_path(dir, "1-2"), "/data/sessions/1-2.lock");
  EXPECT_EQ(session_output_dir(dir, "1-2"), "/data/sessions/1-2.out");
  EXPECT_EQ(session_uploads_dir(dir, "1-2"), "/data/sessions/1-2.attachments");
  // A dot in the id is part of the name, not an extension.
  EXPECT_EQ(transcript_path(dir, "a.b"), "/data/sessions/a.b.jsonl");
}

TEST(SessionPaths, TheOutputDirectoryBesideATranscriptIsTheOneNamedByTheId) {
  const fs::path dir = "/data/sessions";
  // An id may hold dots itself: "x.jsonl" has the transcript "x.jsonl.jsonl" and must give
  // "x.jsonl.out", so exactly one extension may come off the transcript's name.
  for (std::string id : {"1-2", "a.b", "67e55044-10b1-426f-9247-bb680e5fe0c8", "x.jsonl"}) {
    EXPECT_EQ(session_output_dir(transcript_path(dir, id)), session_output_dir(dir, id)) << id;
  }
}

TEST(SessionPaths, ADeletionTakesTheTranscriptFirstAndLeavesTheLock) {
  const auto paths = session_owned_paths("/s", "1-2");
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), transcript_path("/s", "1-2"));
  // These only have to be present, in any order after the transcript. The ".attach" path is
  // written out because the header declares no function for it.
  for (const fs::path& p : {transcript_temp_path("/s", "1-2"), session_output_dir("/s", "1-2"),
                            session_uploads_dir("/s", "1-2"), fs::path("/s/1-2.attach")}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
  }
  EXPECT_EQ(std::find(paths.begin(), paths.end(), transcript_lock_path("/s", "1-2")), paths.end());
}

TEST(SessionPaths, NamesInTheDirectoryGiveTheIdBack) {
  struct Case {
    std::string name;
    std::optional<std::string> transcript;
    std::optional<std::string> output;
  };
  // Only the last extension counts, so "1-2.jsonl.tmp" ends in ".tmp" and gives no id. Case
  // matters, and a bare ".jsonl" or ".out" has no stem to return.
  const Case cases[] = {
      {"1-2.jsonl", "1-2", std::nullopt},
      {"1-2.out", std::nullopt, "1-2"},
      {"a.b.jsonl", "a.b", std::nullopt},
      {"1-2-review.jsonl", "1-2-review", std::nullopt},
      {"1-2.jsonl.tmp", std::nullopt, std::nullopt},
      {"1-2.lock", std::nullopt, std::nullopt},
      {"1-2.JSONL", std::nullopt, std::nullopt},
      {"1-2jsonl", std::nullopt, std::nullopt},
      {".jsonl", std::nullopt, std::nullopt},
      {".out", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto as_string = [](std::optional<std::string_view> id) -> std::optional<std::string> {
      if (!id) return std::nullopt;
      return std::string(*id);
    };
    EXPECT_EQ(as_string(transcript_id_of(c.name)), c.transcript) << c.name;
    EXPECT_EQ(as_string(output_dir_id_of(c.name)), c.output) << c.name;
  }
  for (std::string id : {"1-2", "a.b", "x.jsonl"}) {
    // The returned view points into the temporary string, which lives until the comparison is
    // done; a view kept longer would dangle.
    EXPECT_EQ(transcript_id_of(transcript_path("/s", id).filename().string()), id);
    EXPECT_EQ(output_dir_id_of(session_output_dir("/s", id).filename().string()), id);
  }
}

}  // namespace
}  // namespace brelk
