import { describe, expect, it } from "vitest";
import type { ToolView } from "./liveItems";
import { argRows, argSummary, hasMedia, toolLabel, toolPaths } from "./toolView";

const tool = (fields: Partial<ToolView>): ToolView => ({
  callId: "c",
  name: "run",
  args: "",
  state: "ok",
  preview: "",
  ...fields,
});

describe("argSummary", () => {
  const long = "x".repeat(81);
  it.each([
    ['{"command":"ls -la\\nmore"}', "ls -la"],
    ['{"cmd":["git","status"]}', "git status"],
    ['{"path":"a.txt","command":"c"}', "c"],
    ['{"url":"http://a"}', "http://a"],
    ['{"args":["first","second"]}', "first"],
    ['{"text":"  hello  "}', "hello"],
    ['{"other":{"k":1}}', '{"k":1}'],
    ["{}", ""],
    ["42", "42"],
    ["  plain text\nsecond", "plain text"],
    [`{"command":"${long}"}`, `${"x".repeat(80)}…`],
    [`{"command":"${"x".repeat(80)}"}`, "x".repeat(80)],
  ])("%s → %s", (args, summary) => expect(argSummary(args)).toBe(summary));
});

describe("argRows", () => {
  it.each<[string, Array<[string, string]>]>([
    ["   ", []],
    ["line one\n\n  line two ", [["1", "line one"], ["2", "line two"]]],
    ["7", [["", "7"]]],
    ["null", [["", "null"]]],
    ['["a",1]', [["args", "a 1"]]],
    ['{"a":[1,{"b":2}],"c":{"d":3},"e":"t","f":false}', [["a", '1 {"b":2}'], ["c", '{"d":3}'], ["e", "t"], ["f", "false"]]],
  ])("%j", (args, rows) => expect(argRows(args)).toEqual(rows));
});

describe("toolPaths, hasMedia and toolLabel", () => {
  it("uses the parts of a media tool and labels it by file name", () => {
    const shot = tool({ name: "shot", args: '{"command":"x"}', parts: [{ kind: "image", path: "shots/a/out.png" }] });
    expect(toolPaths(shot)).toEqual(["shots/a/out.png"]);
    expect(hasMedia(shot)).toBe(true);
    expect(toolLabel(shot)).toBe("out.png");
  });

  it("finds a path in the preview of a media tool without parts", () => {
    expect(toolPaths(tool({ name: "shot", preview: "снимок\nout.png: 1280x720" }))).toEqual(["out.png"]);
    expect(toolPaths(tool({ name: "shot", preview: "no file here" }))).toEqual([]);
  });

  it.each<[string, string[]]>([
    ['{"paths":["a/b.png","c.txt"]}', ["a/b.png", "c.txt"]],
    ['{"args":"one.png","paths":["no"]}', ["one.png"]],
    ['["x.png","",null]', ["x.png"]],
    ['"single.png"', ["single.png"]],
    ['{"other":1}', []],
    ["not json", []],
  ])("view arguments %s give %j", (args, paths) => {
    expect(toolPaths(tool({ name: "view", args }))).toEqual(paths);
  });

  it("labels a view by its paths and other tools by their arguments", () => {
    expect(toolLabel(tool({ name: "view", args: '{"paths":["a/b.png","c.txt"]}' }))).toBe("b.png, c.txt");
    expect(toolLabel(tool({ name: "run", args: '{"command":"make"}', parts: [{ kind: "image", path: "x.png" }] }))).toBe(
      "make",
    );
    expect(hasMedia(tool({ parts: [{ kind: "file", path: "x.bin" }] }))).toBe(false);
  });
});
