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
// How a tab joins late, what the holder keeps for it, and every other turn
// of the stream between tabs are the step's (sharedStreamStep.ts); this file
// is the shell that carries its effects out.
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

import {
  type Note,
  type SharedStream,
  type SourceState,
  type StreamEffect,
  type StreamInput,
  initialStream,
  streamStep,
} from "./sharedStreamStep";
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

function parse(data: unknown): unknown {
  try {
    return JSON.parse(String(data));
  } catch {
    return undefined;
  }
}

// The event source itself: parsed messages (data that is not JSON is
// dropped), and how it stands.
function openSource(url: string, onData: (value: unknown) => void, onState: (state: SourceState) => void): () => void {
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

// One stream's shell: the state, kept for the step (sharedStreamStep.ts,
// where its every change is), and the lock, the channel, the source and the
// timers the step's effects act on.
interface Shell {
  readonly options: SharedStreamOptions;
  readonly h: StreamHandlers;
  readonly askLock: AskLock | null;
  readonly channel: BroadcastChannel | null;
  readonly key: object;
  state: SharedStream;
  /** The lock asked for last: its answers count only while it is the one. */
  ask: object | null;
  endTurn: () => void;
  closeOpened: (() => void) | null;
  giveSlotBack: (() => void) | null;
  slow: ReturnType<typeof setTimeout> | undefined;
}

function step(shell: Shell, input: StreamInput): void {
  const next = streamStep(shell.state, input);
  shell.state = next.state;
  for (const effect of next.effects) {
    // Closed by a handler meanwhile: what is left would act for a stream gone.
    if (shell.state.closed && input.t !== "close") break;
    carryOut(shell, effect);
  }
}

function carryOut(shell: Shell, effect: StreamEffect): void {
  const { h } = shell;
  switch (effect.do) {
    case "post":
      shell.channel?.postMessage(effect.note);
      break;
    case "deliver":
      h.onData(effect.value);
      break;
    case "tell":
      if (effect.what === "open") h.onOpen?.();
      else if (effect.what === "error") h.onError?.();
      else if (effect.what === "queued") h.onQueued?.();
      else if (effect.what === "handover") h.onHandover?.();
      else h.onGap?.();
      break;
    case "stuck":
      markStuck(shell.key, effect.now);
      break;
    case "askTurn":
      askTurn(shell);
      break;
    case "endTurn": {
      const end = shell.endTurn;
      shell.ask = null;
      shell.endTurn = () => {};
      end();
      break;
    }
    case "askSlot":
      askSlot(shell);
      break;
    case "slotHad":
      clearTimeout(shell.slow);
      break;
    case "openSource":
      shell.closeOpened = openSource(
        shell.options.url(effect.after),
        (value) => step(shell, { t: "data", value }),
        (source) => step(shell, { t: "source", state: source }),
      );
      break;
    case "closeSource":
      clearTimeout(shell.slow);
      shell.closeOpened?.();
      shell.closeOpened = null;
      shell.giveSlotBack?.();
      shell.giveSlotBack = null;
      break;
  }
}

function askTurn(shell: Shell): void {
  if (shell.askLock === null) return;
  const mine = {};
  shell.ask = mine;
  shell.endTurn = shell.askLock(shell.options.name, {
    granted: () => {
      if (shell.ask !== mine) return false;
      step(shell, { t: "granted" });
      return shell.ask === mine;
    },
    refused: () => {
      if (shell.ask === mine) step(shell, { t: "refused" });
    },
    lost: () => {
      if (shell.ask === mine) step(shell, { t: "lost" });
    },
  });
}

function askSlot(shell: Shell): void {
  const { askLock } = shell;
  const { slots } = shell.options;
  if (askLock === null || slots === undefined) return;
  shell.slow = setTimeout(() => step(shell, { t: "slotSlow" }), SLOT_WAIT_MS);
  shell.giveSlotBack = takeSlot(askLock, slots, () => step(shell, { t: "slot" }));
}

function sharedChannel(askLock: AskLock | null, name: string): BroadcastChannel | null {
  if (askLock === null) return null;
  try {
    return new BroadcastChannel(name);
  } catch {
    return null;
  }
}

// Opens the stream for this tab, shared with the other tabs of the browser;
// returns what closes it.
export function openSharedStream(options: SharedStreamOptions, h: StreamHandlers): () => void {
  const askLock = sharingLock();
  const channel = sharedChannel(askLock, options.name);
  const shell: Shell = {
    options,
    h,
    askLock,
    channel,
    key: {},
    state: initialStream({
      me: newId(),
      after: options.after ?? 0,
      alone: channel === null,
      onlyWhileSeen: options.onlyWhileSeen ?? false,
      slots: options.slots !== undefined,
      hidden: document.hidden,
    }),
    ask: null,
    endTurn: () => {},
    closeOpened: null,
    giveSlotBack: null,
    slow: undefined,
  };
  if (channel !== null) channel.onmessage = (message: MessageEvent<Note>) => step(shell, { t: "note", note: message.data });
  const pause = () => step(shell, { t: "frozen", frozen: true });
  const resume = () => step(shell, { t: "frozen", frozen: false });
  const seen = () => step(shell, { t: "hidden", hidden: document.hidden });
  document.addEventListener("freeze", pause);
  document.addEventListener("resume", resume);
  window.addEventListener("pagehide", pause);
  window.addEventListener("pageshow", resume);
  document.addEventListener("visibilitychange", seen);
  step(shell, { t: "begin" });

  return () => {
    if (shell.state.closed) return;
    step(shell, { t: "close" });
    document.removeEventListener("freeze", pause);
    document.removeEventListener("resume", resume);
    window.removeEventListener("pagehide", pause);
    window.removeEventListener("pageshow", resume);
    document.removeEventListener("visibilitychange", seen);
    channel?.close();
  };
}
