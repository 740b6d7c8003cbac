// One tab's share of a stream as one state and one step: in goes an input (a
// lock granted or lost, a note of another tab, a message of the event source,
// the page hidden or frozen), out come the next state and the effects to
// carry out, in order.
// sharedStream.ts carries them out and feeds the inputs back; nothing here
// touches a lock, a channel, a source or a timer.
//
// The tab holding the stream's lock opens the event source and passes every
// message on to the others; when it goes, the next tab that wants the stream
// takes the lock and opens it from the highest `seq` seen so far. A tab that
// joins late asks the holder for what it has passed on since the tab's own
// cursor; until the answer comes, what else arrives waits, so the order stays
// that of the stream. The holder keeps the numbered messages it passed on (up
// to a bound); a cursor below them is a gap the joining tab must fill from the
// history. A holder with slots to take (a session's stream) opens the source
// only once it has one.

// How the stream stands, as its holder sees it: "stalled" is an event source
// that has not opened in time, "queued" one that waits for a slot.
export type StreamState = "connecting" | "open" | "broken" | "stalled" | "queued";
/** How the event source itself stands. */
export type SourceState = "open" | "broken" | "stalled";

/** What the tabs of one stream tell each other on its channel. */
export type Note =
  | { t: "data"; value: unknown }
  | { t: "state"; state: StreamState }
  | { t: "leader" }
  | { t: "join"; from: string; after: number }
  | { t: "replay"; to: string; values: unknown[]; state: StreamState }
  | { t: "gap"; to: string; state: StreamState };

// How many numbered messages a holder keeps for tabs that join late.
export const KEPT_MESSAGES = 20_000;

export function seqOf(value: unknown): number {
  if (typeof value !== "object" || value === null) return 0;
  const seq = Number((value as { seq?: unknown }).seq);
  return Number.isFinite(seq) && seq > 0 ? seq : 0;
}

// The numbered messages a holder passed on: every one above `from` is among
// them. States share one array that is only ever appended to at its end (a
// state whose end is not the array's copies first), so a step costs no copy of
// thousands of messages and an earlier state still reads what it held.
export interface Kept {
  readonly items: unknown[];
  readonly start: number;
  readonly end: number;
  readonly from: number;
}

const keptFrom = (from: number): Kept => ({ items: [], start: 0, end: 0, from });

export function keptValues(kept: Kept): unknown[] {
  return kept.items.slice(kept.start, kept.end);
}

// A reconnect replays from the first cursor: each number is kept once.
function keep(kept: Kept, value: unknown): Kept {
  const seq = seqOf(value);
  const newest = kept.end > kept.start ? seqOf(kept.items[kept.end - 1]) : 0;
  if (seq <= kept.from || (kept.end > kept.start && seq <= newest)) return kept;
  let { items, start, end, from } = kept;
  if (items.length !== end || start > KEPT_MESSAGES) {
    items = items.slice(start, end);
    end -= start;
    start = 0;
  }
  items.push(value);
  end++;
  if (end - start > KEPT_MESSAGES) from = seqOf(items[start++]);
  return { items, start, end, from };
}

export interface SharedStream {
  /** This tab's name on the channel. */
  readonly me: string;
  /** Held only while the tab is seen. */
  readonly onlyWhileSeen: boolean;
  /** The holder takes one of the browser-wide slots before it opens the source. */
  readonly slots: boolean;
  /** Nothing is shared: this tab opens the stream for itself. */
  alone: boolean;
  closed: boolean;
  /** The highest `seq` this tab has had. */
  last: number;
  /** How the stream stands for this tab; its callers hear each change once. */
  stands: StreamState;
  /** Whether this stream counts the page stuck. */
  stuck: boolean;
  /** As a listener: what came while a join is unanswered, to follow the answer; null when none is. */
  waiting: unknown[] | null;
  /** Asking for the stream's lock, or holding it. */
  turn: boolean;
  leading: boolean;
  ledBefore: boolean;
  /** The tab let the stream go for a while (frozen, or hidden). */
  behind: boolean;
  /** Another holder has passed this tab anything. */
  heard: boolean;
  kept: Kept;
  frozen: boolean;
  hidden: boolean;
}

export type StreamInput =
  | { t: "begin" }
  | { t: "close" }
  /** The stream's lock, asked for last, is this tab's now. */
  | { t: "granted" }
  /** This page may hold no lock at all. */
  | { t: "refused" }
  /** Another tab took the lock this one held. */
  | { t: "lost" }
  /** A slot is this tab's (or the page may hold none and goes without). */
  | { t: "slot" }
  /** A slot was asked for a while ago and is not had yet. */
  | { t: "slotSlow" }
  | { t: "data"; value: unknown }
  | { t: "source"; state: SourceState }
  | { t: "note"; note: Note }
  | { t: "hidden"; hidden: boolean }
  | { t: "frozen"; frozen: boolean };

/** The handlers the stream's caller gave, by name. */
export type Told = "open" | "error" | "queued" | "handover" | "gap";

export type StreamEffect =
  | { do: "post"; note: Note }
  | { do: "deliver"; value: unknown }
  | { do: "tell"; what: Told }
  | { do: "stuck"; now: boolean }
  /** Ask for the stream's lock; its answers come back as inputs. */
  | { do: "askTurn" }
  /** Stop asking for the lock, or give it back. */
  | { do: "endTurn" }
  /** Ask for a slot, and give word when it is slow to come. */
  | { do: "askSlot" }
  | { do: "slotHad" }
  | { do: "openSource"; after: number }
  /** Close the source, give its slot back, or stop asking for one. */
  | { do: "closeSource" };

export interface StreamSetup {
  me: string;
  after: number;
  alone: boolean;
  onlyWhileSeen: boolean;
  slots: boolean;
  hidden: boolean;
}

export function initialStream(setup: StreamSetup): SharedStream {
  return {
    me: setup.me,
    onlyWhileSeen: setup.onlyWhileSeen,
    slots: setup.slots,
    alone: setup.alone,
    closed: false,
    last: setup.after,
    stands: "connecting",
    stuck: false,
    waiting: null,
    turn: false,
    leading: false,
    ledBefore: false,
    behind: false,
    heard: false,
    kept: keptFrom(0),
    frozen: false,
    hidden: setup.hidden,
  };
}

// The step works on a copy of the state and collects the effects in order.
interface Step {
  s: SharedStream;
  fx: StreamEffect[];
}

function post(d: Step, note: Note): void {
  if (!d.s.closed && !d.s.alone) d.fx.push({ do: "post", note });
}

function deliver(d: Step, value: unknown): void {
  d.s.last = Math.max(d.s.last, seqOf(value));
  d.fx.push({ do: "deliver", value });
}

function setStuck(d: Step, now: boolean): void {
  if (d.s.stuck === now) return;
  d.s.stuck = now;
  d.fx.push({ do: "stuck", now });
}

function become(d: Step, next: StreamState): void {
  if (d.s.closed) return;
  setStuck(d, next === "stalled");
  if (next === d.s.stands) return;
  d.s.stands = next;
  if (next === "open") d.fx.push({ do: "tell", what: "open" });
  else if (next === "broken") d.fx.push({ do: "tell", what: "error" });
  else if (next === "queued") d.fx.push({ do: "tell", what: "queued" });
}

// The stream changes hands, or this tab let it go: what passed meanwhile is
// caught up on at the next "open".
function handover(d: Step): void {
  if (d.s.closed) return;
  d.s.stands = "connecting";
  setStuck(d, false);
  d.fx.push({ do: "tell", what: "handover" });
}

function join(d: Step): void {
  if (d.s.alone) return;
  d.s.waiting = d.s.waiting ?? [];
  post(d, { t: "join", from: d.s.me, after: d.s.last });
}

function answered(d: Step, values: unknown[], holderState: StreamState, gap: boolean): void {
  const held = d.s.waiting ?? [];
  d.s.waiting = null;
  if (gap) d.fx.push({ do: "tell", what: "gap" });
  for (const value of values) deliver(d, value);
  for (const value of held) deliver(d, value);
  become(d, holderState);
}

function answerJoin(d: Step, from: string, after: number): void {
  const { kept, stands } = d.s;
  if (after < kept.from) {
    post(d, { t: "gap", to: from, state: stands });
    return;
  }
  post(d, { t: "replay", to: from, values: keptValues(kept).filter((v) => seqOf(v) > after), state: stands });
}

function told(d: Step, next: StreamState): void {
  post(d, { t: "state", state: next });
  become(d, next);
}

function lead(d: Step): void {
  d.s.leading = true;
  const held = d.s.waiting ?? [];
  d.s.waiting = null;
  for (const value of held) deliver(d, value);
  // Taken over from another holder, or after a pause: the gap is caught up
  // on once open.
  if (d.s.heard || d.s.ledBefore || d.s.behind) handover(d);
  d.s.ledBefore = true;
  post(d, { t: "leader" });
  d.s.kept = keptFrom(d.s.last);
  d.fx.push(d.s.slots && !d.s.alone ? { do: "askSlot" } : { do: "openSource", after: d.s.last });
}

// Whether this tab is one to hold the stream: not while it is frozen or gone
// to the back-forward cache (it would pass nothing on), nor, for a stream kept
// only while seen (every stream, when alone), while it is hidden, so that the
// tabs in sight get the connections.
function wanted(s: SharedStream): boolean {
  return !s.closed && !s.frozen && !((s.onlyWhileSeen || s.alone) && s.hidden);
}

// Ends this tab's turn; says whether it held the stream.
function stepDown(d: Step): boolean {
  if (d.s.turn) d.fx.push({ do: "endTurn" });
  d.s.turn = false;
  const was = d.s.leading;
  if (was) d.fx.push({ do: "closeSource" });
  d.s.leading = false;
  return was;
}

function takeTurn(d: Step): void {
  d.s.turn = true;
  if (d.s.alone) lead(d);
  else d.fx.push({ do: "askTurn" });
}

// Not wanted now: the lock goes back (or is not asked for) until it is.
function sitOut(d: Step): void {
  if (d.s.turn) d.fx.push({ do: "endTurn" });
  d.s.turn = false;
  d.s.behind = true;
}

function update(d: Step): void {
  if (wanted(d.s)) {
    if (d.s.turn) return;
    // Back after a pause: the holder sends what passed meanwhile.
    join(d);
    takeTurn(d);
    return;
  }
  d.s.behind = true;
  if (d.s.turn && stepDown(d)) {
    handover(d);
    join(d);
  }
}

function heardNote(d: Step, note: Note): void {
  if (d.s.alone) return;
  if (d.s.leading) {
    if (note.t === "join") answerJoin(d, note.from, note.after);
    return;
  }
  if (note.t !== "join") d.s.heard = true;
  switch (note.t) {
    case "data":
      if (d.s.waiting !== null) d.s.waiting = [...d.s.waiting, note.value];
      else deliver(d, note.value);
      break;
    case "state":
      become(d, note.state);
      break;
    case "leader":
      // What the change of hands missed is caught up on once the new
      // holder's source is open.
      handover(d);
      join(d);
      break;
    case "replay":
      if (note.to === d.s.me) answered(d, note.values, note.state, false);
      break;
    case "gap":
      if (note.to === d.s.me) answered(d, [], note.state, true);
      break;
    case "join":
      break;
  }
}

function apply(d: Step, input: StreamInput): void {
  const { s } = d;
  switch (input.t) {
    case "begin":
      join(d);
      if (wanted(s)) takeTurn(d);
      else s.behind = true;
      return;
    case "close":
      s.closed = true;
      stepDown(d);
      setStuck(d, false);
      return;
    case "granted":
      if (!s.turn || s.leading) return;
      if (wanted(s)) lead(d);
      else sitOut(d);
      return;
    case "refused":
      if (!s.turn || s.leading) return;
      s.alone = true;
      if (wanted(s)) lead(d);
      else sitOut(d);
      return;
    case "lost":
      if (!s.turn) return;
      stepDown(d);
      handover(d);
      join(d);
      if (wanted(s)) takeTurn(d);
      else s.behind = true;
      return;
    case "slot":
      if (!s.leading) return;
      d.fx.push({ do: "slotHad" });
      if (s.stands === "queued") told(d, "connecting");
      d.fx.push({ do: "openSource", after: s.last });
      return;
    case "slotSlow":
      if (s.leading) told(d, "queued");
      return;
    case "data":
      if (!s.leading) return;
      s.kept = keep(s.kept, input.value);
      post(d, { t: "data", value: input.value });
      deliver(d, input.value);
      return;
    case "source":
      if (s.leading) told(d, input.state);
      return;
    case "note":
      heardNote(d, input.note);
      return;
    case "hidden":
      s.hidden = input.hidden;
      update(d);
      return;
    case "frozen":
      s.frozen = input.frozen;
      update(d);
      return;
  }
}

/** The next state of this tab's share of the stream, and what to carry out, in order. */
export function streamStep(state: SharedStream, input: StreamInput): { state: SharedStream; effects: StreamEffect[] } {
  if (state.closed) return { state, effects: [] };
  const d: Step = { s: { ...state }, fx: [] };
  apply(d, input);
  return { state: d.s, effects: d.fx };
}
