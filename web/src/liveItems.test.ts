import { describe, expect, it } from "vitest";
import type { StreamEvent } from "./api";
import { type LiveItem, foldEvent, groupLiveItems, liveCalls, runningItems } from "./liveItems";

const clock = (values: number[]) => () => values.shift() ?? 0;

function fold(events: StreamEvent[], now: () => number = () => 0): LiveItem[] {
  return events.reduce<LiveItem[]>((items, e) => foldEvent(items, e, now), []);
}

const delta = (kind: string | undefined, text: string, seq = 1): StreamEvent => ({
  type: "assistant.delta",
  seq,
  ...(kind === undefined ? {} : { kind }),
  text,
});

describe("runningItems", () => {
  it("starts an answer in flight from its reasoning and text, and the deltas after it add on", () => {
    const running = { run_id: "r1", seq: 7, text: "При", reasoning: "хм", tools: [] };
    const items = runningItems(running);
    expect(items).toEqual([
      { kind: "reasoning", seq: 7, text: "хм" },
      { kind: "text", seq: 7, text: "При" },
    ]);
    expect(foldEvent(items, delta("content", "вет", 8))).toEqual([
      { kind: "reasoning", seq: 7, text: "хм" },
      { kind: "text", seq: 7, text: "Привет" },
    ]);
  });

  it("holds the calls the run has started, each as far as the history's results tell, before its reply so far", () => {
    const running = {
      run_id: "r1",
      seq: 9,
      text: "",
      reasoning: "дальше",
      tools: [
        { call_id: "done", name: "run", args: '{"command":"ls"}' },
        { call_id: "going", name: "run", args: '{"command":"sleep 20"}' },
      ],
    };
    const msgs = [{ role: "tool", tool_call_id: "done", name: "run", exit: 0, content: "a.txt", ms: 5 }];
    const items = runningItems(running, msgs);
    expect(items.map((i) => (i.kind === "tool" ? `${i.tool.callId}:${i.tool.state}:${i.tool.preview}` : i.kind))).toEqual([
      "done:ok:a.txt",
      "going:running:",
      "reasoning",
    ]);
    expect(liveCalls(items)).toEqual(new Set(["done", "going"]));
    const ended = foldEvent(items, { type: "tool.completed", call_id: "going", exit: 0, preview: "", ms: 20000 });
    expect(groupLiveItems(ended).map((g) => g.tools.map((t) => t.state))).toEqual([["ok", "ok"], []]);
  });

  it("gives nothing without a run in flight or before it streamed", () => {
    expect(runningItems(undefined)).toEqual([]);
    expect(runningItems({ run_id: "r1", seq: 3, text: "", reasoning: "", tools: [] })).toEqual([]);
  });
});

describe("foldEvent", () => {
  it("merges runs of one kind and starts a new item when the kind switches", () => {
    const items = fold([
      delta("reasoning", "a", 1),
      delta("reasoning", "b", 2),
      delta("content", "c", 3),
      delta("content", "d", 4),
      delta("reasoning", "e", 5),
    ]);
    expect(items).toEqual([
      { kind: "reasoning", seq: 1, text: "ab" },
      { kind: "text", seq: 3, text: "cd" },
      { kind: "reasoning", seq: 5, text: "e" },
    ]);
  });

  it.each([[undefined], ["content"], ["weird"]])("counts a delta of kind %s as answer text", (kind) => {
    expect(fold([delta(kind, "x")])).toEqual([{ kind: "text", seq: 1, text: "x" }]);
  });

  it("replaces items instead of editing them", () => {
    const before = fold([delta("content", "a")]);
    const first = before[0];
    const after = foldEvent(before, delta("content", "b"));
    expect(first).toEqual({ kind: "text", seq: 1, text: "a" });
    expect(after).not.toBe(before);
  });

  it("takes the duration since the start when the completion has none", () => {
    const items = fold(
      [
        { type: "tool.started", seq: 1, call_id: "c1", name: "run", args: '{"command":"ls"}' },
        { type: "tool.completed", seq: 2, call_id: "c1", exit: 0, preview: "ok" },
      ],
      clock([1000, 1250]),
    );
    expect(items).toEqual([
      {
        kind: "tool",
        seq: 1,
        tool: {
          callId: "c1",
          name: "run",
          args: '{"command":"ls"}',
          state: "ok",
          preview: "ok",
          started: 1000,
          exit: 0,
          parts: undefined,
          ms: 250,
        },
      },
    ]);
  });

  it("marks a non-zero exit as error, keeps the code, the core's ms and its parts", () => {
    const parts = [{ kind: "image", path: "a.png" }];
    const [item] = fold([
      { type: "tool.started", seq: 1, call_id: "c1" },
      { type: "tool.completed", seq: 2, call_id: "c1", exit: 2, ms: 17, name: "other", parts },
    ]);
    expect(item.kind === "tool" && item.tool).toMatchObject({ name: "tool", state: "error", exit: 2, ms: 17, parts });
  });

  it("tells a tool a stop ended from one that failed", () => {
    const cases: [number, string, string][] = [
      [-1, "cancelled", "stopped"],
      [-1, "boom", "error"],
      [1, "cancelled", "error"],
      [0, "cancelled", "ok"],
    ];
    for (const [exit, preview, state] of cases) {
      const [item] = fold([
        { type: "tool.started", seq: 1, call_id: "c1" },
        { type: "tool.completed", seq: 2, call_id: "c1", exit, preview },
      ]);
      expect(item.kind === "tool" && item.tool.state).toBe(state);
    }
  });

  it("keeps the end of a call it never saw start apart from the steps, and ignores other types", () => {
    const items = fold([delta("content", "x")]);
    const after = foldEvent(items, { type: "tool.completed", seq: 4, call_id: "early", name: "run", exit: -1, preview: "cancelled" });
    expect(after).toEqual([
      ...items,
      {
        kind: "ended",
        seq: 4,
        tool: { callId: "early", name: "run", args: "", state: "stopped", preview: "cancelled", exit: -1, parts: undefined, ms: undefined },
      },
    ]);
    // Its card is the history's: the pending steps draw none for it.
    expect(groupLiveItems(after)).toEqual(groupLiveItems(items));
    expect(foldEvent(items, { type: "notice", text: "n" })).toBe(items);
  });

  it("takes usage numbers with missing ones as 0", () => {
    expect(fold([{ type: "usage", seq: 3, in_tok: 10, out_tok: 2 }])).toEqual([
      { kind: "usage", seq: 3, usage: { in_tok: 10, cached_tok: 0, out_tok: 2, reason_tok: 0, cost_micro: 0 } },
    ]);
  });
});

describe("groupLiveItems", () => {
  const usage = { type: "usage", in_tok: 1 } as StreamEvent;
  const start = (id: string): StreamEvent => ({ type: "tool.started", call_id: id, name: "run" });

  it("makes one step per model call with its tools and usage", () => {
    const groups = groupLiveItems(
      fold([delta("reasoning", "think"), start("c1"), usage, delta("reasoning", "again"), delta("content", "answer"), usage]),
    );
    expect(groups.map((g) => [g.reasoning, g.text, g.tools.map((t) => t.callId), g.usage?.in_tok])).toEqual([
      ["think", "", ["c1"], 1],
      ["again", "answer", [], 1],
    ]);
  });


  it("adds no step for a usage with nothing after it", () => {
    expect(groupLiveItems(fold([delta("content", "a"), usage]))).toHaveLength(1);
    expect(groupLiveItems(fold([usage]))).toEqual([]);
  });

  it("begins a new step for reasoning after text, and for text after usage", () => {
    const groups = groupLiveItems(fold([delta("content", "a"), delta("reasoning", "b"), usage, delta("content", "c")]));
    expect(groups.map((g) => [g.reasoning, g.text])).toEqual([
      ["", "a"],
      ["b", ""],
      ["", "c"],
    ]);
  });
});
