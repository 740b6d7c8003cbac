// One event source per browser for each stream, whatever the number of tabs.
// A browser keeps at most six HTTP/1.1 connections to one host, and every
// open event source holds one for good: with one per tab and stream, a
// fourth tab's requests would wait for ever. So the tabs of one core take
// turns: the one holding the stream's lock (tabLocks.ts) opens the event
// source and passes every message on through a BroadcastChannel of the same
// name; the others listen there. When the holder goes (closed, reloaded,
// frozen, or, for a session's stream, hidden), the lock passes to the next
// tab that wants the stream, which opens it from the highest `seq` seen so
// far.
//
// A tab that joins late asks the holder for what it has passed on since the
// tab's own cursor, and learns how the stream stands; until the answer
// comes, what else arrives waits, so the order stays that of the stream. The
// holder keeps the numbered messages it passed on (up to a bound); a cursor
// below them is a gap the joining tab must fill from the history.
//
// Sharing a stream is not enough when the windows in sight show many
// sessions: each session's stream is one more connection. So the holders of
// session streams also take one of a few slots, browser-wide (locks of their
// own), and open the event source only while they hold one; the global
// stream and the slots leave connections free for every page's requests, so
// a send never waits behind streams. A stream waiting for a slot is
// "queued": its pages say they do not follow live, and catch up from the
// history once it opens.
//
// A page that can share nothing (no BroadcastChannel, or no lock of any
// kind) opens its own streams, and lets every one of them go while hidden:
// then only the tabs in sight hold connections.

import { type AskLock, pageLock } from "./tabLocks";

export interface StreamHandlers {
  onData: (value: unknown) => void;
  /** The stream broke: the core is out of reach for now (the event source keeps trying). */
  onError?: () => void;
  /** The stream is open: the first time, after `onError`, or after `onHandover`. */
  onOpen?: () => void;
  /**
   * The stream changes hands between tabs, or this tab let it go for a while:
   * no fault of the core. What passed meanwhile is to be caught up on at the next `onOpen`.
   */
  onHandover?: () => void;
  /** Messages after the cursor were passed on before this tab joined and are gone. */
  onGap?: () => void;
  /**
   * The stream waits for a slot the streams of other windows hold: nothing
   * comes live until `onOpen`, and what passed meanwhile is to be caught up on then.
   */
  onQueued?: () => void;
}

export interface SharedStreamOptions {
  /** The stream's name, the same in every tab that wants the same stream. */
  name: string;
  /** The event source's URL, opened after the given `seq`. */
  url: (after: number) => string;
  /** The cursor of a numbered stream; messages above it are wanted. */
  after?: number;
  /** Held only while the tab is seen: a hidden tab lets its connection go. */
  onlyWhileSeen?: boolean;
  /** The name of the browser-wide slots the stream's holder takes one of before it opens the source. */
  slots?: string;
}

// How many numbered messages a holder keeps for tabs that join late.
export const KEPT_MESSAGES = 20_000;
// How long a stream may stay unopened, or a page's request unanswered,
// before the page says it is stuck.
export const STALL_MS = 10_000;
// How many session streams the pages of a browser hold open at once: with
// the global stream, four of the six connections a browser keeps to a host.
export const STREAM_SLOTS = 3;
// A slot not had in this time: the stream counts as queued.
const SLOT_WAIT_MS = 1_000;

// What of this page is stuck behind the browser's connection limit: streams
// that did not open and requests that did not come back in time. The page
// says so while anything is.
const stuck = new Set<object>();
const stuckWatchers = new Set<() => void>();

function markStuck(key: object, now: boolean): void {
  const before = stuck.size > 0;
  if (now) stuck.add(key);
  else stuck.delete(key);
  if (stuck.size > 0 !== before) for (const watcher of stuckWatchers) watcher();
}

export function pageStuck(): boolean {
  return stuck.size > 0;
}

export function watchStuck(watcher: () => void): () => void {
  stuckWatchers.add(watcher);
  return () => stuckWatchers.delete(watcher);
}

/** Counts the page stuck from STALL_MS on, until the function returned is called. */
export function stuckUnlessDone(): () => void {
  const key = {};
  const timer = setTimeout(() => markStuck(key, true), STALL_MS);
  return () => {
    clearTimeout(timer);
    markStuck(key, false);
  };
}

// How the stream stands, as its holder sees it: "stalled" is an event source
// that has not opened in STALL_MS, "queued" one that waits for a slot.
type StreamState = "connecting" | "open" | "broken" | "stalled" | "queued";

type Note =
  | { t: "data"; value: unknown }
  | { t: "state"; state: StreamState }
  | { t: "leader" }
  | { t: "join"; from: string; after: number }
  | { t: "replay"; to: string; values: unknown[]; state: StreamState }
  | { t: "gap"; to: string; state: StreamState };

export function seqOf(value: unknown): number {
  if (typeof value !== "object" || value === null) return 0;
  const seq = Number((value as { seq?: unknown }).seq);
  return Number.isFinite(seq) && seq > 0 ? seq : 0;
}

function parse(data: unknown): unknown {
  try {
    return JSON.parse(String(data));
  } catch {
    return undefined;
  }
}

// The event source itself: parsed messages (data that is not JSON is
// dropped), and how it stands.
function openSource(url: string, onData: (value: unknown) => void, onState: (state: StreamState) => void): () => void {
  const source = new EventSource(url);
  let ended = false;
  let stall: ReturnType<typeof setTimeout> | undefined = setTimeout(() => onState("stalled"), STALL_MS);
  // An error is no stall: the core answered, or refused, and that is told.
  const settled = () => {
    clearTimeout(stall);
    stall = undefined;
  };
  source.onmessage = (message) => {
    settled();
    const value = parse(message.data);
    if (value !== undefined) onData(value);
  };
  source.onerror = () => {
    settled();
    if (source.readyState !== EventSource.CLOSED) {
      onState("broken");
      return;
    }
    // Given up on: refused for good, or cut off because the page is being
    // left (reloaded), which hides it within the same task; such a page
    // must not tell the other tabs that the core is gone.
    setTimeout(() => {
      if (!ended) onState("broken");
    }, 0);
  };
  source.onopen = () => {
    settled();
    onState("open");
  };
  return () => {
    ended = true;
    settled();
    source.close();
  };
}

// Takes one of the STREAM_SLOTS slots of `group`, whichever is free first,
// and calls `had` once; the function returned stops asking, or gives the
// slot back. A page that may hold no lock goes without one.
function takeSlot(askLock: AskLock, group: string, had: () => void): () => void {
  let taken = false;
  let over = false;
  const asks: Array<() => void> = [];
  const stopOthers = (kept: number) => {
    asks.forEach((end, i) => {
      if (i !== kept) end();
    });
  };
  for (let i = 0; i < STREAM_SLOTS; i++) {
    asks.push(
      askLock(`${group} #${i}`, {
        granted: () => {
          if (over || taken) return false;
          taken = true;
          stopOthers(i);
          had();
          return true;
        },
        refused: () => {
          if (over || taken) return;
          taken = true;
          stopOthers(-1);
          had();
        },
        // Only a lease can be lost, and the source it opened stays open:
        // one connection more for a while, never a send held back for good.
        lost: () => {},
      }),
    );
  }
  return () => {
    over = true;
    stopOthers(-1);
  };
}

function sharingLock(): AskLock | null {
  return typeof BroadcastChannel === "function" ? pageLock() : null;
}

function newId(): string {
  return crypto.randomUUID?.() ?? `${Date.now()}-${Math.random()}`;
}

// Opens the stream for this tab, shared with the other tabs of the browser;
// returns what closes it.
export function openSharedStream(options: SharedStreamOptions, h: StreamHandlers): () => void {
  const askLock = sharingLock();
  let channel: BroadcastChannel | null = null;
  try {
    if (askLock !== null) channel = new BroadcastChannel(options.name);
  } catch {
    channel = null;
  }
  // Alone: nothing is shared, this tab opens the stream for itself.
  let alone = channel === null;
  const me = newId();
  let closed = false;
  // The highest `seq` this tab has had.
  let last = options.after ?? 0;
  const deliver = (value: unknown) => {
    last = Math.max(last, seqOf(value));
    h.onData(value);
  };

  // How the stream stands for this tab; its callers hear each change once.
  const key = {};
  let state: StreamState = "connecting";
  const become = (next: StreamState) => {
    if (closed) return;
    markStuck(key, next === "stalled");
    if (next === state) return;
    state = next;
    if (next === "open") h.onOpen?.();
    else if (next === "broken") h.onError?.();
    else if (next === "queued") h.onQueued?.();
  };
  const handover = () => {
    if (closed) return;
    state = "connecting";
    markStuck(key, false);
    h.onHandover?.();
  };
  const post = (note: Note) => {
    if (!closed && !alone) channel?.postMessage(note);
  };

  // As a listener: what comes while a join is unanswered waits for the answer.
  let waiting: unknown[] | null = null;
  const join = () => {
    if (alone) return;
    waiting = waiting ?? [];
    post({ t: "join", from: me, after: last });
  };
  const answered = (values: unknown[], holderState: StreamState, gap: boolean) => {
    const held = waiting ?? [];
    waiting = null;
    if (gap) h.onGap?.();
    for (const value of values) deliver(value);
    for (const value of held) deliver(value);
    become(holderState);
  };

  // As the holder: the source and what it passed on.
  let leading = false;
  let ledBefore = false;
  // Whether the tab let the stream go for a while (frozen, or hidden).
  let behind = false;
  // Whether another holder has passed this tab anything.
  let heard = false;
  let kept: unknown[] = [];
  // Every numbered message above this one is in `kept`.
  let keptFrom = 0;
  let closeSource = () => {};
  const answerJoin = (from: string, after: number) => {
    if (after < keptFrom) {
      post({ t: "gap", to: from, state });
      return;
    }
    post({ t: "replay", to: from, values: kept.filter((v) => seqOf(v) > after), state });
  };
  const lead = () => {
    leading = true;
    const held = waiting ?? [];
    waiting = null;
    for (const value of held) deliver(value);
    // Taken over from another holder, or after a pause: the gap is caught
    // up on once open.
    if (heard || ledBefore || behind) handover();
    ledBefore = true;
    post({ t: "leader" });
    keptFrom = last;
    kept = [];
    const told = (next: StreamState) => {
      post({ t: "state", state: next });
      become(next);
    };
    const open = () =>
      openSource(
        options.url(last),
        (value) => {
          // A reconnect replays from the first cursor: each number is kept once.
          const seq = seqOf(value);
          if (seq > keptFrom && (kept.length === 0 || seq > seqOf(kept[kept.length - 1]))) {
            kept.push(value);
            if (kept.length > KEPT_MESSAGES) keptFrom = seqOf(kept.shift());
          }
          post({ t: "data", value });
          deliver(value);
        },
        told,
      );
    if (options.slots === undefined || askLock === null || alone) {
      closeSource = open();
      return;
    }
    let closeOpened: (() => void) | null = null;
    const slow = setTimeout(() => told("queued"), SLOT_WAIT_MS);
    const giveSlotBack = takeSlot(askLock, options.slots, () => {
      clearTimeout(slow);
      if (state === "queued") told("connecting");
      closeOpened = open();
    });
    closeSource = () => {
      clearTimeout(slow);
      closeOpened?.();
      giveSlotBack();
    };
  };

  if (channel !== null) {
    channel.onmessage = (message: MessageEvent<Note>) => {
      if (closed || alone) return;
      const note = message.data;
      if (leading) {
        if (note.t === "join") answerJoin(note.from, note.after);
        return;
      }
      if (note.t !== "join") heard = true;
      switch (note.t) {
        case "data":
          if (waiting !== null) waiting.push(note.value);
          else deliver(note.value);
          break;
        case "state":
          become(note.state);
          break;
        case "leader":
          // What the change of hands missed is caught up on once the new
          // holder's source is open.
          handover();
          join();
          break;
        case "replay":
          if (note.to === me) answered(note.values, note.state, false);
          break;
        case "gap":
          if (note.to === me) answered([], note.state, true);
          break;
      }
    };
  }

  // Whether this tab is one to hold the stream: not while it is frozen or
  // gone to the back-forward cache (it would pass nothing on), nor, for a
  // stream kept only while seen (every stream, when alone), while it is
  // hidden, so that the tabs in sight get the connections.
  let frozen = false;
  const wanted = () => !closed && !frozen && !((options.onlyWhileSeen || alone) && document.hidden);
  // Ends this tab's turn: stops asking for the lock, or gives it back.
  let turn: (() => void) | null = null;
  const stepDown = () => {
    turn?.();
    turn = null;
    const was = leading;
    closeSource();
    closeSource = () => {};
    leading = false;
    return was;
  };
  const takeTurn = () => {
    if (alone || askLock === null) {
      turn = () => {};
      lead();
      return;
    }
    let mine = true;
    const end = askLock(options.name, {
      granted: () => {
        if (!mine) return false;
        if (!wanted()) {
          turn = null;
          behind = true;
          return false;
        }
        lead();
        return true;
      },
      refused: () => {
        if (!mine || leading) return;
        alone = true;
        if (wanted()) lead();
        else {
          turn = null;
          behind = true;
        }
      },
      lost: () => {
        if (!mine) return;
        turn = null;
        stepDown();
        handover();
        join();
        if (wanted()) takeTurn();
        else behind = true;
      },
    });
    turn = () => {
      mine = false;
      end();
    };
  };
  const update = () => {
    if (wanted()) {
      if (turn !== null) return;
      // Back after a pause: the holder sends what passed meanwhile.
      join();
      takeTurn();
    } else {
      behind = true;
      if (turn !== null && stepDown()) {
        handover();
        join();
      }
    }
  };
  const pause = () => {
    frozen = true;
    update();
  };
  const resume = () => {
    frozen = false;
    update();
  };
  document.addEventListener("freeze", pause);
  document.addEventListener("resume", resume);
  window.addEventListener("pagehide", pause);
  window.addEventListener("pageshow", resume);
  document.addEventListener("visibilitychange", update);
  join();
  if (wanted()) takeTurn();
  else behind = true;

  return () => {
    if (closed) return;
    closed = true;
    stepDown();
    markStuck(key, false);
    document.removeEventListener("freeze", pause);
    document.removeEventListener("resume", resume);
    window.removeEventListener("pagehide", pause);
    window.removeEventListener("pageshow", resume);
    document.removeEventListener("visibilitychange", update);
    channel?.close();
  };
}
