// The open session's context use, fetched again whenever the session, its
// message count, the running flag or the step counter changes.

import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "./api";

export interface ContextReport {
  breakdown: Record<string, number> | null;
  limit: number;
}

const DEFAULT_LIMIT = 1_000_000;
const INITIAL: ContextReport = { breakdown: null, limit: DEFAULT_LIMIT };

export function useContextReport(active: string | null, messages: number, running: boolean, steps: number) {
  const [report, setReport] = useState<ContextReport>(INITIAL);
  const latest = useRef(0);

  useEffect(() => {
    if (active === null) return;
    const ticket = ++latest.current;
    api.context(active).then(
      (reply) => {
        if (ticket !== latest.current) return;
        setReport({ breakdown: reply.breakdown ?? null, limit: reply.limit ? reply.limit : DEFAULT_LIMIT });
      },
      () => {},
    );
  }, [active, messages, running, steps]);

  const reset = useCallback(() => {
    latest.current++;
    setReport(INITIAL);
  }, []);

  return { breakdown: report.breakdown, limit: report.limit, reset };
}
