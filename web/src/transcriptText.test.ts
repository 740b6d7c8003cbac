import { describe, expect, it } from "vitest";
import type { FoldPart } from "./blocks";
import type { ToolView } from "./liveItems";
import { foldSummary, recallView, streamBlocks } from "./transcriptText";

const tool = (ms?: number): FoldPart => ({
  kind: "tool",
  t: { callId: "c", name: "run", args: "", state: "ok", preview: "", ms } satisfies ToolView,
});
const msg = (via?: string): FoldPart => ({ kind: "msg", m: { role: via ? "user" : "assistant", via }, tools: [] });

describe("foldSummary", () => {
  it.each<[FoldPart[], string, number]>([
    [[tool(100), msg(), tool(250), msg(), tool()], "3 шага · 2 рассужд.", 350],
    [[tool(5)], "1 шаг", 5],
    [[msg("report"), msg("ask")], "2 отчёт", 0],
    [[msg("report"), msg()], "рассуждение", 0],
    [[msg()], "рассуждение", 0],
  ])("%#: %s", (parts, label, totalMs) => {
    const summary = foldSummary(parts);
    expect([summary.label, summary.totalMs]).toEqual([label, totalMs]);
  });
});

describe("recallView", () => {
  it("drops the heading line, counts the items and peeks at the first", () => {
    const view = recallView("Справка из долгой памяти (3):\n-  первое дело\n- второе\n  - третье\n");
    expect(view).toEqual({ body: "-  первое дело\n- второе\n  - третье", count: "3 запис.", peek: "первое дело" });
  });

  it("says справка without items and cuts the peek at 80 characters", () => {
    const view = recallView(`${"я".repeat(90)}\nещё`);
    expect(view.count).toBe("справка");
    expect(view.peek).toBe("я".repeat(80));
    expect(recallView(null)).toEqual({ body: "", count: "справка", peek: "" });
  });
});

describe("streamBlocks", () => {
  it.each<[string, string[]]>([
    ["", []],
    ["one line", ["one line"]],
    ["a\nb\n\nc", ["a\nb\n", "c"]],
    ["a\n\n\n\nb", ["a\n", "b"]],
    ["```\nx\n\ny\n```\n\nz", ["```\nx\n\ny\n```\n", "z"]],
    ["~~~py\n\n~~~\n\n", ["~~~py\n\n~~~\n"]],
    ["$$\na\n\nb\n$$\n\nc", ["$$\na\n\nb\n$$\n", "c"]],
    ["text\n\n```\nstill open\n\n", ["text\n", "```\nstill open\n\n"]],
  ])("%j", (text, blocks) => expect(streamBlocks(text)).toEqual(blocks));
});
