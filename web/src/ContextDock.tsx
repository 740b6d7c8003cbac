// The dock: the context gauge of the open session, then its tabs (one row
// each in TAB_ROWS): the sub-agent family ("окна") and every tool call as a
// small window ("тулы").

import { type ReactNode, memo, useState } from "react";
import type { Session } from "./api";
import { ContextGauge } from "./ContextGauge";
import { formatMs } from "./format";
import type { ToolView } from "./liveItems";
import { MediaBlock } from "./MediaBlock";
import { SubAgentsPanel } from "./SubAgentsPanel";
import { ToolBody } from "./ToolCard";
import { MEDIA_TOOLS, TOOL_MARKS, hasMedia, toolLabel, toolPaths } from "./toolView";
import { DOCK_TABS, type DockTab } from "./urlState";
import "./styles/dock.css";

const STATE_WORDS: Record<string, string> = { running: "идёт", ok: "ok", error: "ошибка", stopped: "остановлен" };

// Opens by itself once the call has media; a click is the user's choice from
// then on and survives updates of the call.
export const ToolWindow = memo(function ToolWindow({ t, session }: { t: ToolView; session: string }) {
  const [choice, setChoice] = useState<boolean | null>(null);
  const open = choice ?? hasMedia(t);
  const paths = toolPaths(t);
  return (
    <div className="win" data-state={t.state} data-open={open}>
      <button type="button" className="win__bar" aria-expanded={open} onClick={() => setChoice(!open)}>
        <span className="win__mark">{TOOL_MARKS[t.state] ?? "●"}</span>
        <span className="win__name">{t.name}</span>
        <span className="win__label">{toolLabel(t)}</span>
        <span className="win__state" data-state={t.state}>
          {t.ms !== undefined ? formatMs(t.ms) : (STATE_WORDS[t.state] ?? t.state)}
        </span>
      </button>
      {open && (
        <div className="win__body">
          <ToolBody tool={t} quiet={MEDIA_TOOLS.has(t.name) && paths.length > 0} paths={paths} />
          <MediaBlock sessionId={session} parts={t.parts} />
        </div>
      )}
    </div>
  );
});

// A call keeps its window (and its open flag) by its id; a repeated or empty
// id falls back to its place in the list.
function windowKeys(tools: readonly ToolView[]): string[] {
  const seen = new Set<string>();
  return tools.map((t, i) => {
    const key = t.callId !== "" && !seen.has(t.callId) ? t.callId : `#${i}:${t.callId}`;
    seen.add(key);
    return key;
  });
}

export interface DockTabsProps {
  tab: DockTab;
  setTab: (tab: DockTab) => void;
  tools: ToolView[];
  session: string;
  children?: ReactNode;
  onClose?: () => void;
}

// What a tab draws its label and its body from.
type TabInputs = Pick<DockTabsProps, "tools" | "session" | "children">;

function toolsLabel({ tools }: TabInputs) {
  const running = tools.filter((t) => t.state === "running").length;
  return (
    <>
      {"тулы "}
      <b className="dock__count">{tools.length}</b>
      {running > 0 && (
        <>
          {" "}
          <b className="dock__running">{running}</b>
        </>
      )}
    </>
  );
}

function toolsBody({ tools, session }: TabInputs) {
  if (tools.length === 0) return <p className="dock__empty">в этой сессии тулы ещё не звались.</p>;
  const keys = windowKeys(tools);
  return tools.map((t, i) => <ToolWindow key={keys[i]} t={t} session={session} />);
}

// One row per tab: its label on the tab bar and its body below it.
const TAB_ROWS: Record<DockTab, { label: (inputs: TabInputs) => ReactNode; body: (inputs: TabInputs) => ReactNode }> =
  {
    windows: { label: () => "окна", body: ({ children }) => children },
    tools: { label: toolsLabel, body: toolsBody },
  };

export function DockTabs({ tab, setTab, onClose, ...inputs }: DockTabsProps) {
  return (
    <div className="dock__panel">
      <div className="dock__tabs" role="tablist">
        {DOCK_TABS.map((name) => (
          <button key={name} type="button" role="tab" aria-selected={tab === name} onClick={() => setTab(name)}>
            {TAB_ROWS[name].label(inputs)}
          </button>
        ))}
        {onClose && (
          <button type="button" className="ghost dock__close" aria-label="закрыть док" onClick={onClose}>
            ×
          </button>
        )}
      </div>
      <div className="dock__body" role="tabpanel">
        {TAB_ROWS[tab].body(inputs)}
      </div>
    </div>
  );
}

export interface ContextDockProps {
  /** The open session's id, or null. */
  session: string | null;
  sessions: Session[];
  breakdown: Record<string, number> | null;
  limit: number;
  tab: DockTab;
  setTab: (tab: DockTab) => void;
  /** The open session's merged tool calls. */
  tools: ToolView[];
  /** Opens a session as a new history entry (sub-agents). */
  onPick: (id: string) => void;
  /** Given by the narrow-window sheet only. */
  onClose?: () => void;
}

export function ContextDock({
  session,
  sessions,
  breakdown,
  limit,
  tab,
  setTab,
  tools,
  onPick,
  onClose,
}: ContextDockProps) {
  return (
    <>
      {session !== null && <ContextGauge breakdown={breakdown} limit={limit} />}
      <DockTabs tab={tab} setTab={setTab} tools={tools} session={session ?? ""} onClose={onClose}>
        <SubAgentsPanel sessions={sessions} active={session} onPick={onPick} />
      </DockTabs>
    </>
  );
}
