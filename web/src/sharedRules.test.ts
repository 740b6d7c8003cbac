// The rules the core and the page both apply to the same events, from the
// tables under tests/shared_rules that the core's tests read too: a change on
// one side that the other does not follow fails here or there.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { SESSION_STATES, type StreamEvent } from "./api";
import { NUMBER_MINIMUM, type NumberKey, maxTurnsPatch, numberPatch } from "./configPatches";
import { type LiveItem, groupLiveItems, runningItems } from "./liveItems";
import { activeRun, emptyLive, liveReducer } from "./liveSession";
import { runFinishedError } from "./streamGate";

function table<T>(name: string): { cases: T[] } {
  return JSON.parse(readFileSync(new URL(`../../tests/shared_rules/${name}`, import.meta.url), "utf8"));
}

interface StateCase {
  state: string;
  run_going: boolean;
}
interface FailureCase {
  name: string;
  finished: Record<string, unknown>;
  failure: boolean;
  error_line: string | null;
}
interface RangeCase {
  key: string;
  lowest: number;
  highest: number;
}
interface AnswerCase {
  name: string;
  events: StreamEvent[];
  open: boolean;
  text?: string;
  reasoning?: string;
  tools?: string[];
}

// The reply in flight as the feed draws it: the last group, unless a usage closed it.
function inFlight(items: LiveItem[]): { text: string; reasoning: string } {
  const groups = groupLiveItems(items);
  const last = groups[groups.length - 1];
  if (!last || last.usage) return { text: "", reasoning: "" };
  return { text: last.text, reasoning: last.reasoning };
}

describe("session states", () => {
  const cases = table<StateCase>("session_states.json").cases;
  it("are the names the core writes", () => {
    expect([...SESSION_STATES].sort()).toEqual(cases.map((c) => c.state).sort());
  });
  it.each(cases)("$state: a run going is $run_going", (c) => {
    expect(activeRun(c.state)).toBe(c.run_going);
  });
});

describe("which run end is a failure", () => {
  it.each(table<FailureCase>("run_failures.json").cases)("$name", (c) => {
    const event: StreamEvent = { type: "run.finished", run_id: "r1", seq: 1, ...c.finished };
    const line = runFinishedError(event);
    expect(line).toBe(c.error_line);
    expect(line !== null).toBe(c.failure);
  });
});

describe("the answer in flight", () => {
  it.each(table<AnswerCase>("running_answer.json").cases)("$name", (c) => {
    let s = liveReducer(emptyLive(), { type: "switched", sid: "s1" });
    s = liveReducer(s, { type: "opened", sid: "s1", reply: { messages: [], cursor: 0 }, load: 1 });
    for (const event of c.events) s = liveReducer(s, { type: "event", sid: "s1", event, at: 1000 });
    expect(s.run !== null).toBe(c.open);
    if (!c.open) return;
    const want = { text: c.text ?? "", reasoning: c.reasoning ?? "" };
    expect(inFlight(s.live)).toEqual(want);
    const tools = groupLiveItems(s.live).flatMap((g) => g.tools.map((t) => t.callId));
    expect(tools).toEqual(c.tools ?? []);
    // A page opened now gets the core's fold of the same events in the history reply.
    const running = { run_id: "r", seq: 0, text: want.text, reasoning: want.reasoning, tools: [] };
    expect(inFlight(runningItems(running))).toEqual(want);
  });
});

describe("the ranges of the integer settings", () => {
  const cases = table<RangeCase>("setting_ranges.json").cases;
  const byKey = new Map(cases.map((c) => [c.key, c]));
  it.each(Object.keys(NUMBER_MINIMUM) as NumberKey[])("%s: the field's minimum is the core's", (key) => {
    const range = byKey.get(key);
    expect(range).toBeDefined();
    if (!range) return;
    expect(NUMBER_MINIMUM[key]).toBe(range.lowest);
    const other = range.lowest + 1;
    expect(numberPatch(key, String(range.lowest), other)).toEqual({ [key]: range.lowest });
    expect(numberPatch(key, String(range.lowest - 1), other)).toBeNull();
  });
  it("the turn limit's two values lie within its range", () => {
    const range = byKey.get("max_turns");
    expect(range).toBeDefined();
    for (const unlimited of [true, false]) {
      const { max_turns } = maxTurnsPatch(unlimited);
      expect(max_turns).toBeGreaterThanOrEqual(range?.lowest ?? Infinity);
      expect(max_turns).toBeLessThanOrEqual(range?.highest ?? -Infinity);
    }
  });
});
