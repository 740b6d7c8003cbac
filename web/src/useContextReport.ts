// The open session's context use, fetched again whenever the session, its
// message count, the running flag or the step counter changes. A report is
// kept with the session it describes and handed out only while that session
// is open, so another session never shows it, however it was reached.

import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "./api";

export interface ContextReport {
  breakdown: Record<string, number> | null;
  limit: number;
}

const DEFAULT_LIMIT = 1_000_000;
const INITIAL: ContextReport = { breakdown: null, limit: DEFAULT_LIMIT };

interface Kept {
  sid: string | null;
  report: ContextReport;
}

const NOTHING: Kept = { sid: null, report: INITIAL };

export function useContextReport(active: string | null, messages: number, running: boolean, steps: number) {
  const [kept, setKept] = useState<Kept>(NOTHING);
  const latest = useRef(0);

  useEffect(() => {
    if (active === null) return;
    const ticket = ++latest.current;
    const sid = active;
    api.context(sid).then(
      (reply) => {
        if (ticket !== latest.current) return;
        setKept({ sid, report: { breakdown: reply.breakdown ?? null, limit: reply.limit ? reply.limit : DEFAULT_LIMIT } });
      },
      () => {},
    );
  }, [active, messages, running, steps]);

  const reset = useCallback(() => {
    latest.current++;
    setKept(NOTHING);
  }, []);

  const report = kept.sid !== null && kept.sid === active ? kept.report : INITIAL;
  return { breakdown: report.breakdown, limit: report.limit, reset };
}
