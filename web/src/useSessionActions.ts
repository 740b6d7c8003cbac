// What the page does to sessions besides showing them: the files picked for
// the next message, starting a new session, deleting one (confirmed in its
// row first) and stopping the open session's run.

import { useCallback, useState } from "react";
import { api } from "./api";
import type { PendingAttachment } from "./composerSizing";
import { newCommandId } from "./request";
import { useLatest } from "./useLatest";
import { errorMessage } from "./useSessions";

export interface SessionActionInputs {
  active: string | null;
  runId: string | null;
  choose: (id: string | null) => void;
  /** Takes a deleted session off the list. */
  forget: (id: string) => void;
  setError: (text: string | null) => void;
}

export function useSessionActions({ active, runId, choose, forget, setError }: SessionActionInputs) {
  const [pending, setPending] = useState<PendingAttachment[]>([]);
  const [removing, setRemoving] = useState<string | null>(null);
  const activeRef = useLatest(active);

  const attach = useCallback((files: File[]) => {
    setPending((list) => [...list, ...files.map((file) => ({ file, id: newCommandId() }))]);
  }, []);
  const detach = useCallback((id: string) => setPending((list) => list.filter((p) => p.id !== id)), []);

  const newSession = useCallback(() => {
    choose(null);
    setPending([]);
  }, [choose]);

  const remove = useCallback(
    (id: string) => {
      api.remove(id).then(
        () => {
          forget(id);
          setRemoving((r) => (r === id ? null : r));
          if (activeRef.current === id) choose(null);
        },
        (e) => {
          setRemoving((r) => (r === id ? null : r));
          setError(errorMessage(e));
        },
      );
    },
    [forget, choose, activeRef, setError],
  );

  const stop = useCallback(() => {
    if (active === null || runId === null) return;
    api.stop(active, runId).catch((e) => setError(`Error: ${errorMessage(e)}`));
  }, [active, runId, setError]);

  return { pending, setPending, attach, detach, newSession, removing, setRemoving, remove, stop };
}
