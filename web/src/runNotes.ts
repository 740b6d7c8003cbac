// What the feed keeps of a run beyond its transcript: the messages sent while
// the run goes and not yet taken in, and the error the last run ended with,
// read back from the events the history reply keeps.

import type { StreamEvent } from "./api";
import type { TranscriptMessage } from "./blocks";
import { runFinishedError } from "./streamGate";

/** A message sent during a run, shown until the history holds it. */
export interface WaitingMessage {
  key: string;
  text: string;
  /** How many user messages with this text the history held when it was sent. */
  before: number;
}

function userCount(msgs: TranscriptMessage[], text: string): number {
  return msgs.filter((m) => m.role === "user" && m.content === text).length;
}

export function waitingFor(msgs: TranscriptMessage[], key: string, text: string): WaitingMessage {
  return { key, text, before: userCount(msgs, text) };
}

// A waiting message goes once the history holds one more user message with
// its text than when it was sent: the run has taken it, and the history
// shows it where.
export function stillWaiting(waiting: WaitingMessage[], msgs: TranscriptMessage[]): WaitingMessage[] {
  if (waiting.length === 0) return waiting;
  const taken = new Map<string, number>();
  const left = waiting.filter((w) => {
    const seen = taken.get(w.text) ?? 0;
    if (userCount(msgs, w.text) - w.before > seen) {
      taken.set(w.text, seen + 1);
      return false;
    }
    return true;
  });
  return left.length === waiting.length ? waiting : left;
}

/** The error the session's last run ended with, when no run started after it. */
export function lastRunError(events: StreamEvent[] | undefined): string | null {
  if (!Array.isArray(events)) return null;
  for (let i = events.length - 1; i >= 0; i--) {
    const type = events[i]?.type;
    if (type === "run.started") return null;
    if (type === "run.finished") return runFinishedError(events[i]);
  }
  return null;
}
