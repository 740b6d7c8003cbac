// The open session: its history, its live stream and what a run brings.
// The state and its every change are the reducer's (liveSession.ts); this
// hook asks the core, opens the stream and hands over what comes back, each
// marked with the session it was asked for, so a late reply never shows
// elsewhere.

import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { type StreamEvent, api, openSessionStream } from "./api";
import type { TranscriptMessage } from "./blocks";
import type { LiveItem } from "./liveItems";
import { type LiveAction, type LiveState, emptyLive, liveReducer } from "./liveSession";
import { stuckUnlessDone } from "./sharedStream";
import type { WaitingMessage } from "./runNotes";
import { runFinishedError, seqGate } from "./streamGate";
import { useLatest } from "./useLatest";
import { errorMessage } from "./useSessions";

export type { ApprovalView } from "./liveSession";

const NONE: never[] = [];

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
    flush,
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

// The reducer's state, kept where the hook's own callbacks read it at once
// (a run's end reads how many runs the stream has started) and React renders
// it from.
interface LiveStore {
  get: () => LiveState;
  dispatch: (action: LiveAction) => void;
  subscribe: (watcher: () => void) => () => void;
}

function liveStore(): LiveStore {
  let state = emptyLive();
  const watchers = new Set<() => void>();
  return {
    get: () => state,
    dispatch(action) {
      const next = liveReducer(state, action);
      if (next === state) return;
      state = next;
      for (const watcher of watchers) watcher();
    },
    subscribe(watcher) {
      watchers.add(watcher);
      return () => watchers.delete(watcher);
    },
  };
}

// `announced`: the open session's record as the global stream last told of
// it; while the session's own stream waits for a connection, each new word
// there reads the history again, so the page still catches up with its runs.
export function useLiveSession(
  active: string | null,
  showRecall: boolean,
  onError: (text: string) => void,
  announced: unknown = null,
) {
  const [store] = useState(liveStore);
  const state = useSyncExternalStore(store.subscribe, store.get);
  const { dispatch } = store;
  const report = useLatest(onError);
  // History loads are numbered as they are asked for. Replies may come back
  // in another order (a send's reload and the one after the run's end), and
  // one asked for earlier never replaces what a later one has shown.
  const loads = useRef(0);
  // The open session's stream, once followed: reads the history as a
  // snapshot that stands for every event up to its cursor.
  const snapshot = useRef<{ sid: string; take: () => Promise<void> } | null>(null);

  useEffect(() => {
    dispatch({ type: "switched", sid: active });
    if (active === null) return;
    const sid = active;
    let gone = false;
    let close = () => {};
    // Reads the history again mid-run; ready once the stream is open.
    let resyncNow = () => {};
    const failed = (e: unknown) => {
      if (!gone) report.current(errorMessage(e));
    };

    // A reload after one run's end does not empty what the next has streamed.
    const reloadAfterRun = () => {
      const asked = store.get().runs;
      const load = ++loads.current;
      api.history(sid, showRecall).then((reply) => {
        if (!gone) dispatch({ type: "reloaded", sid, messages: reply.messages as TranscriptMessage[], load, runs: asked });
      }, failed);
    };

    // A failed run says why in the page's error line, once, also when a
    // snapshot's history stands for its end.
    let reportedEnd = 0;
    const reportEnd = (event: StreamEvent) => {
      const seq = Number(event.seq);
      if (seq <= reportedEnd) return;
      reportedEnd = seq;
      const failure = runFinishedError(event);
      if (failure !== null) report.current(failure);
    };

    const handle = (event: StreamEvent) => {
      dispatch({ type: "event", sid, event, at: Date.now() });
      // The run has ended, or has put a message into its transcript before
      // the reply that reads it: the history shows either where it stands.
      if (event.type === "run.finished") {
        reportEnd(event);
        reloadAfterRun();
      } else if (event.type === "message.applied") resyncNow();
    };

    // Follows the session's stream from `cursor`, the first history's.
    const follow = (cursor: number) => {
      const pass = seqGate(cursor);
      const batch = frameBatch(handle);
      // A stream that broke and came back has missed the deltas of the gap
      // (the core keeps none to replay). When the core has a run in flight,
      // the history is read again, its answer so far replaces the live
      // items, and what the stream brings meanwhile waits, to be applied
      // above the new cursor. Without one, the replay of the kept events
      // (its end among them) is all there is to catch up on.
      let broken = false;
      // Queued for a connection: nothing came live meanwhile, so the open
      // stream's history stands for everything up to its cursor.
      let queued = false;
      let held: StreamEvent[] | null = null;
      // Only the latest resync applies its history and lets the held events
      // go; an earlier one's events stay held for it.
      let resyncs = 0;
      // `whole`: the history then stands in for every event up to its
      // cursor even without a run in flight: after a gap (events missed that
      // no replay brings), and after a send, whose history may already hold
      // what the live items show of the run (its answer, a finished step).
      const resync = (whole = false) => {
        const round = ++resyncs;
        held = held ?? [];
        const load = ++loads.current;
        const release = () => {
          if (gone || round !== resyncs) return;
          const waiting = held ?? [];
          held = null;
          for (const event of waiting) {
            if (pass(event)) batch.push(event);
            else if (event.type === "run.finished") reportEnd(event);
          }
        };
        return api.history(sid, showRecall).then(
          (again) => {
            if (gone || round !== resyncs) return;
            if (again.running || whole) {
              // What was taken before the read is in the history.
              batch.flush();
              pass.raise(again.cursor);
              dispatch({ type: "resynced", sid, reply: again, load, whole });
            }
            release();
          },
          (e: unknown) => {
            release();
            throw e;
          },
        );
      };
      resyncNow = () => void resync().catch(() => {});
      snapshot.current = { sid, take: () => resync(true) };
      const closeStream = openSessionStream(
        sid,
        cursor,
        (event) => {
          if (gone) return;
          if (held !== null) held.push(event);
          else if (pass(event)) batch.push(event);
        },
        () => {
          broken = true;
        },
        () => {
          if (gone) return;
          if (queued) {
            queued = false;
            broken = false;
            dispatch({ type: "queued", sid, queued: false });
            void resync(true).catch(() => {});
            return;
          }
          if (!broken) return;
          broken = false;
          void resync().catch(() => {});
        },
        {
          onQueued: () => {
            if (gone) return;
            queued = true;
            dispatch({ type: "queued", sid, queued: true });
          },
          onGap: () => {
            if (!gone) void resync(true).catch(() => {});
          },
          // The tab that held the stream went: the deltas of the change of
          // hands are missed as after a break.
          onHandover: () => {
            broken = true;
          },
        },
      );
      close = () => {
        closeStream();
        batch.cancel();
      };
    };

    // Until the stream is asked for (which then says how it stands), a
    // history that does not come back in time waits behind the browser's
    // connection limit: the page says so.
    const waited = stuckUnlessDone();
    const firstLoad = ++loads.current;
    api.history(sid, showRecall).then((reply) => {
      if (gone) return;
      dispatch({ type: "opened", sid, reply, load: firstLoad });
      // A run already going when the session was opened started before the
      // cursor: its state comes from the session's record. Read after the
      // history, so a run that ends meanwhile is seen by the stream.
      // The stream is opened only once the record was asked for: the core
      // streams a session it knows, and one it has only as a transcript
      // (not listed yet) becomes known by that lookup. Opened before, the
      // stream is refused and the browser never tries it again.
      api.session(sid)
        .then(
          (record) => {
            if (!gone) dispatch({ type: "record", sid, state: record.state, runId: record.run_id });
          },
          () => {},
        )
        .then(() => {
          waited();
          if (!gone && !streamOff()) follow(reply.cursor);
        });
    }, (e: unknown) => {
      waited();
      failed(e);
    });

    return () => {
      gone = true;
      if (snapshot.current?.sid === sid) snapshot.current = null;
      waited();
      close();
    };
  }, [active, showRecall, report, store, dispatch]);

  const mine = state.sid !== null && state.sid === active;
  const loaded = mine && state.loaded;
  const queued = mine && state.queued;

  useEffect(() => {
    if (queued) void snapshot.current?.take().catch(() => {});
  }, [queued, announced]);
  const running = mine && state.run !== null;
  const pending = mine ? state.approval : null;

  // Loads the session's history again, shown only if it is still open and
  // no later load has been shown; a failure is the caller's. With its
  // stream followed, the history is a snapshot, so what it holds of a run is
  // not shown again beside the live items.
  const reload = useCallback(
    async (sid: string) => {
      if (snapshot.current?.sid === sid) return snapshot.current.take();
      const load = ++loads.current;
      const reply = await api.history(sid, showRecall);
      dispatch({ type: "reloaded", sid, messages: reply.messages as TranscriptMessage[], load });
    },
    [showRecall, dispatch],
  );

  // A message sent while the run goes shows at once, as waiting, until the
  // history holds it where the run took it; `drop` takes it back when the
  // send failed.
  const markWaiting = useCallback(
    (sid: string, key: string, body: string) => dispatch({ type: "waiting", sid, key, text: body }),
    [dispatch],
  );
  const dropWaiting = useCallback((sid: string, key: string) => dispatch({ type: "unwaiting", sid, key }), [dispatch]);

  const decide = useCallback(
    (allow: boolean) => {
      if (pending === null || active === null) return;
      const { id } = pending;
      const sid = active;
      api.approve(sid, id, allow).then(
        () => dispatch({ type: "decided", sid, id }),
        (e) => report.current(errorMessage(e)),
      );
    },
    [pending, active, report, dispatch],
  );

  return {
    loaded,
    msgs: loaded ? state.msgs : (NONE as TranscriptMessage[]),
    reload,
    live: loaded ? state.live : (NONE as LiveItem[]),
    waiting: loaded ? state.waiting : (NONE as WaitingMessage[]),
    markWaiting,
    dropWaiting,
    running,
    runId: running ? (state.run?.runId ?? null) : null,
    steps: state.steps,
    approval: pending,
    decide,
    queued,
  };
}
