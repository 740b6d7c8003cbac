import { describe, expect, it } from "vitest";
import { type TranscriptMessage, buildBlocks, mergeTools } from "./blocks";
import { type LiveItem, type ToolView } from "./liveItems";

const call = (id: string, name = "run", args = "{}") => ({ id, function: { name, arguments: args } });

const history: TranscriptMessage[] = [
  { seq: 1, role: "user", content: "сделай" },
  { seq: 2, role: "assistant", reasoning: "думаю", content: "", tool_calls: [call("a"), call("b")], usage: { in_tok: 5 } },
  { seq: 3, role: "tool", tool_call_id: "a", content: "вывод", exit: 0, ms: 12, ts: 100 },
  { seq: 4, role: "tool", tool_call_id: "b", content: "плохо", exit: 3, name: "run2" },
  { seq: 5, role: "assistant", reasoning: "итог", content: "готово", usage: { in_tok: 9 } },
];

describe("mergeTools", () => {
  it("is empty with no open session", () => {
    expect(mergeTools(history, [], false)).toEqual([]);
  });

  it("joins calls with their results, keeps unanswered ones running, adds orphan results", () => {
    const msgs: TranscriptMessage[] = [
      ...history,
      { seq: 6, role: "assistant", content: "", tool_calls: [call("c", "view", '{"path":"x"}')] },
      { seq: 7, role: "tool", tool_call_id: "zz", content: "сирота", exit: 0 },
      { seq: 8, role: "tool", tool_call_id: "yy", name: "shot", content: "", exit: 1 },
    ];
    const tools = mergeTools(msgs, [], true);
    expect(tools.map((t) => [t.callId, t.name, t.state, t.exit, t.preview, t.args])).toEqual([
      ["a", "run", "ok", 0, "вывод", "{}"],
      ["b", "run2", "error", 3, "плохо", "{}"],
      ["c", "view", "running", undefined, "", '{"path":"x"}'],
      ["zz", "tool", "ok", 0, "сирота", ""],
      ["yy", "shot", "error", 1, "", ""],
    ]);
    expect(tools[0]).toMatchObject({ ms: 12, ts: 100 });
  });

  it("lets a live call replace its history entry or follow the list", () => {
    const running: ToolView = { callId: "b", name: "run", args: "{}", state: "running", preview: "", started: 1 };
    const fresh: ToolView = { callId: "new", name: "run", args: "{}", state: "running", preview: "", started: 2 };
    const live: LiveItem[] = [
      { kind: "tool", seq: 9, tool: running },
      { kind: "text", seq: 10, text: "x" },
      { kind: "tool", seq: 11, tool: fresh },
    ];
    const tools = mergeTools(history, live, true);
    expect(tools.map((t) => t.callId)).toEqual(["a", "b", "new"]);
    expect(tools[1]).toBe(running);
    expect(tools[2]).toBe(fresh);
  });

  it("ends a history call by an end the live items saw without its start, and drops an end of no known call", () => {
    const msgs: TranscriptMessage[] = [...history, { seq: 6, role: "assistant", content: "", tool_calls: [call("c", "run", '{"command":"sleep 9"}')] }];
    const end = (callId: string): LiveItem => ({
      kind: "ended",
      seq: 9,
      tool: { callId, name: "tool", args: "", state: "stopped", exit: -1, preview: "cancelled", ms: 40 },
    });
    const tools = mergeTools(msgs, [end("c"), end("nope")], true);
    expect(tools.map((t) => [t.callId, t.name, t.args, t.state, t.exit, t.preview, t.ms])).toEqual([
      ["a", "run", "{}", "ok", 0, "вывод", 12],
      ["b", "run2", "{}", "error", 3, "плохо", undefined],
      ["c", "run", '{"command":"sleep 9"}', "stopped", -1, "cancelled", 40],
    ]);
  });
});

describe("buildBlocks", () => {
  const kinds = (msgs: TranscriptMessage[]) =>
    buildBlocks(msgs, mergeTools(msgs, [], true)).map((b) =>
      b.kind === "fold" ? `fold(${b.parts.map((p) => (p.kind === "tool" ? `t:${p.t.callId}` : `m:${p.m.seq}`)).join(",")})` : `${b.kind}:${b.m.seq}`,
    );

  it("folds the steps before the answer they lead to", () => {
    expect(kinds(history)).toEqual(["user:1", "fold(m:2,t:a,t:b,m:5)", "say:5"]);
  });

  it("leaves the calls of the run in flight to its live group, whichever came first", () => {
    const msgs: TranscriptMessage[] = [...history, { seq: 6, role: "assistant", content: "", tool_calls: [call("c")] }];
    const started: LiveItem = { kind: "tool", seq: 7, tool: { callId: "c", name: "run", args: "{}", state: "running", preview: "" } };
    const folds = (live: LiveItem[]) =>
      buildBlocks(msgs, mergeTools(msgs, live, true), live).map((b) =>
        b.kind === "fold" ? b.parts.map((p) => (p.kind === "tool" ? p.t.callId : `m:${p.m.seq}`)).join(",") : b.kind,
      );
    // The history read before the call's start still folds it; from its start on it is the live group's.
    expect(folds([])).toEqual(["user", "m:2,a,b,m:5", "say", "c"]);
    expect(folds([started])).toEqual(["user", "m:2,a,b,m:5", "say"]);
  });

  it("puts reports and questions of sub-agents in the fold and closes it for recall, review and the user", () => {
    const msgs: TranscriptMessage[] = [
      { seq: 1, role: "recall", content: "- a" },
      { seq: 2, role: "assistant", content: "", tool_calls: [call("x")] },
      { seq: 3, role: "user", via: "report", content: "отчёт" },
      { seq: 4, role: "review", content: "" },
      { seq: 5, role: "user", via: "ask", content: "?" },
      { seq: 6, role: "user", content: "дальше" },
      { seq: 7, role: "system", content: "skipped" },
      { seq: 8, role: "assistant", content: "ответ", tool_calls: [call("y"), call("missing-later")] },
    ];
    expect(kinds(msgs)).toEqual(["recall:1", "fold(t:x,m:3)", "review:4", "fold(m:5)", "user:6", "say:8", "fold(t:y,t:missing-later)"]);
  });

  it("draws a stopped answer apart, with its reasoning, between the blocks around it", () => {
    const msgs: TranscriptMessage[] = [
      { seq: 1, role: "user", content: "начни" },
      { seq: 2, role: "assistant", content: "", tool_calls: [call("x")] },
      { seq: 4, role: "assistant", content: "Полови", reasoning: "думаю", stopped: true },
      { seq: 5, role: "user", content: "дальше" },
      { seq: 6, role: "assistant", content: null, reasoning: "только мысль", stopped: true },
    ];
    expect(kinds(msgs)).toEqual(["user:1", "fold(t:x)", "stopped:4", "user:5", "stopped:6"]);
  });

  it("skips call ids that have no tool view", () => {
    const blocks = buildBlocks([{ seq: 1, role: "assistant", content: "", tool_calls: [call("gone")] }], []);
    expect(blocks).toEqual([]);
  });

  it("keeps the usage on the reasoning step only when the message has no text", () => {
    const msgs: TranscriptMessage[] = [
      { seq: 1, role: "assistant", reasoning: "r1", content: "", usage: { in_tok: 1 }, tool_calls: [] },
      { seq: 2, role: "assistant", reasoning: "r2", content: "text", usage: { in_tok: 2 } },
    ];
    const [fold, say] = buildBlocks(msgs, []);
    if (fold.kind !== "fold" || say.kind !== "say") throw new Error("unexpected blocks");
    const steps = fold.parts.map((p) => (p.kind === "msg" ? p.m : null));
    expect(steps[0]).toEqual({ seq: 1, role: "assistant", reasoning: "r1", usage: { in_tok: 1 } });
    expect(steps[1]).toEqual({ seq: 2, role: "assistant", reasoning: "r2" });
    expect(say.m.usage).toEqual({ in_tok: 2 });
  });
});
