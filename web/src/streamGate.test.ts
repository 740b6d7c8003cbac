import { describe, expect, it } from "vitest";
import { runFinishedError, seqGate } from "./streamGate";

describe("seqGate", () => {
  it("drops a replay of what was already applied and passes what is new", () => {
    const pass = seqGate(4);
    const seen = [3, 4, 5, 6, 5, 6, 7].map((seq) => pass({ type: "x", seq }));
    expect(seen).toEqual([false, false, true, true, false, false, true]);
  });

  it("drops what a later history load covers once raised to its cursor", () => {
    const pass = seqGate(4);
    expect(pass({ type: "x", seq: 5 })).toBe(true);
    pass.raise(9);
    pass.raise(7);
    expect([8, 9, 10].map((seq) => pass({ type: "x", seq }))).toEqual([false, false, true]);
  });

  it("passes events without a number", () => {
    const pass = seqGate(10);
    expect(pass({ type: "x" })).toBe(true);
    expect(pass({ type: "x", seq: 0 })).toBe(true);
  });
});

describe("runFinishedError", () => {
  it.each([
    [{ status: "ok", error: null }, null],
    [{ status: "error", error: "boom" }, "error: boom"],
    [{ status: "error" }, null],
    [{ status: "cancelled" }, null],
    [{ status: "cancelled", error: null }, null],
    [{ status: "cancelled", error: "cancelled" }, null],
    [{ status: "cancelled", error: "killed by timeout" }, "cancelled: killed by timeout"],
    [{ status: "interrupted", error: "server restarted" }, "interrupted: server restarted"],
  ])("%j gives %j", (fields, expected) => {
    expect(runFinishedError({ type: "run.finished", ...fields })).toBe(expected);
  });
});
