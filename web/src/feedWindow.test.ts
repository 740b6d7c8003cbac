import { describe, expect, it } from "vitest";
import type { TranscriptBlock } from "./blocks";
import { CHUNK, TAIL, blockOfSeq, estimatedHeight, movedTail, segments, tailStart } from "./feedWindow";

describe("tailStart", () => {
  it.each([
    [0, 0],
    [TAIL, 0],
    [TAIL + CHUNK - 1, 0],
    [TAIL + CHUNK, CHUNK],
    [1500, Math.floor((1500 - TAIL) / CHUNK) * CHUNK],
  ])("of %i blocks is %i", (count, start) => {
    expect(tailStart(count)).toBe(start);
    // At least the tail is drawn, on a chunk's edge.
    expect(count - start).toBeGreaterThanOrEqual(Math.min(count, TAIL));
    expect(start % CHUNK).toBe(0);
  });
});

describe("movedTail", () => {
  const opened = tailStart(1500);
  it.each<[string, number, number, number, number]>([
    ["a session opens at its end", 0, 0, 1500, opened],
    ["a history after one early block still opens at its end", 0, 1, 1500, opened],
    ["a run's few new blocks keep what was drawn", opened, 1500, 1503, opened],
    ["as does one block fewer", opened, 1500, 1499, opened],
    ["a much shorter history shows its end", opened, 1500, 200, tailStart(200)],
    ["a short feed stays whole as it grows", 0, 10, 10 + TAIL, 0],
    ["and is placed at its end once it grows by more than the tail", 0, 10, 200, tailStart(200)],
  ])("%s", (_what, tail, count, next, expected) => {
    expect(movedTail(tail, count, next)).toBe(expected);
  });
});

describe("segments", () => {
  const shape = (count: number, tail: number, built: number[]) =>
    segments(count, tail, new Set(built)).map((s) => (s.kind === "gap" ? `g${s.chunk}:${s.from}-${s.to}` : `b${s.from}-${s.to}`));

  it.each<[string, number, number, number[], string[]]>([
    ["a short feed is drawn whole", 10, 0, [], ["b0-10"]],
    ["older chunks stand in as one gap each", 3 * CHUNK + 5, 2 * CHUNK, [], [`g0:0-${CHUNK}`, `g1:${CHUNK}-${2 * CHUNK}`, `b${2 * CHUNK}-${3 * CHUNK + 5}`]],
    ["a built chunk next to the tail joins it", 3 * CHUNK, 2 * CHUNK, [1], [`g0:0-${CHUNK}`, `b${CHUNK}-${3 * CHUNK}`]],
    ["built chunks apart from the tail are runs of their own", 4 * CHUNK, 3 * CHUNK, [0, 1], [`b0-${2 * CHUNK}`, `g2:${2 * CHUNK}-${3 * CHUNK}`, `b${3 * CHUNK}-${4 * CHUNK}`]],
    ["a tail past the end (a shorter reload) leaves a short last gap", CHUNK + 3, 2 * CHUNK, [], [`g0:0-${CHUNK}`, `g1:${CHUNK}-${CHUNK + 3}`]],
    ["an empty feed has nothing", 0, 0, [], []],
  ])("%s", (_what, count, tail, built, expected) => {
    expect(shape(count, tail, built)).toEqual(expected);
  });

  it("covers every block once, in order", () => {
    const all = segments(10 * CHUNK + 7, 8 * CHUNK, new Set([2, 3, 6]));
    let next = 0;
    for (const s of all) {
      expect(s.from).toBe(next);
      next = s.to;
    }
    expect(next).toBe(10 * CHUNK + 7);
  });
});

const msg = (kind: "user" | "say", seq: number | undefined, content = "x"): TranscriptBlock => ({ kind, m: { seq, content } });
const fold = (...seqs: Array<number | undefined>): TranscriptBlock => ({
  kind: "fold",
  parts: seqs.map((seq) =>
    seq === undefined
      ? { kind: "tool", t: { callId: "c", name: "run", args: "", state: "ok", preview: "" } }
      : { kind: "msg", m: { seq, reasoning: "r" }, tools: [] },
  ),
});

describe("blockOfSeq", () => {
  // user 2, fold of reasoning 3 with a tool (result on line 4), answer 5,
  // then an answer 6 that called a tool (fold of the tool only, result 7),
  // a user message 8.
  const blocks = [msg("user", 2), fold(3, undefined), msg("say", 5), msg("say", 6), fold(undefined), msg("user", 8)];

  it.each([
    ["a message's own line", 2, 0],
    ["a reasoning step's line", 3, 1],
    ["a tool result inside a fold", 4, 1],
    ["an answer", 5, 2],
    ["the result of a tool an answer called", 7, 3],
    ["the last message", 8, 5],
    ["past the end", 99, 5],
    ["before the first message (the meta line)", 1, -1],
  ])("%s", (_what, seq, at) => {
    expect(blockOfSeq(blocks, seq)).toBe(at);
  });

  it("skips blocks without lines", () => {
    expect(blockOfSeq([msg("user", 2), msg("say", undefined), msg("user", 9)], 5)).toBe(0);
    expect(blockOfSeq([], 3)).toBe(-1);
  });
});

describe("estimatedHeight", () => {
  it("grows with a message's lines and keeps closed rows small", () => {
    const short = estimatedHeight(msg("say", 1, "коротко"));
    const long = estimatedHeight(msg("say", 1, "строка\n".repeat(30)));
    const wrapped = estimatedHeight(msg("user", 1, "с".repeat(400)));
    expect(long).toBeGreaterThan(short * 5);
    expect(wrapped).toBeGreaterThan(short);
    expect(estimatedHeight(fold(3))).toBeLessThan(short);
  });
});
