/*
 * Every edit here is checked by comparing the whole printed document with an expected text, so a
 * stray change to spacing, comments or line endings fails a test just as a wrong edit does. The
 * `edited` helper runs parse, edit and print; rows of `Case` tables supply the text before and
 * after. Tests of refusals call TomlDocument directly, since the helper demands success. Results
 * of dotted-key edits are also read back by toml++.
 */
#include "config/toml_edit.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace brelk {
namespace {

std::string edited(const std::string& before, const std::function<Status(TomlDocument&)>& edit) {
  auto doc = TomlDocument::parse(before);
  EXPECT_TRUE(doc) << doc.error().message();
  auto s = edit(*doc);
  EXPECT_TRUE(s) << s.error().message();
  return doc->to_string();
}

TomlValue str(const std::string& s) { return TomlValue{s}; }

TEST(TomlEdit, UntouchedTextSurvivesWhole) {
  // Holds constructs that could mislead a scan for item ends: comments inside a multi-line array,
  // and a multi-line string closed by four quotes, where the first quote is content (the value is
  // `x"`) and the last three close it.
  const std::string text =
      "# brelk\n\nmodel = 'a'   # mine\nlist = [\n  1, # one\n  2,\n]\n"
      "s = \"\"\"\nx\"\"\"\"\nd = 1979-05-27 07:32:00Z\n\n[memory] # mem\ncmd = \"m\"\n";
  EXPECT_EQ(edited(text, [](TomlDocument&) { return Status(); }), text);
}

TEST(TomlEdit, ReplacesAValueInPlace) {
  // The CRLF row expects "\n" after both pairs, the edited one and `x = 1`, while the comment line
  // keeps "\r\n". The last row starts without a final line feed and ends with one.
  struct Case {
    std::string before, after;
  } cases[] = {
      {"model = \"a\"   # keep\n", "model = \"b\"   # keep\n"},
      {"model='a'\r\nx = 1\r\n# c\r\n", "model=\"b\"\nx = 1\n# c\r\n"},
      {"model = [\n 1,\n 2]  # was\nnext = 1\n", "model = \"b\"  # was\nnext = 1\n"},
      {"\"model\" = { a = 1 }\n", "\"model\" = \"b\"\n"},
      {"\xEF\xBB\xBFmodel = 1", "model = \"b\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edited(c.before, [](TomlDocument& d) { return d.set({}, "model", str("b")); }), c.after)
        << c.before;
  }
}

TEST(TomlEdit, InsertsKeysAndTablesWhereTheyBelong) {
  // A pair belongs to the header above it, so a root key must land before the first header, even
  // when the root has no keys yet. A new key goes right after the table's last pair, ahead of
  // comments that introduce what follows. A new table is set off by a blank line except at the
  // start of an empty file, and the header given to implicit `a` goes directly before [a.b]. In
  // the last row both [t] and [t.u] must go, because TOML does not let `t` be a value and a table
  // at once.
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> table;
    std::string key, after;
  } cases[] = {
      {"empty file", "", {}, "model", "model = \"v\"\n"},
      {"after the last root key",
       "a = 1\n# about b\n\n[t]\nk = 1\n",
       {},
       "model",
       "a = 1\nmodel = \"v\"\n# about b\n\n[t]\nk = 1\n"},
      {"root without keys goes before the first table",
       "# top\n[t]\n",
       {},
       "model",
       "# top\nmodel = \"v\"\n[t]\n"},
      {"new table at the end, parent stays implicit",
       "model = \"m\"",
       {"providers", "work"},
       "key_env",
       "model = \"m\"\n\n[providers.work]\nkey_env = \"v\"\n"},
      {"new subtable after its parent's last table",
       "[providers.a]\nx = 1\n\n[memory]\ncmd = \"\"\n",
       {"providers", "b"},
       "x",
       "[providers.a]\nx = 1\n\n[providers.b]\nx = \"v\"\n\n[memory]\ncmd = \"\"\n"},
      {"quoted names",
       "",
       {"models", "vendor/m.1"},
       "key with space",
       "[models.\"vendor/m.1\"]\n\"key with space\" = \"v\"\n"},
      {"into an existing table after its keys",
       "[memory]\ncmd = \"x\"\n\n[other]\n",
       {"memory"},
       "recall",
       "[memory]\ncmd = \"x\"\nrecall = \"v\"\n\n[other]\n"},
      {"table without keys",
       "[memory]\n[other]\n",
       {"memory"},
       "recall",
       "[memory]\nrecall = \"v\"\n[other]\n"},
      {"a last comment without a line feed",
       "# end",
       {"memory"},
       "cmd",
       "# end\n\n[memory]\ncmd = \"v\"\n"},
      {"an implicit table gets a header before its children",
       "[a.b]\nx = 1\n",
       {"a"},
       "k",
       "[a]\nk = \"v\"\n[a.b]\nx = 1\n"},
      {"a table under the key is replaced by the value",
       "x = 1\n[t]\ny = 2\n[t.u]\nz = 3\n",
       {},
       "t",
       "x = 1\nt = \"v\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edited(c.before, [&](TomlDocument& d) { return d.set(c.table, c.key, str("v")); }),
              c.after)
        << c.name;
  }
}

TEST(TomlEdit, RefusesToEnterNonTables) {
  // An integer, an inline table and an array of tables. The last has a header too, but a path of
  // names cannot say which element is meant.
  for (std::string text : {"memory = 5\n", "memory = { cmd = \"x\" }\n", "[[memory]]\ncmd = 1\n"}) {
    auto doc = TomlDocument::parse(text);
    ASSERT_TRUE(doc);
    auto s = doc->set({"memory"}, "cmd", str("y"));
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message(), "[memory] — не таблица, правка отменена");
  }
}

// A table made of dotted keys ("a.b = 1", or "work.model" inside
// [providers]) is a table like any other: keys are set, added and removed
// in it, written in the same dotted form.
TEST(TomlEdit, EntersTablesMadeOfDottedKeys) {
  using Edit = std::function<Status(TomlDocument&)>;
  // Captures by value: the closure runs later, in the loop, when the parameters of this call are
  // gone.
  auto set_v = [](std::vector<std::string> table, std::string key) -> Edit {
    return [=](TomlDocument& d) { return d.set(table, key, str("v")); };
  };
  // remove_key returns nothing, so the closure supplies the successful Status that `Edit`
  // requires.
  auto remove = [](std::vector<std::string> table, std::string key) -> Edit {
    return [=](TomlDocument& d) {
      d.remove_key(table, key);
      return Status();
    };
  };
  // A new key repeats only the part of the path below its section: `work.base_url` under
  // [providers], not the full path. Replacing `a.b` by a value drops `a.b.c = 1`, which leaves `a`
  // without dotted keys, so it needs a header: before [a.d] when that child exists, otherwise at
  // the end of the document.
  struct Case {
    const char* name;
    std::string before;
    Edit edit;
    std::string after;
  } cases[] = {
      {"replace in place", "memory.enabled = true # on\nx = 1\n", set_v({"memory"}, "enabled"),
       "memory.enabled = \"v\" # on\nx = 1\n"},
      {"new key after the table's last one", "memory.enabled = true\nx = 1\n",
       set_v({"memory"}, "recall"), "memory.enabled = true\nmemory.recall = \"v\"\nx = 1\n"},
      {"inside a section", "[providers]\nwork.model = \"m\"\n\n[other]\n",
       set_v({"providers", "work"}, "base_url"),
       "[providers]\nwork.model = \"m\"\nwork.base_url = \"v\"\n\n[other]\n"},
      {"quoted part holding a dot", "\"a.b\".c = 1\n", set_v({"a.b"}, "d"),
       "\"a.b\".c = 1\n\"a.b\".d = \"v\"\n"},
      {"white space around the dots", "[ a . b ]\n k  .  x = 1\n", set_v({"a", "b", "k"}, "x"),
       "[ a . b ]\n k  .  x = \"v\"\n"},
      {"with a subtable of its own", "a.x.y = 1\n[a.b]\nk = 1\n", set_v({"a"}, "n"),
       "a.x.y = 1\na.n = \"v\"\n[a.b]\nk = 1\n"},
      {"new subtable of a dotted table", "a.b = 1\n", set_v({"a", "c"}, "k"),
       "a.b = 1\n\n[a.c]\nk = \"v\"\n"},
      {"new subtable after the section's tables", "[p]\nw.m = 1\n[p.z]\n[q]\n",
       set_v({"p", "w", "x"}, "k"), "[p]\nw.m = 1\n[p.z]\n\n[p.w.x]\nk = \"v\"\n[q]\n"},
      {"a dotted subtable replaced by a value", "a.b.c = 1\n[a.d]\ne = 2\n", set_v({"a"}, "b"),
       "[a]\nb = \"v\"\n[a.d]\ne = 2\n"},
      {"the only dotted subtable replaced by a value", "x = 1\na.b.c = 1\n", set_v({"a"}, "b"),
       "x = 1\n\n[a]\nb = \"v\"\n"},
      {"remove with its comment", "memory.enabled = true\n# the program\nmemory.cmd = \"x\"\nx = 1\n",
       remove({"memory"}, "cmd"), "memory.enabled = true\nx = 1\n"},
      {"remove inside a section", "[providers]\nwork.model = \"m\"\nwork.key_env = \"K\"\n",
       remove({"providers", "work"}, "key_env"), "[providers]\nwork.model = \"m\"\n"},
  };
  for (const auto& c : cases) {
    const std::string after = edited(c.before, c.edit);
    EXPECT_EQ(after, c.after) << c.name;
    // Reopening a table made of dotted keys with its own header is an error in TOML, and a text
    // comparison would miss it if the expected text had the same mistake. A parse error is
    // recorded under the case's name and the loop goes on.
    try {
      (void)toml::parse(after);
    } catch (const toml::parse_error& e) {
      ADD_FAILURE() << c.name << ": " << e.description();
    }
  }
}

TEST(TomlEdit, RemovesKeysWithTheirComments) {
  // Both comment lines directly above `b` go with it, as do all three lines of the array and its
  // trailing comment; the blank line before them stays. The `b` in [t] must survive, since the
  // empty path names the root alone.
  const std::string before =
      "a = 1\n\n# about b\n# more\nb = [\n 1,\n]  # trailing\nc = 3\n[t]\nb = 9\n";
  EXPECT_EQ(edited(before,
                   [](TomlDocument& d) {
                     d.remove_key({}, "b");
                     d.remove_key({"missing"}, "b");
                     d.remove_key({}, "missing");
                     return Status();
                   }),
            "a = 1\n\nc = 3\n[t]\nb = 9\n");
}

TEST(TomlEdit, RemovesATableWithEverythingUnderIt) {
  // [providers.work.extra] stands apart from its parent, behind [memory], so removal has to go by
  // path and not by position. The blank lines on either side of the removed block both stay, hence
  // two in a row in the result.
  const std::string before =
      "x = 1\n\n# the work profile\n[providers.work]\nmodel = \"m\"\n\n# other\n[memory]\ncmd = 1\n"
      "[providers.work.extra]\nk = 1\n";
  EXPECT_EQ(edited(before,
                   [](TomlDocument& d) {
                     return d.remove_path({"providers", "work"});
                   }),
            "x = 1\n\n\n# other\n[memory]\ncmd = 1\n");
  auto doc = TomlDocument::parse(before);
  EXPECT_EQ(doc->remove_path({}).error().message(), "удаление всего документа — не правка");
}

TEST(TomlEdit, SetThenRemoveLeavesTheKeyAbsent) {
  EXPECT_EQ(edited("",
                   [](TomlDocument& d) {
                     // The status of `set` is kept and returned, so a failed insertion cannot pass
                     // as a successful removal.
                     auto s = d.set({}, "model", str("x"));
                     d.remove_key({}, "model");
                     return s;
                   }),
            "");
}

TEST(TomlEdit, DefaultValueForms) {
  EXPECT_EQ(TomlValue{std::string("a\"b\\c\td\x01й")}.to_toml(), "\"a\\\"b\\\\c\\td\\u0001й\"");
  EXPECT_EQ(TomlValue{true}.to_toml(), "true");
  // The fraction is needed for the value to read back as a float; a bare 2 would be an integer.
  EXPECT_EQ(TomlValue{2.0}.to_toml(), "2.0");
  EXPECT_EQ(toml_integer(9223372036854775807ull)->to_toml(), "9223372036854775807");
  EXPECT_EQ(toml_integer(9223372036854775808ull).error().message(),
            "9223372036854775808: не влезает в целое TOML");
}

}  // namespace
}  // namespace brelk
