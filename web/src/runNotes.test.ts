import { describe, expect, it } from "vitest";
import type { TranscriptMessage } from "./blocks";
import type { LiveItem } from "./liveItems";
import { lastRunError, stillWaiting, unrecordedAnswer, waitingFor, withStopped } from "./runNotes";

const usage: LiveItem = { kind: "usage", seq: 0, usage: { in_tok: 1, cached_tok: 0, out_tok: 1, reason_tok: 0, cost_micro: 0 } };
const say = (text: string): LiveItem => ({ kind: "text", seq: 0, text });
const think = (text: string): LiveItem => ({ kind: "reasoning", seq: 0, text });
const tool: LiveItem = { kind: "tool", seq: 0, tool: { callId: "c", name: "run", args: "{}", state: "ok", preview: "" } };

describe("unrecordedAnswer", () => {
  it.each<[string, LiveItem[], { reasoning: string; text: string } | null]>([
    ["nothing streamed", [], null],
    ["an answer cut off in its first step", [think("думаю"), say("Нача"), say("ло")], { reasoning: "думаю", text: "Начало" }],
    ["only what came after the last usage report", [say("шаг один"), tool, usage, say("второй")], { reasoning: "", text: "второй" }],
    ["a stop right after a finished step leaves nothing", [say("шаг"), usage], null],
    ["blank text counts as nothing", [usage, say("  \n")], null],
  ])("%s", (_name, live, expected) => {
    expect(unrecordedAnswer(live)).toEqual(expected);
  });
});

describe("withStopped", () => {
  const msgs: TranscriptMessage[] = [
    { seq: 1, role: "user", content: "a" },
    { seq: 2, role: "user", content: "b" },
  ];
  const roles = (list: TranscriptMessage[]) => list.map((m) => (m.role === "stopped" ? `stopped:${m.content}` : m.seq));

  it.each<[string, Array<number | null>, Array<number | string | undefined>]>([
    ["after the message it follows", [1], [1, "stopped:0", 2]],
    ["at the start", [-1], ["stopped:0", 1, 2]],
    ["not placed yet: at the end", [null], [1, 2, "stopped:0"]],
    ["its message gone from the history: at the end", [7], [1, 2, "stopped:0"]],
    ["two after one message keep their order", [2, 2], [1, 2, "stopped:0", "stopped:1"]],
  ])("%s", (_name, afters, expected) => {
    const stopped = afters.map((after, i) => ({ after, reasoning: "", text: String(i) }));
    expect(roles(withStopped(msgs, stopped))).toEqual(expected);
  });

  it("hands back the history itself when nothing was stopped", () => {
    expect(withStopped(msgs, [])).toBe(msgs);
  });
});

describe("stillWaiting", () => {
  const user = (content: string): TranscriptMessage => ({ role: "user", content });

  it("keeps a message until the history holds one more like it than when it was sent", () => {
    const before = [user("ещё"), { role: "assistant", content: "ещё" }];
    const waiting = [waitingFor(before, "k1", "ещё")];
    expect(stillWaiting(waiting, before)).toBe(waiting);
    expect(stillWaiting(waiting, [...before, user("другое")])).toBe(waiting);
    expect(stillWaiting(waiting, [...before, user("ещё")])).toEqual([]);
  });

  it("lets go of one of two equal messages per message taken", () => {
    const waiting = [waitingFor([], "k1", "да"), waitingFor([], "k2", "да")];
    expect(stillWaiting(waiting, [user("да")]).map((w) => w.key)).toEqual(["k2"]);
    expect(stillWaiting(waiting, [user("да"), user("да")])).toEqual([]);
  });
});

describe("lastRunError", () => {
  it.each<[string, unknown, string | null]>([
    ["no events", undefined, null],
    ["the last run failed", [{ type: "run.started" }, { type: "run.finished", status: "error", error: "ключ не подошёл" }], "error: ключ не подошёл"],
    ["the last run went well", [{ type: "run.finished", status: "error", error: "x" }, { type: "run.started" }, { type: "run.finished", status: "ok", error: null }], null],
    ["a run going after the failed one", [{ type: "run.finished", status: "error", error: "x" }, { type: "run.started" }, { type: "tool.started" }], null],
    ["a stop asked for", [{ type: "run.finished", status: "cancelled", error: "cancelled" }], null],
    ["later events of another kind", [{ type: "run.finished", status: "error", error: "x" }, { type: "message.cancelled" }], "error: x"],
  ])("%s", (_name, events, expected) => {
    expect(lastRunError(events as never)).toBe(expected);
  });
});
