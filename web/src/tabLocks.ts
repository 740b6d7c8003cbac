// A lock held by one tab of the browser at a time, for the tab that opens a
// shared stream. Web Locks do it best (the browser gives a lock back when its
// tab goes, however it goes), but a page that is no secure context (plain
// http from another machine) has none. There a record in IndexedDB names the
// holder: taking it is one read-write transaction, and the browser runs those
// of all tabs one after another, so two tabs never both take it. A holder
// that goes says so on a BroadcastChannel and marks its ticket as given back;
// one that vanished without a word (a crash) is found out when it does not
// answer the tabs waiting, or at the latest when its lease, renewed while it
// lives, runs out.

export interface LockCalls {
  /** The lock is this tab's now; false gives it straight back. */
  granted(): boolean;
  /** This page may hold no lock at all: the caller goes alone. */
  refused(): void;
  /** Another tab took the lock while this one thought it held it. */
  lost(): void;
}

/** Asks for the lock; the function returned stops asking, or gives it back. */
export type AskLock = (name: string, calls: LockCalls) => () => void;

// A hidden tab's timers may run only once a minute: its lease must outlast that.
export const LEASE_MS = 120_000;

export interface HolderRecord {
  holder: string;
  /** The page clock when the holder took or last renewed it. */
  at: number;
}

// Whether the asker with `ticket` may take the lock whose record is `record`.
export function mayTake(
  record: HolderRecord | undefined,
  ticket: string,
  givenBack: (holder: string) => boolean,
  now: number,
): boolean {
  if (record === undefined || record.holder === ticket) return true;
  return givenBack(record.holder) || Math.abs(now - record.at) > LEASE_MS;
}

function webLock(name: string, calls: LockCalls): () => void {
  const ask = new AbortController();
  let over = false;
  let giveBack = () => {};
  navigator.locks
    .request(name, { signal: ask.signal }, () => {
      if (over || !calls.granted()) return undefined;
      return new Promise<void>((done) => {
        giveBack = done;
      });
    })
    .catch((e: unknown) => {
      // Refused rather than given up: an origin that may hold no locks.
      const aborted = e instanceof DOMException && e.name === "AbortError";
      if (!aborted && !over) calls.refused();
    });
  return () => {
    over = true;
    ask.abort();
    giveBack();
  };
}

const HOLDERS = "holders";
const GIVEN_BACK = "given-back";

let opening: Promise<IDBDatabase> | null = null;
function lockBase(): Promise<IDBDatabase> {
  opening ??= new Promise<IDBDatabase>((done, fail) => {
    const asked = indexedDB.open("brelk-locks", 1);
    asked.onupgradeneeded = () => {
      asked.result.createObjectStore(HOLDERS);
      asked.result.createObjectStore(GIVEN_BACK);
    };
    asked.onsuccess = () => done(asked.result);
    asked.onerror = () => fail(asked.error);
  });
  return opening;
}

// What the tabs tell each other of a lock: a ticket given back (the others
// waiting try at once rather than at their next round), and whether the
// holder named in the record is still there.
type LockNote = { name: string } & ({ gave: string } | { ping: string } | { here: string });
let notes: BroadcastChannel | null = null;
const hearers = new Set<(note: LockNote) => void>();
function lockNotes(): BroadcastChannel {
  if (notes === null) {
    notes = new BroadcastChannel("brelk-locks");
    notes.onmessage = (message: MessageEvent<LockNote>) => {
      for (const hear of hearers) hear(message.data);
    };
  }
  return notes;
}

function newTicket(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// A holder renews its lease this often; a tab waiting looks at the record
// this often, and asks whether its holder is there.
const RENEW_MS = 30_000;
const WAIT_MS = 10_000;
// A holder that does not answer in this time is taken for gone: one that is
// only busy finds out at its next renewal and gives the stream up.
const ANSWER_MS = 5_000;

function storeLock(name: string, calls: LockCalls): () => void {
  const ticket = newTicket();
  // Holders that gave the lock back, or did not answer.
  const gone = new Set<string>();
  const answered = new Set<string>();
  let over = false;
  let holding = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let asking: ReturnType<typeof setTimeout> | undefined;
  // One round at a time; a round asked for meanwhile runs after it.
  let busy = false;
  let again = false;
  const tell = (note: LockNote) => lockNotes().postMessage(note);

  const hear = (note: LockNote) => {
    if (note.name !== name) return;
    if ("ping" in note) {
      if (holding && note.ping === ticket) tell({ name, here: ticket });
    } else if ("here" in note) {
      answered.add(note.here);
    } else if (note.gave !== ticket) {
      gone.add(note.gave);
      if (!holding) round();
    }
  };

  // Given back in a write of its own that reads nothing: it is made even by
  // a page that is being closed, which has no time to wait for a read.
  const giveBack = () => {
    tell({ name, gave: ticket });
    lockBase()
      .then((db) => {
        const tx = db.transaction(GIVEN_BACK, "readwrite");
        tx.objectStore(GIVEN_BACK).put(Date.now(), ticket);
        tx.commit();
      })
      .catch(() => {});
  };

  // Takes the lock when it is free, or renews it while held; says who holds
  // it when that is another.
  const take = (db: IDBDatabase, held: boolean) =>
    new Promise<{ took: boolean; holder?: string }>((done, fail) => {
      const tx = db.transaction([HOLDERS, GIVEN_BACK], "readwrite", { durability: "relaxed" });
      const holders = tx.objectStore(HOLDERS);
      const back = tx.objectStore(GIVEN_BACK);
      let took = false;
      let holder: string | undefined;
      const read = holders.get(name);
      read.onsuccess = () => {
        const record = read.result as HolderRecord | undefined;
        const decide = (givenBack: boolean) => {
          const now = Date.now();
          const free = held ? record?.holder === ticket : mayTake(record, ticket, () => givenBack, now);
          if (!free) {
            holder = record?.holder;
            return;
          }
          took = true;
          holders.put({ holder: ticket, at: now } satisfies HolderRecord, name);
          if (record !== undefined && record.holder !== ticket) back.delete(record.holder);
        };
        if (record === undefined || record.holder === ticket || gone.has(record.holder)) {
          decide(record !== undefined && gone.has(record.holder));
          return;
        }
        const mark = back.get(record.holder);
        mark.onsuccess = () => decide(mark.result !== undefined);
      };
      tx.oncomplete = () => done({ took, holder });
      tx.onerror = () => fail(tx.error);
      tx.onabort = () => fail(tx.error);
    });

  // Asks whether the holder is there; one that says nothing is gone.
  const ask = (holder: string) => {
    if (asking !== undefined) return;
    answered.delete(holder);
    tell({ name, ping: holder });
    asking = setTimeout(() => {
      asking = undefined;
      if (over || answered.has(holder)) return;
      gone.add(holder);
      round();
    }, ANSWER_MS);
  };

  const round = () => {
    if (over) return;
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    clearTimeout(timer);
    const held = holding;
    lockBase()
      .then((db) => take(db, held))
      .then(
        ({ took, holder }) => {
          busy = false;
          if (over) {
            // Taken after the asker stopped wanting it: straight back.
            if (took && !held) giveBack();
            return;
          }
          if (held && !took) {
            holding = false;
            end();
            calls.lost();
            return;
          }
          if (took && !held) {
            holding = true;
            if (!calls.granted()) {
              end();
              return;
            }
          }
          if (!took && holder !== undefined) ask(holder);
          timer = setTimeout(round, holding ? RENEW_MS : WAIT_MS);
          if (again) {
            again = false;
            round();
          }
        },
        () => {
          busy = false;
          if (over) return;
          end();
          calls.refused();
        },
      );
  };

  const end = () => {
    if (over) return;
    over = true;
    clearTimeout(timer);
    clearTimeout(asking);
    hearers.delete(hear);
    if (holding) {
      holding = false;
      giveBack();
    }
  };

  lockNotes();
  hearers.add(hear);
  round();
  return end;
}

function noLock(_name: string, calls: LockCalls): () => void {
  let over = false;
  queueMicrotask(() => {
    if (!over) calls.refused();
  });
  return () => {
    over = true;
  };
}

// The best lock this page has.
export function pageLock(): AskLock {
  if (typeof navigator !== "undefined" && navigator.locks !== undefined) return webLock;
  if (typeof indexedDB !== "undefined" && typeof BroadcastChannel === "function") return storeLock;
  return noLock;
}
