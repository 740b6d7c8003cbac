import { describe, expect, it } from "vitest";
import type { TranscriptMessage } from "./blocks";
import { stillWaiting, waitingFor } from "./runNotes";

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
