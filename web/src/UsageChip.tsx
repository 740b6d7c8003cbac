import { usageFacts } from "./format";
import { type UsageView, usageView } from "./liveItems";

export function UsageChip({ usage }: { usage: UsageView | Record<string, unknown> }) {
  const facts = usageFacts(usageView(usage as Record<string, unknown>));
  return (
    <span className="usage" title={facts.title}>
      <span className="usage__hit">
        <svg className="usage__icon" viewBox="0 0 12 12" width="10" height="10" aria-hidden="true">
          <ellipse cx="6" cy="2.5" rx="4.5" ry="1.8" fill="none" stroke="currentColor" />
          <path d="M1.5 2.5v7c0 1 2 1.8 4.5 1.8s4.5-.8 4.5-1.8v-7M1.5 6c0 1 2 1.8 4.5 1.8s4.5-.8 4.5-1.8" fill="none" stroke="currentColor" />
        </svg>
        {`${facts.hit}%`}
      </span>
      <span className="usage__dim">{`${facts.miss}/${facts.out}`}</span>
      {facts.reason > 0 && <span className="usage__dim">{`r${facts.reason}`}</span>}
      <span className="usage__cost">{`$${facts.cost}`}</span>
    </span>
  );
}
