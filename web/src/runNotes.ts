// What the feed keeps of a run beyond its transcript: the answer a stop cut
// off (the core records no reply for a model call it abandons), the
// messages sent while the run goes and not yet taken in, and the error the
// last run ended with, read back from the events the history reply keeps.

import type { StreamEvent } from "./api";
import type { TranscriptMessage } from "./blocks";
import type { LiveItem } from "./liveItems";
import { runFinishedError } from "./streamGate";

/** The part of a stopped answer that no transcript record holds. */
export interface StoppedAnswer {
  /** The `seq` of the history message it follows: -1 for the start, null for the end. */
  after: number | null;
  reasoning: string;
  text: string;
}

/** A message sent during a run, shown until the history holds it. */
export interface WaitingMessage {
  key: string;
  text: string;
  /** How many user messages with this text the history held when it was sent. */
  before: number;
}

// Every step up to the last usage report is in the transcript; what streamed
// after it is the reply the stop cut off.
export function unrecordedAnswer(live: LiveItem[]): { reasoning: string; text: string } | null {
  let reasoning = "";
  let text = "";
  for (const item of live) {
    if (item.kind === "usage") {
      reasoning = "";
      text = "";
    } else if (item.kind === "reasoning") {
      reasoning += item.text;
    } else if (item.kind === "text") {
      text += item.text;
    }
  }
  return reasoning.trim() === "" && text.trim() === "" ? null : { reasoning, text };
}

export function lastSeq(msgs: TranscriptMessage[]): number {
  for (let i = msgs.length - 1; i >= 0; i--) {
    const seq = Number(msgs[i].seq);
    if (Number.isFinite(seq)) return seq;
  }
  return -1;
}

/**
 * The history with the stopped answers put in after the message each
 * follows, as messages of the role "stopped"; one whose message is gone
 * from the history comes at the end.
 */
export function withStopped(msgs: TranscriptMessage[], stopped: StoppedAnswer[]): TranscriptMessage[] {
  if (stopped.length === 0) return msgs;
  const asMessage = (s: StoppedAnswer): TranscriptMessage => ({ role: "stopped", content: s.text, reasoning: s.reasoning });
  const placed = new Set<StoppedAnswer>();
  const out: TranscriptMessage[] = [];
  for (const s of stopped) {
    if (s.after === -1) {
      out.push(asMessage(s));
      placed.add(s);
    }
  }
  for (const m of msgs) {
    out.push(m);
    for (const s of stopped) {
      if (!placed.has(s) && s.after !== null && s.after === Number(m.seq)) {
        out.push(asMessage(s));
        placed.add(s);
      }
    }
  }
  for (const s of stopped) if (!placed.has(s)) out.push(asMessage(s));
  return out;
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
