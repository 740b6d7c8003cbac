import { describe, expect, it } from "vitest";
import {
  KEPT_MESSAGES,
  type Note,
  type SharedStream,
  type StreamEffect,
  type StreamInput,
  type StreamSetup,
  type StreamState,
  initialStream,
  keptValues,
  seqOf,
  streamStep,
} from "./sharedStreamStep";

const ME = "me";
const m = (seq: number) => ({ seq });
const note = (n: Note): StreamInput => ({ t: "note", note: n });
const data = (seq: number): StreamInput => ({ t: "data", value: m(seq) });
const heard = (seq: number) => note({ t: "data", value: m(seq) });
const replay = (seqs: number[], state: StreamState = "open", to = ME) =>
  note({ t: "replay", to, values: seqs.map(m), state });
const open: StreamInput = { t: "source", state: "open" };
const begin: StreamInput = { t: "begin" };
const granted: StreamInput = { t: "granted" };

const setup = (more: Partial<StreamSetup> = {}): StreamSetup => ({
  me: ME,
  after: 5,
  alone: false,
  onlyWhileSeen: false,
  slots: false,
  hidden: false,
  ...more,
});

// An effect as a table holds it.
function shown(effect: StreamEffect): string {
  switch (effect.do) {
    case "post": {
      const n = effect.note;
      if (n.t === "join") return `post join ${n.from}>${n.after}`;
      if (n.t === "data") return `post data ${seqOf(n.value)}`;
      if (n.t === "state") return `post state ${n.state}`;
      if (n.t === "leader") return "post leader";
      if (n.t === "replay") return `post replay ${n.to} [${n.values.map(seqOf).join(",")}] ${n.state}`;
      return `post gap ${n.to} ${n.state}`;
    }
    case "deliver":
      return `deliver ${seqOf(effect.value)}`;
    case "tell":
      return `tell ${effect.what}`;
    case "stuck":
      return `stuck ${effect.now}`;
    case "openSource":
      return `openSource ${effect.after}`;
    default:
      return effect.do;
  }
}

function steps(state: SharedStream, inputs: StreamInput[]): { state: SharedStream; effects: string[] } {
  const effects: string[] = [];
  for (const input of inputs) {
    const next = streamStep(state, input);
    state = next.state;
    effects.push(...next.effects.map(shown));
  }
  return { state, effects };
}

const from = (more: Partial<StreamSetup>, given: StreamInput[]) => steps(initialStream(setup(more)), given).state;

// A tab holding the stream, its source open, having passed 6 and 7 on.
const HOLDING = [begin, granted, open, data(6), data(7)];
// A tab following another's stream, answered up to 7.
const FOLLOWING = [begin, replay([6, 7])];

describe("streamStep", () => {
  it.each<[string, Partial<StreamSetup>, StreamInput[], StreamInput[], string[]]>([
    ["a tab alone opens the source at once and hands on what it brings", { alone: true }, [],
      [begin, open, data(6)], ["openSource 5", "tell open", "deliver 6"]],
    ["a tab that shares asks the holder and for the lock", {}, [],
      [begin], ["post join me>5", "askTurn"]],
    ["the lock had, it leads and opens the source after its cursor", {}, [begin],
      [granted, open, data(6)],
      ["post leader", "openSource 5", "post state open", "tell open", "post data 6", "deliver 6"]],
    ["the holder's answer comes first, what came meanwhile after it", {}, [begin],
      [heard(8), replay([6, 7]), heard(9)], ["deliver 6", "deliver 7", "deliver 8", "tell open", "deliver 9"]],
    ["an answer to another tab is not this one's", {}, [begin],
      [replay([6], "open", "other"), heard(6)], []],
    ["a cursor below what the holder keeps is a gap", {}, [begin],
      [heard(9), note({ t: "gap", to: ME, state: "open" })], ["tell gap", "deliver 9", "tell open"]],
    ["the holder's word on the stream comes to the followers", {}, FOLLOWING,
      [note({ t: "state", state: "broken" }), note({ t: "state", state: "open" })], ["tell error", "tell open"]],
    ["a new holder is a change of hands: the follower asks it again", {}, FOLLOWING,
      [note({ t: "leader" })], ["tell handover", "post join me>7"]],
    ["the holder gone, a follower takes over from the highest seq it had", {}, [...FOLLOWING, heard(8)],
      [granted, open], ["tell handover", "post leader", "openSource 8", "post state open", "tell open"]],
    ["a tab whose join found no holder takes the lock with what came meanwhile", {}, [begin, heard(6)],
      [granted], ["deliver 6", "tell handover", "post leader", "openSource 6"]],
    ["a hidden follower stops asking for a stream kept while seen", { onlyWhileSeen: true }, FOLLOWING,
      [{ t: "hidden", hidden: true }], ["endTurn"]],
    ["a holder answers a join with what it passed on above the cursor", {}, HOLDING,
      [note({ t: "join", from: "b", after: 6 })], ["post replay b [7] open"]],
    ["a join below what the holder keeps is told a gap", {}, HOLDING,
      [note({ t: "join", from: "b", after: 4 })], ["post gap b open"]],
    ["a reconnect's replay is passed on, but each number is kept once", {}, HOLDING,
      [data(6), data(7), data(8), note({ t: "join", from: "b", after: 5 })],
      ["post data 6", "deliver 6", "post data 7", "deliver 7", "post data 8", "deliver 8", "post replay b [6,7,8] open"]],
    ["a holder hears no data of others", {}, HOLDING,
      [heard(9), note({ t: "leader" })], []],
    ["the lock taken by another tab: the holder lets go and follows", {}, HOLDING,
      [{ t: "lost" }], ["endTurn", "closeSource", "tell handover", "post join me>7", "askTurn"]],
    ["a source that does not open says the page is stuck until it does", {}, [begin, granted],
      [{ t: "source", state: "stalled" }, open],
      ["post state stalled", "stuck true", "post state open", "stuck false", "tell open"]],
    ["waiting for a slot says so, and opens once one is had", { slots: true }, [begin],
      [granted, { t: "slotSlow" }, { t: "slot" }, open],
      ["post leader", "askSlot", "post state queued", "tell queued",
        "slotHad", "post state connecting", "openSource 5", "post state open", "tell open"]],
    ["a slot had at once is no queue", { slots: true }, [begin, granted],
      [{ t: "slot" }], ["slotHad", "openSource 5"]],
    ["a follower hears the holder is queued", { slots: true }, [begin],
      [replay([], "queued")], ["tell queued"]],
    ["a stream kept while seen is let go when hidden", { onlyWhileSeen: true }, HOLDING,
      [{ t: "hidden", hidden: true }], ["endTurn", "closeSource", "tell handover", "post join me>7"]],
    ["and is taken again when seen, after a pause", { onlyWhileSeen: true }, [...HOLDING, { t: "hidden", hidden: true }],
      [{ t: "hidden", hidden: false }, granted],
      ["post join me>7", "askTurn", "tell handover", "post leader", "openSource 7"]],
    ["the global stream is held while hidden", {}, HOLDING,
      [{ t: "hidden", hidden: true }], []],
    ["a frozen tab gives the lock straight back", {}, [begin],
      [{ t: "frozen", frozen: true }, granted], ["endTurn"]],
    ["a hidden tab does not ask for a stream kept while seen", { onlyWhileSeen: true, hidden: true }, [],
      [begin], ["post join me>5"]],
    ["a page that may hold no lock goes alone, without a slot", { slots: true }, [begin],
      [{ t: "refused" }, open], ["openSource 5", "tell open"]],
    ["alone, every stream is let go while hidden", {}, [begin, { t: "refused" }],
      [{ t: "hidden", hidden: true }], ["endTurn", "closeSource", "tell handover"]],
    ["closed, it gives everything back and hears nothing more", {}, [...HOLDING, { t: "source", state: "stalled" }],
      [{ t: "close" }, data(8), note({ t: "join", from: "b", after: 6 })], ["endTurn", "closeSource", "stuck false"]],
  ])("%s", (_, more, given, then, expected) => {
    expect(steps(from(more, given), then).effects).toEqual(expected);
  });

  it("keeps the highest seq had, from the holder or its own source", () => {
    expect(from({}, [...FOLLOWING, heard(9)]).last).toBe(9);
    expect(from({}, [...HOLDING, { t: "data", value: "ping" }]).last).toBe(7);
  });

  it("keeps a bounded number of messages, and what is gone is a gap", () => {
    const many = Array.from({ length: KEPT_MESSAGES + 1 }, (_, i) => data(6 + i));
    const holder = from({}, [begin, granted, ...many]);
    expect(keptValues(holder.kept)).toHaveLength(KEPT_MESSAGES);
    expect(steps(holder, [note({ t: "join", from: "b", after: 5 })]).effects).toEqual(["post gap b connecting"]);
    expect(steps(holder, [note({ t: "join", from: "b", after: 6 })]).effects[0]).toMatch(/^post replay b \[7,/);
  });

  it("leaves an earlier state as it was", () => {
    const before = from({}, HOLDING);
    const after = steps(before, [data(8)]).state;
    const other = steps(before, [data(9)]).state;
    expect(keptValues(before.kept).map(seqOf)).toEqual([6, 7]);
    expect(keptValues(after.kept).map(seqOf)).toEqual([6, 7, 8]);
    expect(keptValues(other.kept).map(seqOf)).toEqual([6, 7, 9]);
  });
});
