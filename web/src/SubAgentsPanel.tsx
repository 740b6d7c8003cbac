// The family of sub-agent sessions around the open session, with a clock
// that ticks only while one of them runs.

import { memo, useEffect, useMemo, useState } from "react";
import type { Session } from "./api";
import { formatAgo, formatDuration } from "./format";
import { type SubAgentNode, buildSubAgentTree, countRunning, flattenTree, subAgentStatus, treeRoot } from "./subAgents";
import "./styles/dock.css";

const nowSeconds = () => Math.floor(Date.now() / 1000);

// Taken when the panel is shown, then every second while `running` is above
// 0; restarted (and read afresh) whenever that count changes.
export function useFamilyClock(running: number): number {
  const [clock, setClock] = useState(nowSeconds);
  useEffect(() => {
    if (running <= 0) return;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- a new count reads the clock at once, not a second later
    setClock(nowSeconds());
    const timer = setInterval(() => setClock(nowSeconds()), 1000);
    return () => clearInterval(timer);
  }, [running]);
  return clock;
}

export const SubAgentRow = memo(function SubAgentRow({
  node,
  current,
  clock,
  onPick,
}: {
  node: SubAgentNode;
  current: boolean;
  clock: number;
  onPick: (id: string) => void;
}) {
  const s = node.session;
  const status = subAgentStatus(s, clock);
  const depth = node.depth > 0 ? Math.min(node.depth, 5) : undefined;
  return (
    <button
      type="button"
      className="agents__row"
      aria-current={current ? "true" : undefined}
      data-depth={depth}
      data-id={s.id}
      title={`${s.id} · ${s.model || "—"}`}
      onClick={() => onPick(s.id)}
    >
      <span className="agents__state" data-kind={status.kind} />
      <span className="agents__main">
        <span className="agents__title">{s.title || s.id.slice(0, 8)}</span>
        <span className="agents__line">
          <span className="agents__status" data-kind={status.kind}>
            {status.text}
          </span>
          {status.workedMs !== null && status.workedMs > 0 && (
            <span className="agents__worked" title={status.kind === "run" ? "работает" : "заняло"}>
              {formatDuration(status.workedMs)}
            </span>
          )}
          <span className="agents__ago">{formatAgo(s.updated_at)}</span>
        </span>
      </span>
    </button>
  );
});

export function SubAgentList({
  rows,
  active,
  clock,
  onPick,
}: {
  rows: readonly SubAgentNode[];
  active: string | null;
  clock: number;
  onPick: (id: string) => void;
}) {
  return (
    <div className="agents__list">
      {rows.map((node) => (
        <SubAgentRow key={node.session.id} node={node} current={node.session.id === active} clock={clock} onPick={onPick} />
      ))}
    </div>
  );
}

export interface SubAgentsPanelProps {
  sessions: Session[];
  active: string | null;
  onPick: (id: string) => void;
}

export function SubAgentsPanel({ sessions, active, onPick }: SubAgentsPanelProps) {
  const root = useMemo(() => treeRoot(sessions, active), [sessions, active]);
  const tree = useMemo(() => buildSubAgentTree(sessions, root), [sessions, root]);
  const rows = useMemo(() => flattenTree(tree), [tree]);
  const running = useMemo(() => countRunning(tree), [tree]);
  const clock = useFamilyClock(running);

  if (active === null) return <p className="agents__empty">сессия не выбрана.</p>;
  if (rows.length === 0) {
    return (
      <p className="agents__empty">
        подагентов нет.
        <br />
        когда агент запустит дочернюю сессию, она появится здесь и её можно будет открыть.
      </p>
    );
  }
  const open = sessions.find((s) => s.id === active);
  return (
    <div className="agents">
      <div className="agents__head">
        <span className="agents__heading">{open?.parent ? "рабочая группа" : "подагенты этой сессии"}</span>
        <span className="agents__count">{`${running > 0 ? `${running} работает · ` : ""}${rows.length}`}</span>
      </div>
      <SubAgentList rows={rows} active={active} clock={clock} onPick={onPick} />
    </div>
  );
}
