// The dock's content, drawn twice by the application: in the dock column,
// and in the sheet that narrow windows pull out (which alone gets onClose).

import type { Session } from "./api";
import type { ToolView } from "./liveItems";
import type { DockTab } from "./urlState";

export interface DockSlotProps {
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
  onClose?: () => void;
}

export function DockSlot({ onClose }: DockSlotProps) {
  if (!onClose) return null;
  return (
    <button type="button" className="ghost dock__close" aria-label="закрыть" onClick={onClose}>
      ×
    </button>
  );
}
