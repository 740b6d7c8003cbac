// The session list, kept current by the core's global stream.

import { useCallback, useEffect, useState } from "react";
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

export function useSessions(onError: (text: string) => void) {
  const [sessions, setSessions] = useState<Session[]>([]);
  const report = useLatest(onError);

  // The global stream is the page's line to the core: while it is down (the
  // browser keeps trying on its own) the core counts as unreachable.
  const [reachable, setReachable] = useState(true);
  useEffect(
    () =>
      openGlobalStream(
        (session) => setSessions((list) => applySessionUpdate(list, session)),
        () => setReachable(false),
        () => setReachable(true),
      ),
    [],
  );

  const reload = useCallback(async (): Promise<Session[]> => {
    try {
      const list = await api.sessions();
      setSessions(list);
      return list;
    } catch (e) {
      report.current(errorMessage(e));
      return [];
    }
  }, [report]);

  return { sessions, setSessions, reload, reachable };
}
