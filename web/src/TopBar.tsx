// Above the feed: the drawer buttons for narrow windows, the way back from a
// sub-agent, the title, the run chip and the stop button.

import { memo } from "react";
import type { Session } from "./api";
import { backTitle, isSubAgent } from "./layout";
import { CORE_UNREACHABLE } from "./request";

export interface TopBarProps {
  session: Session | null;
  parentTitle: string | null;
  running: boolean;
  /** False while the core does not answer. */
  reachable: boolean;
  canStop: boolean;
  onStop: () => void;
  openRail: () => void;
  openDock: () => void;
  onBack: () => void;
}

export const TopBar = memo(function TopBar({
  session,
  parentTitle,
  running,
  reachable,
  canStop,
  onStop,
  openRail,
  openDock,
  onBack,
}: TopBarProps) {
  const sub = isSubAgent(session);
  return (
    <header className="topbar" data-idle={session === null}>
      <button type="button" className="ghost burger" aria-label="sessions" onClick={openRail}>
        ≡
      </button>
      {sub && (
        <button type="button" className="ghost topbar__back" title={backTitle(parentTitle)} onClick={onBack}>
          ← назад
        </button>
      )}
      <div className="topbar__title">
        {sub && <span className="topbar__badge">подагент</span>}
        {session?.title ?? ""}
      </div>
      <div className="topbar__meta">
        <button type="button" className="ghost dock-toggle" aria-label="док" onClick={openDock}>
          док
        </button>
        <span className="chip" data-running={running} data-offline={!reachable}>
          <span className="chip__dot" />
          {!reachable ? CORE_UNREACHABLE : running ? "работает" : "idle"}
        </span>
        {reachable && running && canStop && (
          <button type="button" className="chip topbar__stop" onClick={onStop}>
            stop
          </button>
        )}
      </div>
    </header>
  );
});
