// One event source per browser for each stream, whatever the number of tabs.
// A browser keeps at most six HTTP/1.1 connections to one host, and every
// open event source holds one for good: with one per tab and stream, a
// fourth tab's requests would wait for ever. So the tabs of one core take
// turns: the one holding the stream's Web Lock opens the event source and
// passes every message on through a BroadcastChannel of the same name; the
// others listen there. When the holder goes (closed, reloaded, frozen, or,
// for a session's stream, hidden), the lock passes to the next tab that
// wants the stream, which opens it from the highest `seq` seen so far.
//
// A tab that joins late asks the holder for what it has passed on since the
// tab's own cursor; until the answer comes, what else arrives waits, so the
// order stays that of the stream. The holder keeps the numbered messages it
// passed on (up to a bound); a cursor below them is a gap the joining tab
// must fill from the history.

export interface StreamHandlers {
  onData: (value: unknown) => void;
  /** The stream broke (or is changing hands); as an event source's error. */
  onError?: () => void;
  /** The stream is open again after `onError`; as an event source's open. */
  onOpen?: () => void;
  /** Messages after the cursor were passed on before this tab joined and are gone. */
  onGap?: () => void;
  /** The stream has not opened after a while: the browser may be out of connections. */
  onStall?: () => void;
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
}

// How many numbered messages a holder keeps for tabs that join late.
export const KEPT_MESSAGES = 20_000;
// How long an event source may stay unopened before the page says so.
export const STALL_MS = 10_000;

type Note =
  | { t: "data"; value: unknown }
  | { t: "error" }
  | { t: "open" }
  | { t: "stall" }
  | { t: "leader" }
  | { t: "join"; from: string; after: number }
  | { t: "replay"; to: string; values: unknown[]; open: boolean }
  | { t: "gap"; to: string; open: boolean };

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
// dropped), its errors and opens, and a word when it has not opened in time.
function openSource(url: string, h: StreamHandlers): () => void {
  const source = new EventSource(url);
  let stall: ReturnType<typeof setTimeout> | undefined = setTimeout(() => h.onStall?.(), STALL_MS);
  const opened = () => {
    clearTimeout(stall);
    stall = undefined;
  };
  source.onmessage = (message) => {
    opened();
    const value = parse(message.data);
    if (value !== undefined) h.onData(value);
  };
  source.onerror = () => h.onError?.();
  source.onopen = () => {
    opened();
    h.onOpen?.();
  };
  return () => {
    opened();
    source.close();
  };
}

function canShare(): boolean {
  return typeof BroadcastChannel === "function" && typeof navigator !== "undefined" && navigator.locks !== undefined;
}

// Opens the stream for this tab, shared with the other tabs of the browser;
// returns what closes it.
export function openSharedStream(options: SharedStreamOptions, h: StreamHandlers): () => void {
  // Without locks (a page served over plain http to another machine is no
  // secure context) every tab opens its own.
  if (!canShare()) return openSource(options.url(options.after ?? 0), h);

  let channel: BroadcastChannel;
  try {
    channel = new BroadcastChannel(options.name);
  } catch {
    return openSource(options.url(options.after ?? 0), h);
  }
  const me = crypto.randomUUID?.() ?? `${Date.now()}-${Math.random()}`;
  let closed = false;
  // The highest `seq` this tab has had.
  let last = options.after ?? 0;
  const deliver = (value: unknown) => {
    last = Math.max(last, seqOf(value));
    h.onData(value);
  };

  // As a listener: what comes while a join is unanswered waits for the answer.
  let waiting: unknown[] | null = null;
  const join = () => {
    waiting = waiting ?? [];
    channel.postMessage({ t: "join", from: me, after: last } satisfies Note);
  };
  const answered = (values: unknown[], open: boolean, gap: boolean) => {
    const held = waiting ?? [];
    waiting = null;
    if (gap) h.onGap?.();
    for (const value of values) deliver(value);
    for (const value of held) deliver(value);
    if (!open) h.onError?.();
  };

  // As the holder: the source, whether it is open, and what it passed on.
  let leading = false;
  let ledBefore = false;
  // Whether the tab let the stream go for a while (frozen, or hidden).
  let behind = false;
  let open = false;
  let kept: unknown[] = [];
  // Every numbered message above this one is in `kept`.
  let keptFrom = 0;
  let closeSource = () => {};
  const pass = (note: Note) => {
    if (!closed) channel.postMessage(note);
  };
  const answerJoin = (from: string, after: number) => {
    if (after < keptFrom) {
      pass({ t: "gap", to: from, open });
      return;
    }
    pass({ t: "replay", to: from, values: kept.filter((v) => seqOf(v) > after), open });
  };
  const lead = () => {
    leading = true;
    const held = waiting ?? [];
    waiting = null;
    for (const value of held) deliver(value);
    // Taken over from another holder, or after a pause: the gap is caught
    // up on once open.
    if (heard || ledBefore || behind) h.onError?.();
    ledBefore = true;
    pass({ t: "leader" });
    keptFrom = last;
    kept = [];
    closeSource = openSource(options.url(last), {
      onData(value) {
        // A reconnect replays from the first cursor: each number is kept once.
        const seq = seqOf(value);
        if (seq > keptFrom && (kept.length === 0 || seq > seqOf(kept[kept.length - 1]))) {
          kept.push(value);
          if (kept.length > KEPT_MESSAGES) keptFrom = seqOf(kept.shift());
        }
        pass({ t: "data", value });
        deliver(value);
      },
      onError() {
        open = false;
        pass({ t: "error" });
        h.onError?.();
      },
      onOpen() {
        open = true;
        pass({ t: "open" });
        h.onOpen?.();
      },
      onStall() {
        pass({ t: "stall" });
        h.onStall?.();
      },
    });
  };

  // Whether another holder has passed this tab anything.
  let heard = false;
  channel.onmessage = (message: MessageEvent<Note>) => {
    if (closed) return;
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
      case "error":
        h.onError?.();
        break;
      case "open":
        h.onOpen?.();
        break;
      case "stall":
        h.onStall?.();
        break;
      case "leader":
        // The stream changes hands: what the gap missed is caught up on
        // once the new holder's source is open.
        h.onError?.();
        join();
        break;
      case "replay":
        if (note.to === me) answered(note.values, note.open, false);
        break;
      case "gap":
        if (note.to === me) answered([], note.open, true);
        break;
    }
  };

  // Whether this tab is one to hold the stream: not while it is frozen (it
  // would pass nothing on), nor, for a stream kept only while seen, while
  // it is hidden, so that the tabs of other sessions get a connection.
  let frozen = false;
  const wanted = () => !closed && !frozen && !(options.onlyWhileSeen && document.hidden);
  let asking: AbortController | null = null;
  let release = () => {};
  const takeTurn = () => {
    const ask = new AbortController();
    asking = ask;
    navigator.locks
      .request(options.name, { signal: ask.signal }, () => {
        if (!wanted() || asking !== ask) return undefined;
        lead();
        return new Promise<void>((done) => {
          release = done;
        });
      })
      .catch((e: unknown) => {
        // Refused rather than given up (a page whose origin may hold no
        // locks): this tab opens the stream for itself.
        const aborted = e instanceof DOMException && e.name === "AbortError";
        if (!aborted && asking === ask && wanted() && !leading) lead();
      });
  };
  const stepDown = () => {
    asking?.abort();
    asking = null;
    const was = leading;
    closeSource();
    closeSource = () => {};
    release();
    leading = false;
    open = false;
    return was;
  };
  const update = () => {
    if (wanted()) {
      if (asking !== null) return;
      // Back after a pause: the holder sends what passed meanwhile.
      join();
      takeTurn();
    } else {
      behind = true;
      if (asking !== null && stepDown()) {
        h.onError?.();
        join();
      }
    }
  };
  const onFreeze = () => {
    frozen = true;
    update();
  };
  const onResume = () => {
    frozen = false;
    update();
  };
  document.addEventListener("freeze", onFreeze);
  document.addEventListener("resume", onResume);
  document.addEventListener("visibilitychange", update);
  join();
  if (wanted()) takeTurn();
  else behind = true;

  return () => {
    if (closed) return;
    closed = true;
    stepDown();
    document.removeEventListener("freeze", onFreeze);
    document.removeEventListener("resume", onResume);
    document.removeEventListener("visibilitychange", update);
    channel.close();
  };
}
