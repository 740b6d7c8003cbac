// The application's send action: makes a "web" session when none is open,
// uploads the pending files one after another, sends the message with their
// ids, then reloads the open session's history and the session list. Any
// failure goes to the error line and keeps the text and the files; a session
// made on the way stays open. One send at a time: another one asked for while
// the first is under way sends nothing.

import { type Dispatch, type SetStateAction, useCallback, useEffect, useRef, useState } from "react";
import { type Session, api } from "./api";
import { newCommandId } from "./request";
import type { PendingAttachment } from "./composerSizing";
import { useLatest } from "./useLatest";
import { errorMessage } from "./useSessions";

export interface SendInputs {
  active: string | null;
  pending: PendingAttachment[];
  setPending: Dispatch<SetStateAction<PendingAttachment[]>>;
  /** Opens a session the way a pick in the rail does. */
  choose: (id: string) => void;
  setSessions: Dispatch<SetStateAction<Session[]>>;
  reloadSessions: () => Promise<unknown>;
  /** Loads a session's history again into the feed, if it is still open. */
  reloadHistory: (sid: string) => Promise<void>;
  /** Whether a run of the open session is going: a message sent now waits for it. */
  running: boolean;
  markWaiting: (sid: string, key: string, text: string) => void;
  dropWaiting: (sid: string, key: string) => void;
  setError: (text: string | null) => void;
}

export function useSendMessage(inputs: SendInputs) {
  const latest = useLatest(inputs);
  const { active } = inputs;
  const [sending, setSending] = useState(false);
  const sendingRef = useRef(false);

  // The composer's text goes with a change of session, except when the
  // change is the session a send has just made for that very text.
  const [composerKey, setComposerKey] = useState(0);
  const madeBySend = useRef<string | null>(null);
  useEffect(() => {
    if (active === null || active !== madeBySend.current) setComposerKey((k) => k + 1);
    madeBySend.current = null;
  }, [active]);

  const send = useCallback(
    async (text: string): Promise<boolean> => {
      const { pending: files, setPending, choose, setSessions, reloadSessions, setError } = latest.current;
      if (sendingRef.current || (text.trim() === "" && files.length === 0)) return false;
      sendingRef.current = true;
      setSending(true);
      setError(null);
      let waiting: { sid: string; key: string } | null = null;
      try {
        let sid = latest.current.active;
        if (sid !== null && latest.current.running) {
          waiting = { sid, key: newCommandId() };
          latest.current.markWaiting(sid, waiting.key, text);
        }
        if (sid === null) {
          const made = await api.create("web");
          sid = made.id;
          madeBySend.current = sid;
          choose(sid);
          setSessions((list) => [made, ...list.filter((s) => s.id !== made.id)]);
        }
        const ids: string[] = [];
        for (const p of files) ids.push((await api.upload(sid, p.file)).attachment_id);
        await api.send(sid, text, ids);
        // Files attached meanwhile wait for the next message.
        setPending((list) => list.filter((p) => !files.includes(p)));
        await latest.current.reloadHistory(sid);
        await reloadSessions();
        return true;
      } catch (e) {
        if (waiting !== null) latest.current.dropWaiting(waiting.sid, waiting.key);
        setError(errorMessage(e));
        return false;
      } finally {
        sendingRef.current = false;
        setSending(false);
      }
    },
    [latest],
  );

  return { send, sending, composerKey };
}
