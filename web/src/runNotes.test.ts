import { describe, expect, it } from "vitest";
import type { TranscriptMessage } from "./blocks";
import { lastRunError, stillWaiting, waitingFor } from "./runNotes";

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
