// The session list, kept current by the core's global stream.

import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { type Session, api, openGlobalStream } from "./api";
import { pageStuck, stuckUnlessDone, watchStuck } from "./sharedStream";
import { useLatest } from "./useLatest";

export function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// A session the stream reports is put at the front when it is new, else laid
// over the listed one; the order is never changed otherwise.
export function applySessionUpdate(list: Session[], update: Session): Session[] {
  const at = list.findIndex((s) => s.id === update.id);
  if (at < 0) return [update, ...list];
  const next = list.slice();
  next[at] = { ...list[at], ...update };
  return next;
}

// The stream's records carry no time of their own; each tells of a change
// just made, so without one the session counts as updated when it came.
export function announced(session: Session, nowMs: number): Session {
  return typeof session.updated_at === "number" ? session : { ...session, updated_at: Math.floor(nowMs / 1000) };
}

// What the global stream last said of each session, numbered in the order the
// page received it.
export type StreamedSessions = Map<string, { received: number; session: Session }>;

// A listed reply may have been read before an update the stream delivered
// while the reply was on its way (the two come over different connections):
// each session the stream reported after the list was asked for keeps the
// stream's word, laid over the listed record. Any later change comes by the
// stream too, so the page still ends where the core is.
export function keepStreamedSince(listed: Session[], streamed: StreamedSessions, askedAfter: number): Session[] {
  let list = listed;
  for (const { received, session } of streamed.values()) {
    if (received > askedAfter) list = applySessionUpdate(list, session);
  }
  return list;
}

export function useSessions(onError: (text: string) => void) {
  const [sessions, setSessions] = useState<Session[]>([]);
  const report = useLatest(onError);
  const streamed = useRef<StreamedSessions>(new Map());
  const received = useRef(0);
  // Sessions deleted here: a list read before the deletion must not bring them back.
  const removed = useRef(new Set<string>());

  const reload = useCallback(async (): Promise<Session[]> => {
    const askedAfter = received.current;
    // A list that does not come back in time waits behind the browser's
    // connection limit, which the page must say.
    const answered = stuckUnlessDone();
    try {
      const listed = (await api.sessions()).filter((s) => !removed.current.has(s.id));
      const list = keepStreamedSince(listed, streamed.current, askedAfter);
      setSessions(list);
      return list;
    } catch (e) {
      report.current(errorMessage(e));
      return [];
    } finally {
      answered();
    }
  }, [report]);

  // The global stream is the page's line to the core: while it is down (the
  // browser keeps trying on its own) the core counts as unreachable. Passing
  // from one tab to another is no such break.
  const [reachable, setReachable] = useState(true);
  // Whatever the page waits for did not come: the browser may have no
  // connection left for this address (other pages hold them).
  const stalled = useSyncExternalStore(watchStuck, pageStuck);
  useEffect(
    () =>
      openGlobalStream(
        (record) => {
          if (removed.current.has(record.id)) return;
          const session = announced(record, Date.now());
          received.current += 1;
          streamed.current.set(session.id, { received: received.current, session });
          setSessions((list) => applySessionUpdate(list, session));
        },
        () => setReachable(false),
        // The stream tells only of changes from its opening on: what came
        // before (a reconnect's gap, a change of hands between tabs, or the
        // time before the first opening) only the list has.
        () => {
          setReachable(true);
          void reload();
        },
      ),
    [reload],
  );

  // A deleted session: what the stream said of it must not bring it back.
  const forget = useCallback((id: string) => {
    removed.current.add(id);
    streamed.current.delete(id);
    setSessions((list) => list.filter((s) => s.id !== id));
  }, []);

  return { sessions, setSessions, reload, forget, reachable, stalled };
}
