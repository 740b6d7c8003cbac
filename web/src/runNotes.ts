// The messages sent while a run goes and not yet taken in: the feed shows
// them until the history holds them.

import type { TranscriptMessage } from "./blocks";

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
