// The open session: its history, its live stream and what a run brings.
// Everything is kept with the id of the session it belongs to and handed out
// only while that session is open, so a late reply never shows elsewhere.

import { useCallback, useEffect, useRef, useState } from "react";
import { type StreamEvent, api, openSessionStream } from "./api";
import type { TranscriptMessage } from "./blocks";
import type { EventType } from "./eventTypes";
import { type LiveItem, foldEvent, runningItems, text } from "./liveItems";
import { type WaitingMessage, lastRunError, stillWaiting, waitingFor } from "./runNotes";
import { runFinishedError, seqGate } from "./streamGate";
import { useLatest } from "./useLatest";
import { errorMessage } from "./useSessions";

export interface ApprovalView {
  id: string;
  command: string;
  cwd: string;
}

interface SessionState {
  sid: string | null;
  msgs: TranscriptMessage[];
  live: LiveItem[];
  /** Messages sent during a run that the history does not hold yet. */
  waiting: WaitingMessage[];
  /** The number of the history load that `msgs` came from. */
  load: number;
}

interface ApprovalState {
  sid: string | null;
  value: ApprovalView | null;
}

const EMPTY: SessionState = { sid: null, msgs: [], live: [], waiting: [], load: 0 };

// A history load's messages, and the waiting messages they now hold.
function withHistory(s: SessionState, msgs: TranscriptMessage[], load: number): SessionState {
  return { ...s, msgs, waiting: stillWaiting(s.waiting, msgs), load };
}
const NO_APPROVAL: ApprovalState = { sid: null, value: null };
const NONE: never[] = [];

interface RunState {
  sid: string | null;
  runId: string | null;
}

const NO_RUN: RunState = { sid: null, runId: null };

// Events are applied once per frame, in order: a fast stream then costs one
// render a frame, not one per delta. The timer covers a page whose frames
// are paused (a hidden tab).
function frameBatch(apply: (event: StreamEvent) => void) {
  let queue: StreamEvent[] = [];
  let frame = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const flush = () => {
    if (frame) cancelAnimationFrame(frame);
    clearTimeout(timer);
    frame = 0;
    timer = undefined;
    const events = queue;
    queue = [];
    for (const event of events) apply(event);
  };
  return {
    push(event: StreamEvent) {
      queue.push(event);
      if (timer !== undefined) return;
      frame = requestAnimationFrame(flush);
      timer = setTimeout(flush, 100);
    },
    cancel() {
      if (frame) cancelAnimationFrame(frame);
      clearTimeout(timer);
      queue = [];
    },
  };
}

function streamOff(): boolean {
  return new URLSearchParams(globalThis.location?.search ?? "").has("nostream");
}

function activeRun(state: unknown): boolean {
  return state === "running" || state === "stopping";
}

// A run id as the wire gives it; none for a missing or empty one.
function runIdOf(value: unknown): string | null {
  return value === undefined || value === null ? null : text(value) || null;
}

export function useLiveSession(active: string | null, showRecall: boolean, onError: (text: string) => void) {
  const [state, setState] = useState<SessionState>(EMPTY);
  const [approval, setApproval] = useState<ApprovalState>(NO_APPROVAL);
  // Kept with its session like the rest, so the first render after a switch
  // already shows the new session as not running.
  const [run, setRun] = useState<RunState>(NO_RUN);
  const [steps, setSteps] = useState(0);
  const report = useLatest(onError);
  const shownFor = useRef<string | null>(null);
  // History loads are numbered as they are asked for. Replies may come back
  // in another order (a send's reload and the one after the run's end), and
  // one asked for earlier never replaces what a later one has shown.
  const loads = useRef(0);

  useEffect(() => {
    if (shownFor.current !== active) {
      shownFor.current = active;
      setRun(NO_RUN);
    }
    if (active === null) return;
    const sid = active;
    let gone = false;
    let close = () => {};
    // Bumped by every run.started, so a reload after one run's end does not
    // empty what the next run has already streamed.
    let runs = 0;
    let runSeen = false;
    // Reads the history again mid-run; ready once the stream is open.
    let resyncNow = () => {};

    const reloadAfterRun = () => {
      const started = runs;
      const load = ++loads.current;
      api.history(sid, showRecall).then(
        (reply) => {
          if (gone) return;
          setState((s) => {
            if (s.sid !== sid) return s;
            // The run is over either way: a later load shown already holds
            // its end, so what it streamed goes from the live view too. What
            // a stop cut off stays on view until then: the history holds it
            // where the run ended.
            const live = runs === started ? [] : s.live;
            if (s.load > load) return { ...s, live };
            return { ...withHistory(s, reply.messages, load), live };
          });
        },
        (e) => {
          if (!gone) report.current(errorMessage(e));
        },
      );
    };

    const handle = (event: StreamEvent) => {
      const fold = () => setState((s) => (s.sid === sid ? { ...s, live: foldEvent(s.live, event) } : s));
      switch (event.type as EventType) {
        case "run.started":
          runs++;
          runSeen = true;
          setRun({ sid, runId: runIdOf(event.run_id) });
          setState((s) => (s.sid === sid ? { ...s, live: [] } : s));
          break;
        case "usage":
          setSteps((n) => n + 1);
          fold();
          break;
        case "assistant.delta":
        case "tool.started":
        case "tool.completed":
          fold();
          break;
        case "approval.requested":
          setApproval({
            sid,
            value: { id: text(event.approval_id), command: text(event.command), cwd: text(event.cwd) },
          });
          break;
        case "approval.resolved":
          setApproval((a) => (a.sid === sid && a.value?.id === text(event.approval_id) ? NO_APPROVAL : a));
          break;
        case "run.finished": {
          runSeen = true;
          setRun(NO_RUN);
          const error = runFinishedError(event);
          if (error !== null) report.current(error);
          reloadAfterRun();
          break;
        }
        case "message.applied":
          // The run has put a message into its transcript before the reply
          // that reads it: the history shows it there, and the live view goes
          // on from the answer after it.
          resyncNow();
          break;
        case "message.cancelled": {
          const dropped = text(event.text);
          setState((s) => {
            if (s.sid !== sid) return s;
            const at = s.waiting.findIndex((w) => w.text === dropped);
            return at < 0 ? s : { ...s, waiting: s.waiting.filter((_, i) => i !== at) };
          });
          break;
        }
        default:
          break;
      }
    };

    const firstLoad = ++loads.current;
    api.history(sid, showRecall).then(
      (reply) => {
        if (gone) return;
        // A run in flight goes on from what it had streamed, then from the cursor.
        setState({
          sid,
          msgs: reply.messages,
          live: runningItems(reply.running),
          waiting: [],
          load: firstLoad,
        });
        setApproval(NO_APPROVAL);
        // The last run's failure stays to be read until the next run.
        const failed = lastRunError(reply.events);
        if (failed !== null) report.current(failed);
        // A run already going when the session was opened started before
        // the cursor: its state comes from the session's record. Read after
        // the history, so a run that ends meanwhile is seen by the stream.
        api.session(sid).then(
          (record) => {
            if (gone || runSeen || !activeRun(record.state)) return;
            setRun({ sid, runId: runIdOf(record.run_id) });
          },
          () => {},
        );
        if (streamOff()) return;
        const pass = seqGate(reply.cursor);
        const batch = frameBatch(handle);
        // A stream that broke and came back has missed the deltas of the
        // gap (the core keeps none to replay). When the core has a run in
        // flight, the history is read again, its answer so far replaces the
        // live items, and what the stream brings meanwhile waits, to be
        // applied above the new cursor. Without one, the replay of the kept
        // events (its end among them) is all there is to catch up on.
        let broken = false;
        let held: StreamEvent[] | null = null;
        // Only the latest resync applies its history and lets the held
        // events go; an earlier one's events stay held for it.
        let resyncs = 0;
        const resync = () => {
          const round = ++resyncs;
          held = held ?? [];
          const load = ++loads.current;
          const release = () => {
            if (gone || round !== resyncs) return;
            const waiting = held ?? [];
            held = null;
            for (const event of waiting) if (pass(event)) batch.push(event);
          };
          api.history(sid, showRecall).then(
            (again) => {
              if (gone || round !== resyncs) return;
              const running = again.running;
              if (running) {
                pass.raise(again.cursor);
                setState((s) =>
                  s.sid !== sid || s.load > load
                    ? s
                    : { ...withHistory(s, again.messages, load), live: runningItems(running) },
                );
                setRun({ sid, runId: runIdOf(running.run_id) });
              }
              release();
            },
            release,
          );
        };
        resyncNow = resync;
        const closeStream = openSessionStream(
          sid,
          reply.cursor,
          (event) => {
            if (gone) return;
            if (held !== null) held.push(event);
            else if (pass(event)) batch.push(event);
          },
          () => {
            broken = true;
          },
          () => {
            if (!broken || gone) return;
            broken = false;
            resync();
          },
        );
        close = () => {
          closeStream();
          batch.cancel();
        };
      },
      (e) => {
        if (!gone) report.current(errorMessage(e));
      },
    );
    return () => {
      gone = true;
      close();
    };
  }, [active, showRecall, report]);

  const mine = state.sid !== null && state.sid === active;
  const running = run.sid !== null && run.sid === active;
  const pending = approval.sid !== null && approval.sid === active ? approval.value : null;

  // Loads the session's history again, shown only if it is still open and
  // no later load has been shown; a failure is the caller's.
  const reload = useCallback(
    async (sid: string) => {
      const load = ++loads.current;
      const reply = await api.history(sid, showRecall);
      setState((s) => (s.sid !== sid || s.load > load ? s : withHistory(s, reply.messages, load)));
    },
    [showRecall],
  );

  // A message sent while the run goes shows at once, as waiting, until the
  // history holds it where the run took it; `drop` takes it back when the
  // send failed.
  const markWaiting = useCallback((sid: string, key: string, body: string) => {
    setState((s) => (s.sid !== sid ? s : { ...s, waiting: [...s.waiting, waitingFor(s.msgs, key, body)] }));
  }, []);
  const dropWaiting = useCallback((sid: string, key: string) => {
    setState((s) => (s.sid !== sid ? s : { ...s, waiting: s.waiting.filter((w) => w.key !== key) }));
  }, []);

  const decide = useCallback(
    (allow: boolean) => {
      if (pending === null || active === null) return;
      const { id } = pending;
      const sid = active;
      api.approve(sid, id, allow).then(
        () => setApproval((a) => (a.sid === sid && a.value?.id === id ? NO_APPROVAL : a)),
        (e) => report.current(errorMessage(e)),
      );
    },
    [pending, active, report],
  );

  return {
    loaded: mine,
    msgs: mine ? state.msgs : (NONE as TranscriptMessage[]),
    reload,
    live: mine ? state.live : (NONE as LiveItem[]),
    waiting: mine ? state.waiting : (NONE as WaitingMessage[]),
    markWaiting,
    dropWaiting,
    running,
    runId: running ? run.runId : null,
    steps,
    approval: pending,
    decide,
  };
}
