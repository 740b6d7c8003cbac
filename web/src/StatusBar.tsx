// Under the composer: the model, the open session and whether a turn runs.

import { memo } from "react";
import type { Session } from "./api";
import { sessionStatus, shortModel } from "./layout";

export interface StatusBarProps {
  model: string;
  session: Session | null;
  records: number;
  tools: number;
  running: boolean;
}

export const StatusBar = memo(function StatusBar({ model, session, records, tools, running }: StatusBarProps) {
  return (
    <div className="statusbar">
      <span className="sb--key" title={model}>
        <span className="sb--model-full">{model || "—"}</span>
        <span className="sb--model-short">{shortModel(model) || "—"}</span>
      </span>
      <span className="sb--grow">{sessionStatus(session, records, model)}</span>
      <span className="sb--opt">тулов {tools}</span>
      <span className="sb--opt">{running ? "ход идёт" : "простой"}</span>
    </div>
  );
});
