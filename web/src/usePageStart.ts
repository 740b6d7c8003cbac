// The page's first requests: the session list and the model, together. The
// page says "загрузка…" until both have ended; a failed model leaves the
// name empty. The model is read once: the page names the one it read until
// it is loaded again. Replies that come after the page went away are dropped.

import { useEffect, useState } from "react";
import { api } from "./api";

export function usePageStart(loadSessions: () => Promise<unknown>) {
  const [loading, setLoading] = useState(true);
  const [model, setModel] = useState("");

  useEffect(() => {
    let gone = false;
    const named = api.model().then(
      (reply) => (typeof reply.model === "string" ? reply.model : ""),
      () => "",
    );
    Promise.all([loadSessions(), named]).then(([, name]) => {
      if (gone) return;
      setModel(name);
      setLoading(false);
    });
    return () => {
      gone = true;
    };
  }, [loadSessions]);

  return { loading, model };
}
