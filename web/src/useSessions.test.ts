import { describe, expect, it } from "vitest";
import type { Session } from "./api";
import { type StreamedSessions, announced, keepStreamedSince } from "./useSessions";

const listed: Session[] = [
  { id: "a", state: "running", title: "первая", turns: 3 },
  { id: "b", state: "idle", title: "вторая" },
];

// Each case: what the stream delivered (in order, numbered from 1), the
// number received when the list was asked for, and the list the page keeps.
const cases: Array<{ name: string; streamed: Session[]; askedAfter: number; kept: Session[] }> = [
  {
    name: "an update received before the list was asked for yields to the list",
    streamed: [{ id: "a", state: "idle" }],
    askedAfter: 1,
    kept: listed,
  },
  {
    name: "an update received after the list was asked for stands over the listed record",
    streamed: [{ id: "a", state: "idle", turns: 4 }],
    askedAfter: 0,
    kept: [{ id: "a", state: "idle", title: "первая", turns: 4 }, listed[1]],
  },
  {
    name: "of two sessions' updates, only the one received after the ask stands",
    streamed: [
      { id: "b", state: "running" },
      { id: "a", state: "idle" },
    ],
    askedAfter: 1,
    kept: [{ ...listed[0], state: "idle" }, listed[1]],
  },
  {
    name: "a session the stream reported meanwhile and the list has not yet is put first",
    streamed: [{ id: "c", state: "running" }],
    askedAfter: 0,
    kept: [{ id: "c", state: "running" }, ...listed],
  },
];

describe("a listed reply beside the global stream", () => {
  it.each(cases)("$name", ({ streamed, askedAfter, kept }) => {
    const map: StreamedSessions = new Map();
    streamed.forEach((session, i) => map.set(session.id, { received: i + 1, session }));
    expect(keepStreamedSince(listed, map, askedAfter)).toEqual(kept);
  });
});

describe("a session the global stream announces", () => {
  const now = 1_765_700_000_500;
  it.each([
    ["without a time is updated when it came", { id: "a", title: "t" }, { id: "a", title: "t", updated_at: 1_765_700_000 }],
    ["with a time keeps its own", { id: "a", updated_at: 1_765_600_000 }, { id: "a", updated_at: 1_765_600_000 }],
  ])("%s", (_name, record: Session, shown: Session) => {
    expect(announced(record, now)).toEqual(shown);
  });
});
