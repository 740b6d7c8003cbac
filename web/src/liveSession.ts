// The open session's state as one reducer: a stream event or a reply in,
// the next state out. Everything the feed shows of the session and its run
// changes here and nowhere else; the hook around it only asks the core and
// hands over what comes back.

import type { HistoryReply, StreamEvent } from "./api";
import type { TranscriptMessage } from "./blocks";
import type { EventType } from "./eventTypes";
import { type LiveItem, foldEvent, runningItems, text } from "./liveItems";
import { type WaitingMessage, stillWaiting, waitingFor } from "./runNotes";

export interface ApprovalView {
  id: string;
  command: string;
  cwd: string;
}

export interface LiveState {
  /** The session the state belongs to; readers get nothing of it for another one. */
  sid: string | null;
  /** Whether a history load has been shown for it. */
  loaded: boolean;
  msgs: TranscriptMessage[];
  live: LiveItem[];
  /** Messages sent during a run that the history does not hold yet. */
  waiting: WaitingMessage[];
  /** The number of the history load that `msgs` came from. */
  load: number;
  /** How many runs the stream has started: a reload asked before the last start keeps its live items. */
  runs: number;
  /** Whether the stream has told of a run's start or end, which then outranks the session's record. */
  runSeen: boolean;
  /** The run going, with its id when known; null when none. */
  run: { runId: string | null } | null;
  approval: ApprovalView | null;
  /** Usage reports so far: the context report is read again on each. */
  steps: number;
  /** The stream waits for a connection other windows' streams hold: the page does not follow live. */
  queued: boolean;
}

export type LiveAction =
  /** Another session (or none) is open now. */
  | { type: "switched"; sid: string | null }
  /** The first history of the open session. */
  | { type: "opened"; sid: string; reply: HistoryReply; load: number }
  /** A later history load; `runs` is the run count when it was asked for, given for a reload after a run. */
  | { type: "reloaded"; sid: string; messages: TranscriptMessage[]; load: number; runs?: number }
  /**
   * A history read while the stream holds its events (after a break, a message taken, a send): its run's
   * answer so far replaces the live items. When it stands for every event up to its cursor (`whole`: after a
   * gap, or a send), a history without a run also ends the one shown.
   */
  | { type: "resynced"; sid: string; reply: HistoryReply; load: number; whole?: boolean }
  /** The session's record, read after the first history: its state tells of a run started before the cursor. */
  | { type: "record"; sid: string; state: unknown; runId: unknown }
  /** One stream event; `at` is the page clock when it is applied. */
  | { type: "event"; sid: string; event: StreamEvent; at: number }
  /** The stream waits for a connection (true), or is open again (false). */
  | { type: "queued"; sid: string; queued: boolean }
  | { type: "waiting"; sid: string; key: string; text: string }
  | { type: "unwaiting"; sid: string; key: string }
  /** The approval was decided here. */
  | { type: "decided"; sid: string; id: string };

export function emptyLive(sid: string | null = null): LiveState {
  return {
    sid,
    loaded: false,
    msgs: [],
    live: [],
    waiting: [],
    load: 0,
    runs: 0,
    runSeen: false,
    run: null,
    approval: null,
    steps: 0,
    queued: false,
  };
}

// A run id as the wire gives it; none for a missing or empty one.
function runIdOf(value: unknown): string | null {
  return value === undefined || value === null ? null : text(value) || null;
}

// A run is going in a session of this state.
export function activeRun(state: unknown): boolean {
  return state === "running" || state === "stopping";
}

const asMessages = (reply: HistoryReply) => reply.messages as TranscriptMessage[];

function withHistory(s: LiveState, msgs: TranscriptMessage[], load: number): LiveState {
  return {
    ...s,
    loaded: true,
    msgs,
    waiting: stillWaiting(s.waiting, msgs),
    load,
  };
}

function onEvent(s: LiveState, event: StreamEvent, at: number): LiveState {
  const fold = () => ({ ...s, live: foldEvent(s.live, event, () => at) });
  switch (event.type as EventType) {
    case "run.started":
      return { ...s, runs: s.runs + 1, runSeen: true, run: { runId: runIdOf(event.run_id) }, live: [] };
    case "usage":
      return { ...fold(), steps: s.steps + 1 };
    case "assistant.delta":
    case "tool.started":
    case "tool.completed":
      return fold();
    case "approval.requested":
      return {
        ...s,
        approval: { id: text(event.approval_id), command: text(event.command), cwd: text(event.cwd) },
      };
    case "approval.resolved":
      return s.approval?.id === text(event.approval_id) ? { ...s, approval: null } : s;
    case "run.finished":
      return { ...s, runSeen: true, run: null };
    case "message.cancelled": {
      const dropped = text(event.text);
      const at = s.waiting.findIndex((w) => w.text === dropped);
      return at < 0 ? s : { ...s, waiting: s.waiting.filter((_, i) => i !== at) };
    }
    default:
      return s;
  }
}

export function liveReducer(s: LiveState, action: LiveAction): LiveState {
  if (action.type === "switched") return s.sid === action.sid ? s : emptyLive(action.sid);
  // Whatever comes for a session no longer open changes nothing.
  if (action.sid !== s.sid) return s;
  switch (action.type) {
    case "opened":
      // A run in flight goes on from what it had streamed, then from the cursor.
      return {
        ...withHistory({ ...s, waiting: [] }, asMessages(action.reply), action.load),
        live: runningItems(action.reply.running, asMessages(action.reply)),
        approval: null,
        runs: 0,
        runSeen: false,
      };
    case "reloaded": {
      // After a run's end, its streamed items go even when a later load was
      // shown already (that one holds the end too); those of a run started
      // since stay.
      const live = action.runs === undefined || action.runs !== s.runs ? s.live : [];
      if (s.load > action.load) return live === s.live ? s : { ...s, live };
      return { ...withHistory(s, action.messages, action.load), live };
    }
    case "resynced": {
      const running = action.reply.running;
      if (!running && !action.whole) return s;
      // The messages go by load order, but the run's part does not: the
      // stream's events up to this reply's cursor are dropped, so its answer
      // so far is all the live items have of them, even when a later load's
      // messages are shown already (a send's reload answered first).
      const shown = s.load > action.load ? s : withHistory(s, asMessages(action.reply), action.load);
      if (!running) return { ...shown, live: [], run: null };
      return { ...shown, live: runningItems(running, shown.msgs), run: { runId: runIdOf(running.run_id) } };
    }
    case "record":
      // The stream's own word on the run is newer than the record.
      if (s.runSeen || !activeRun(action.state)) return s;
      return { ...s, run: { runId: runIdOf(action.runId) } };
    case "event":
      return onEvent(s, action.event, action.at);
    case "waiting":
      return { ...s, waiting: [...s.waiting, waitingFor(s.msgs, action.key, action.text)] };
    case "unwaiting":
      return { ...s, waiting: s.waiting.filter((w) => w.key !== action.key) };
    case "decided":
      return s.approval?.id === action.id ? { ...s, approval: null } : s;
    case "queued":
      return s.queued === action.queued ? s : { ...s, queued: action.queued };
  }
}
