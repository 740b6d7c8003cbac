// The page's first requests: the session list and the model, together. The
// page says "загрузка…" until both have ended; a failed model leaves the
// name empty. Replies that come after the page went away are dropped.

import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "./api";

export function usePageStart(loadSessions: () => Promise<unknown>) {
  const [loading, setLoading] = useState(true);
  const [model, setModel] = useState("");
  // Asks are numbered: only the latest reply names the model.
  const asks = useRef(0);

  useEffect(() => {
    let gone = false;
    const named = api.model().then(
      (reply) => (typeof reply.model === "string" ? reply.model : ""),
      () => "",
    );
    const ask = ++asks.current;
    Promise.all([loadSessions(), named]).then(([, name]) => {
      if (gone) return;
      if (ask === asks.current) setModel(name);
      setLoading(false);
    });
    return () => {
      gone = true;
    };
  }, [loadSessions]);

  // After a provider or model change the core names the model it now uses;
  // a failure keeps the name shown.
  const refreshModel = useCallback(() => {
    const ask = ++asks.current;
    api.model().then(
      (reply) => {
        if (ask === asks.current && typeof reply.model === "string") setModel(reply.model);
      },
      () => {},
    );
  }, []);

  return { loading, model, refreshModel };
}
