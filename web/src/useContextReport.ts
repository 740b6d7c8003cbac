// The open session's context use, fetched again whenever the session, its
// message count, the running flag or the step counter changes, and at every
// choice of a session.

import { useEffect, useRef, useState } from "react";
import { api } from "./api";
import { DEFAULT_CONTEXT_LIMIT, contextLimit } from "./gaugeView";

export interface ContextReport {
  breakdown: Record<string, number> | null;
  limit: number;
}

const INITIAL: ContextReport = { breakdown: null, limit: DEFAULT_CONTEXT_LIMIT };

// A report is kept with the session it describes and shown only while that
// session is open: a step back through the history, or a refresh that fails,
// must not show one session's numbers over another.
interface HeldReport extends ContextReport {
  session: string | null;
  choice: number;
}

// `choice` counts the times a session was chosen: each choice forgets the
// last report, even of the same session, and reads it afresh.
export function useContextReport(
  active: string | null,
  messages: number,
  running: boolean,
  steps: number,
  choice: number,
) {
  const [report, setReport] = useState<HeldReport>({ ...INITIAL, session: null, choice });
  const latest = useRef(0);

  useEffect(() => {
    if (active === null) return;
    const ticket = ++latest.current;
    api.context(active).then(
      (reply) => {
        if (ticket !== latest.current) return;
        setReport({
          session: active,
          choice,
          breakdown: reply.breakdown ?? null,
          limit: contextLimit(reply.limit),
        });
      },
      () => {},
    );
  }, [active, messages, running, steps, choice]);

  const shown = report.session !== null && report.session === active && report.choice === choice ? report : INITIAL;
  return { breakdown: shown.breakdown, limit: shown.limit };
}
