// A page that holds the open-session hook and nothing else: the test picks
// the active session and reads back what the hook hands out.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { useLiveSession } from "../../src/useLiveSession";

function Probe() {
  const [active, setActive] = useState<string | null>(null);
  const [errors, setErrors] = useState<string[]>([]);
  const live = useLiveSession(active, false, (text) => setErrors((list) => [...list, text]));
  Object.assign(window, { setActive });
  const shown = {
    active,
    msgs: live.msgs.map((m) => m.content),
    live: live.live.length,
    running: live.running,
    approval: live.approval?.id ?? null,
    errors,
  };
  return <pre id="state">{JSON.stringify(shown)}</pre>;
}

createRoot(document.getElementById("root")!).render(<Probe />);
document.title = "ready";
