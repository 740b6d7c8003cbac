// The session list, kept current by the core's global stream.

import { useCallback, useEffect, useRef, useState } from "react";
import { type Session, api, openGlobalStream } from "./api";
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

  // The global stream is the page's line to the core: while it is down (the
  // browser keeps trying on its own) the core counts as unreachable.
  const [reachable, setReachable] = useState(true);
  // The stream did not open at all: the browser may have no connection left
  // for this address (other pages hold them), which the page must say.
  const [stalled, setStalled] = useState(false);
  useEffect(
    () =>
      openGlobalStream(
        (record) => {
          const session = announced(record, Date.now());
          received.current += 1;
          streamed.current.set(session.id, { received: received.current, session });
          setSessions((list) => applySessionUpdate(list, session));
          setStalled(false);
        },
        () => setReachable(false),
        () => {
          setReachable(true);
          setStalled(false);
        },
        { onStall: () => setStalled(true) },
      ),
    [],
  );

  const reload = useCallback(async (): Promise<Session[]> => {
    const askedAfter = received.current;
    try {
      const list = keepStreamedSince(await api.sessions(), streamed.current, askedAfter);
      setSessions(list);
      return list;
    } catch (e) {
      report.current(errorMessage(e));
      return [];
    }
  }, [report]);

  // A deleted session: what the stream said of it must not bring it back.
  const forget = useCallback((id: string) => {
    streamed.current.delete(id);
    setSessions((list) => list.filter((s) => s.id !== id));
  }, []);

  return { sessions, setSessions, reload, forget, reachable, stalled };
}
