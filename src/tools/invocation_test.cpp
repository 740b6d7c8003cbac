/*
 * Feeds small contracts and call arguments, both written as JSON text, through
 * build_tool_invocation and compares the resulting argv, stdin text, directory, time limit or
 * error message. The contracts go through the real parser, so a change in its accepted format
 * shows up here as well. Error texts are largely compared in full, which pins their wording, the
 * order of names and the example call. The last test calls the value-to-text helpers directly.
 */
#include "tools/invocation.h"

#include <gtest/gtest.h>

#include "base/json_read.h"

namespace brelk {
namespace {

namespace json = boost::json;
using Strings = std::vector<std::string>;

// Uses EXPECT because the ASSERT macros need a function returning void. After a refused schema the
// test goes on with an empty contract, so later failures may only be a consequence of this one.
ToolContract contract_of(const char* schema_json) {
  auto c = parse_tool_contract(schema_json);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
  return c.ok() ? std::move(*c) : ToolContract{};
}

// The result is dereferenced unchecked, so the text must be valid JSON.
json::value args(const char* text) { return *parse_json(text); }

// The /session directory given here is what the working directory test expects as its base.
Result<ToolInvocation> invoke(const ToolContract& c, const char* a) {
  return build_tool_invocation("tool", c, args(a), "/session");
}

// The -q item has neither a field nor a condition, so it appears in every row, even when the
// arguments are a string or null. In the row where tag is JSON text, the text is parsed to an
// array first and its null element then yields no -t pair.
TEST(Invocation, ArgvFromItems) {
  auto c = contract_of(
      R"({"type":"object","properties":{"path":{"type":"string"},"all":{"type":"boolean"},
    "tag":{"type":"array","items":{"type":"string"}}},
    "x-brelk":{"argv":[{"const":"show"},{"field":"path"},{"flag":"--all","when_field":"all"},
      {"flag":"-t","field":"tag"},{"flag":"-q"}]}})");
  struct Case {
    const char* args;
    Strings argv;
  } cases[] = {
      {R"({"path":"a.txt","all":true})", {"show", "a.txt", "--all", "-q"}},
      {R"({"path":"a.txt","all":"true"})", {"show", "a.txt", "-q"}},
      {R"({"path":"a.txt","all":1})", {"show", "a.txt", "-q"}},
      {R"({"tag":["x","y"]})", {"show", "-t", "x", "-t", "y", "-q"}},
      {R"({"tag":"[\"x\",null,\"y\"]"})", {"show", "-t", "x", "-t", "y", "-q"}},
      {R"({"tag":[]})", {"show", "-q"}},
      {R"({"tag":null,"path":null})", {"show", "-q"}},
      {R"("just text")", {"show", "-q"}},
      {"null", {"show", "-q"}},
  };
  for (const Case& c2 : cases) {
    auto r = invoke(c, c2.args);
    // Stops before r is dereferenced below, and names the failing row.
    ASSERT_TRUE(r.ok()) << c2.args << ": " << r.error().message();
    EXPECT_EQ(r->argv, c2.argv) << c2.args;
  }
}

TEST(Invocation, PositionalArgsFillFieldItemsInOrder) {
  auto c = contract_of(
      R"({"type":"object","properties":{"src":{"type":"string"},"dst":{"type":"string"}},
    "x-brelk":{"argv":[{"field":"src"},{"const":"--"},{"field":"dst"}]}})");
  // The separators are two spaces, a tab and an ideographic space, giving four texts. src takes
  // "one", dst takes "two", and the rest follow the last item.
  auto r = invoke(c, R"({"args":"one  two\tthree\u3000four"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->argv, (Strings{"one", "--", "two", "three", "four"}));

  // A field given by name keeps its value; the next field item takes the text.
  r = invoke(c, R"({"src":"S","args":["a",5,null,{"k":1,"a":[1.5]}]})");
  ASSERT_TRUE(r.ok());
  // dst takes "a". The leftover null is kept as text because it is positional, and the object is
  // written with its keys sorted.
  EXPECT_EQ(r->argv, (Strings{"S", "--", "a", "5", "null", R"({"a":[1.5],"k":1})"}));
}

// Covers the folding rules through the JSON body. The "[1]" given for name stays a string because
// only array and object fields are parsed, and stdin text that is not JSON contributes nothing yet
// does not fail the call. Body keys come out sorted, not in the order listed by the contract.
TEST(Invocation, FoldingOfStringsAndStdinMembers) {
  auto c = contract_of(
      R"({"type":"object","properties":{"edits":{"type":"array","items":{"type":"object"}},
    "opts":{"type":"object"},"name":{"type":"string"}},
    "x-brelk":{"stdin":{"mode":"json","fields":["opts","edits","name"]}}})");
  struct Case {
    const char* args;
    std::optional<std::string> stdin_text;
  } cases[] = {
      {R"({"opts":"{\"b\":2,\"a\":1}"})", R"({"opts":{"a":1,"b":2}})"},
      {R"({"opts":"not json"})", R"({"opts":"not json"})"},
      {R"({"edits":{"x":1}})", R"({"edits":[{"x":1}]})"},
      {R"({"edits":"{\"x\":1}"})", R"({"edits":[{"x":1}]})"},
      {R"({"name":"[1]"})", R"({"name":"[1]"})"},
      {R"({"stdin":"[{\"e\":1}]"})", R"({"edits":[{"e":1}]})"},
      {R"({"stdin":[{"e":1}],"edits":[{"top":1}]})", R"({"edits":[{"top":1}]})"},
      {R"({"stdin":{"name":"n","unknown":1,"opts":{}}})", R"({"name":"n"})"},
      {R"({"stdin":"{\"name\":\"from stdin\"}","name":"top"})", R"({"name":"top"})"},
      {R"({"stdin":"garbage"})", std::nullopt},
      {R"({"edits":[],"opts":null})", std::nullopt},
      {R"({"name":"","opts":{"z":0}})", R"({"name":"","opts":{"z":0}})"},
  };
  for (const Case& k : cases) {
    auto r = invoke(c, k.args);
    ASSERT_TRUE(r.ok()) << k.args << ": " << r.error().message();
    EXPECT_EQ(r->stdin_text, k.stdin_text) << k.args;
  }

  // Without an `edits` property a stdin array is ignored.
  auto no_edits = contract_of(R"({"type":"object","properties":{"a":{"type":"string"}},
    "x-brelk":{"stdin":{"mode":"json","fields":["a","b"]}}})");
  auto r = invoke(no_edits, R"({"stdin":"[1]"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdin_text, std::nullopt);
}

// A string is sent without quotes, and both a null and an absent field leave stdin unset rather
// than empty.
TEST(Invocation, StdinFieldMode) {
  auto c = contract_of(R"({"type":"object","properties":{"body":{"type":"string"},"n":{}},
    "x-brelk":{"stdin":{"mode":"field","field":"body"}}})");
  EXPECT_EQ(invoke(c, R"({"body":"text"})")->stdin_text, "text");
  EXPECT_EQ(invoke(c, R"({"body":null})")->stdin_text, std::nullopt);
  EXPECT_EQ(invoke(c, R"({"n":1})")->stdin_text, std::nullopt);
  auto n = contract_of(
      R"({"type":"object","properties":{"n":{}},"x-brelk":{"stdin":{"mode":"field","field":"n"}}})");
  EXPECT_EQ(invoke(n, R"({"n":{"b":true,"a":2.5}})")->stdin_text, R"({"a":2.5,"b":true})");
}

TEST(Invocation, MissingFieldsComeBeforeUnknownOnes) {
  auto c = contract_of(R"({"type":"object","required":["path","count","edits","force"],
    "properties":{"path":{"type":"string"},"count":{"type":"integer"},
      "edits":{"type":"array","items":{"type":"object"}},"force":{"type":"boolean"}},
    "x-brelk":{}})");
  // bogus is undeclared, but the message does not mention it because the missing check returns
  // first. The missing names follow the order of the required list, while the example has sorted
  // keys and includes count and force although they were given.
  auto r = build_tool_invocation("fix", c, args(R"({"count":2,"force":false,"bogus":1})"), "/s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "fix: не хватает обязательных полей: path, edits. Поля тула: count, edits, force, path. "
            R"(Пример: {"count":1,"edits":[],"force":false,"path":"..."})");

  // All required names are present, path as null, so the undeclared check is reached. It reports
  // aa before zz because the field map is ordered by name, not by the call.
  r = build_tool_invocation(
      "fix", c, args(R"({"path":null,"count":2,"edits":[],"force":true,"zz":1,"aa":2})"), "/s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "fix: неизвестные поля: aa, zz. Допустимые: count, edits, force, path.");

  // A required name given as null is present.
  r = build_tool_invocation(
      "fix", c, args(R"({"path":null,"count":2,"edits":[],"force":true,"cwd":"x","timeout_seconds":3})"),
      "/s");
  // cwd and timeout_seconds are not among the properties, yet the call is accepted.
  EXPECT_TRUE(r.ok());

  // Non-object arguments fail only through the required check.
  r = build_tool_invocation("fix", c, args("[1]"), "/s");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(
      r.error().message().starts_with("fix: не хватает обязательных полей: path, count, edits, force."));

  // A required name without a property has no type to look up, so its example value is the general
  // "..." and the list of fields is empty.
  auto unknown_required = contract_of(
      R"({"type":"object","required":["ghost"],"properties":{},"x-brelk":{}})");
  r = build_tool_invocation("g", unknown_required, args("{}"), "/s");
  EXPECT_EQ(r.error().message(),
            R"(g: не хватает обязательных полей: ghost. Поля тула: . Пример: {"ghost":"..."})");
}

TEST(Invocation, ArgsAndStdinAreNeverFields) {
  auto c = contract_of(R"({"type":"object","required":["args"],"properties":{"args":{"type":"string"},
    "stdin":{"type":"string"}},"x-brelk":{"argv":[{"field":"args"}]}})");
  auto r = invoke(c, R"({"args":"x"})");
  ASSERT_TRUE(r.ok()) << r.error().message();  // filled positionally
  // A single "x" shows that args was consumed as a positional text and not also copied by name,
  // which would give it twice.
  EXPECT_EQ(r->argv, (Strings{"x"}));
  // Inside stdin, args is an ordinary declared member, so it fills the field of that name without
  // being split as positional text.
  r = invoke(c, R"({"stdin":{"args":"y"}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->argv, (Strings{"y"}));
}

TEST(Invocation, WorkingDirectoryAndTimeout) {
  auto c = contract_of(R"({"type":"object","properties":{},"x-brelk":{}})");
  EXPECT_EQ(invoke(c, "{}")->cwd, std::filesystem::path("/session"));
  // Paths compare element by element, so this passes only if the dot-dot part has been resolved.
  EXPECT_EQ(invoke(c, R"({"cwd":"sub/../x"})")->cwd, std::filesystem::path("/session/x"));
  EXPECT_EQ(invoke(c, R"({"cwd":"/abs/./y"})")->cwd, std::filesystem::path("/abs/y"));
  EXPECT_EQ(invoke(c, R"({"cwd":5})")->cwd, std::filesystem::path("/session"));
  EXPECT_EQ(invoke(c, R"({"timeout_seconds":30})")->timeout_seconds, 30u);
  // Zero must stay distinct from an unset limit.
  EXPECT_EQ(invoke(c, R"({"timeout_seconds":0})")->timeout_seconds, 0u);
  for (const char* bad : {R"({"timeout_seconds":-5})", R"({"timeout_seconds":2.5})",
                          R"({"timeout_seconds":"30"})", R"({"timeout_seconds":null})"}) {
    EXPECT_EQ(invoke(c, bad)->timeout_seconds, std::nullopt) << bad;
  }
}

// Pins the exact number texts: 1.0 keeps its fraction, and small or large values switch to
// exponent form only at some point, as 0.00001 and 1.5e-7 show. A top-level string loses its
// quotes and escapes, but a newline inside an object is escaped again.
TEST(Invocation, ArgvTextForms) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
  } cases[] = {
      {"null", std::nullopt},
      {"true", "true"},
      {"-12", "-12"},
      {"1.5", "1.5"},
      {"1.0", "1.0"},
      {"0.00001", "0.00001"},
      {"1e16", "1e16"},
      {"1.5e-7", "1.5e-7"},
      {"-2e20", "-2e20"},
      {R"("a\"b")", "a\"b"},
      {R"({"b":[],"a":"\n"})", R"({"a":"\n","b":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(argv_text(*parse_json(c.json)), c.text) << c.json;
  // A nested array becomes one JSON text and is not flattened.
  EXPECT_EQ(argv_values(*parse_json(R"([1,null,"x",[2]])")), (Strings{"1", "x", "[2]"}));
  EXPECT_EQ(argv_values(*parse_json("null")), Strings{});
  EXPECT_EQ(take_stdin_arg(*parse_json(R"({"stdin":"raw"})")), "raw");
  EXPECT_EQ(take_stdin_arg(*parse_json(R"({"stdin":{"b":1,"a":2}})")), R"({"a":2,"b":1})");
  EXPECT_EQ(take_stdin_arg(*parse_json(R"({"stdin":7})")), "7");
  EXPECT_EQ(take_stdin_arg(*parse_json(R"({"stdin":null})")), std::nullopt);
  // An array element that reads stdin is not a member of that name.
  EXPECT_EQ(take_stdin_arg(*parse_json(R"(["stdin"])")), std::nullopt);
}

}  // namespace
}  // namespace brelk
