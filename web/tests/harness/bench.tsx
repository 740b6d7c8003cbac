// The sub-agent rows and the dashboard on a page of their own, so a
// benchmark can time one clock tick and one filter change, each rendered
// synchronously into the DOM.
import { useState } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import type { Session } from "../../src/api";
import { Dashboard } from "../../src/Dashboard";
import { SubAgentList } from "../../src/SubAgentsPanel";
import { buildSubAgentTree, flattenTree } from "../../src/subAgents";

const params = new URLSearchParams(location.search);
const root = createRoot(document.getElementById("root")!);

function timed(work: () => void): { dom: number; layout: number } {
  const start = performance.now();
  flushSync(work);
  const dom = performance.now() - start;
  void document.body.offsetHeight;
  return { dom, layout: performance.now() - start };
}

if (params.get("view") === "agents") {
  const count = Number(params.get("n") ?? 50);
  const now = Math.floor(Date.now() / 1000);
  const sessions: Session[] = Array.from({ length: count }, (_, i) => ({
    id: `agent-${String(i).padStart(4, "0")}`,
    parent: i % 5 === 0 ? "root" : `agent-${String(i - (i % 5)).padStart(4, "0")}`,
    title: `подагент ${i}`,
    model: "vendor/model",
    state: "running",
    turns: i,
    started_at: now - 60 * i,
    updated_at: now - i,
  }));
  const rows = flattenTree(buildSubAgentTree(sessions, "root"));
  let setClock: (n: number) => void = () => {};
  function Agents() {
    const [clock, set] = useState(now);
    setClock = set;
    return <SubAgentList rows={rows} active={null} clock={clock} onPick={() => {}} />;
  }
  root.render(<Agents />);
  let clock = now;
  Object.assign(window, {
    rows: () => document.querySelectorAll(".agents__row").length,
    tick: () => timed(() => setClock(++clock)),
  });
} else {
  root.render(<Dashboard onClose={() => {}} onOpenSession={() => {}} onError={() => {}} />);
  // React reads a select's new value from the change event.
  const choose = (label: string, value: string) => {
    const select = [...document.querySelectorAll<HTMLLabelElement>(".dash__select")]
      .find((l) => l.firstChild?.textContent === label)
      ?.querySelector("select");
    if (!select) throw new Error(`no select ${label}`);
    select.value = value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  };
  Object.assign(window, {
    cards: () => document.querySelectorAll(".dash__card").length,
    choose: (label: string, value: string) => timed(() => choose(label, value)),
  });
}
document.title = "ready";
