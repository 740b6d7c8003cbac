// Rules for the session stream's events that are not about their content.

import type { StreamEvent } from "./api";

// The browser's event source reconnects by itself and the core then replays
// every event after the cursor the stream was opened with. Events numbered
// at or below the last one applied are that replay and are dropped, so it
// never empties the live view or doubles a tool card.
// `raise` moves the mark up to a number that a fresh history load covers.
export function seqGate(after: number): ((event: StreamEvent) => boolean) & { raise: (seq: number) => void } {
  let last = after;
  const pass = (event: StreamEvent) => {
    const seq = typeof event.seq === "number" ? event.seq : Number(event.seq);
    if (!Number.isFinite(seq) || seq <= 0) return true;
    if (seq <= last) return false;
    last = seq;
    return true;
  };
  return Object.assign(pass, {
    raise(seq: number) {
      last = Math.max(last, seq);
    },
  });
}

// The error line's text for a finished run, or null. A stop the user asked
// for ends as "cancelled" with the text "cancelled": nothing to report.
export function runFinishedError(event: StreamEvent): string | null {
  const status = typeof event.status === "string" ? event.status : String(event.status ?? "");
  if (status === "ok") return null;
  if (event.error === undefined || event.error === null) return null;
  const error = String(event.error);
  if (error === "") return null;
  if (status === "cancelled" && error === "cancelled") return null;
  return `${status}: ${error}`;
}
