// How full the open session's context window is: a head with the totals,
// a framed bar of the segments, the legend and the counts.

import { memo } from "react";
import { gaugeView, shortTokens } from "./gaugeView";
import { grouped } from "./format";
import "./styles/dock.css";

export interface ContextGaugeProps {
  breakdown: Record<string, number> | null;
  limit: number;
}

export const ContextGauge = memo(function ContextGauge({ breakdown, limit }: ContextGaugeProps) {
  if (!breakdown) {
    return (
      <section className="context" aria-label="контекст">
        <div className="context__head">
          <strong>окно</strong>
          <span className="context__none">нет данных</span>
        </div>
      </section>
    );
  }
  const view = gaugeView(breakdown, limit);
  return (
    <section className="context" aria-label="контекст">
      <div className="context__head">
        <strong className="context__total">{`${shortTokens(view.total)} / ${shortTokens(view.limit)}`}</strong>
        <span className="context__pct">{`${Math.round(view.pct)}%`}</span>
      </div>
      <div className="context__bar" title={view.barTitle}>
        {view.segments.map((s) => (
          <span key={s.kind} className="context__seg" data-kind={s.kind} style={{ width: `${s.width}%` }} />
        ))}
        <span className="context__seg context__seg--free" data-kind="free" />
      </div>
      <ul className="context__legend">
        {view.segments.map((s) => (
          <li key={s.kind} className="context__entry" data-kind={s.kind} title={`${grouped(Math.round(s.value))} токенов`}>
            <span className="context__mark" data-kind={s.kind} />
            {`${s.label} ${shortTokens(s.value)}`}
          </li>
        ))}
        <li className="context__entry" data-kind="free">
          <span className="context__mark" data-kind="free" />
          {`свободно ${shortTokens(view.free)}`}
        </li>
      </ul>
      <div className="context__foot">{view.foot}</div>
    </section>
  );
});
