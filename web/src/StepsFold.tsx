// The steps that lead to an answer, folded: reasoning, tool calls and the
// reports and questions of sub-agents.

import { memo, type ReactNode, useState } from "react";
import type { FoldPart, TranscriptMessage } from "./blocks";
import { formatClock, formatMs } from "./format";
import type { ToolView } from "./liveItems";
import { Markdown } from "./Markdown";
import { ToolCard } from "./ToolCard";
import { foldSummary } from "./transcriptText";
import { UsageChip } from "./UsageChip";

export function MessageHeader({ who, left, right, ts }: { who: string; left?: ReactNode; right?: ReactNode; ts?: number }) {
  return (
    <header className="msg__head">
      <span className="who">{who}</span>
      {left}
      {right}
      {ts !== undefined && ts !== null && <time>{formatClock(ts)}</time>}
    </header>
  );
}

export function ReasoningBlock({ text }: { text: string }) {
  return (
    <details className="reasoning">
      <summary>reasoning</summary>
      <div className="reasoning__body">{text}</div>
    </details>
  );
}

// A step's reasoning inside the steps fold: the fold is its disclosure, so it
// is drawn open, never folded a second time.
function StepReasoning({ text }: { text: string }) {
  return (
    <div className="reasoning">
      <div className="reasoning__body">{text}</div>
    </div>
  );
}

const nonEmpty = (s: unknown): s is string => typeof s === "string" && s !== "";

export function StepMessage({ m, tools, sessionId }: { m: TranscriptMessage; tools: ToolView[]; sessionId: string }) {
  if (!nonEmpty(m.content) && !nonEmpty(m.reasoning) && tools.length === 0) return null;
  if (m.via === "report" || m.via === "ask") {
    const from = typeof m.from === "string" && m.from !== "" ? Array.from(m.from).slice(0, 8).join("") : "подагент";
    return (
      <div className="step step--via">
        <MessageHeader
          who={m.via === "report" ? "отчёт" : "вопрос"}
          left={<span className="via__from">{from}</span>}
          ts={m.ts}
        />
        <div className="via__body">
          <Markdown text={m.content ?? ""} images={false} />
        </div>
      </div>
    );
  }
  return (
    <div className="step">
      <MessageHeader
        who="brelk"
        left={tools.length > 0 ? <span className="step__tools">{`${tools.length} тул.`}</span> : undefined}
        right={m.usage ? <UsageChip usage={m.usage} /> : undefined}
        ts={m.ts}
      />
      {nonEmpty(m.reasoning) && <StepReasoning text={m.reasoning} />}
      {nonEmpty(m.content) && <Markdown text={m.content} />}
      {tools.map((t) => (
        <ToolCard key={t.callId} tool={t} sessionId={sessionId} />
      ))}
    </div>
  );
}

export const StepsFold = memo(function StepsFold({
  parts,
  sessionId,
  at,
  hit = false,
}: {
  parts: FoldPart[];
  sessionId: string;
  /** The block's place in the feed, for finding it on the page. */
  at?: number;
  hit?: boolean;
}) {
  // A search hit inside the steps opens them, so what matched is on screen.
  const [open, setOpen] = useState(hit);
  const [openedForHit, setOpenedForHit] = useState(hit);
  if (hit !== openedForHit) {
    setOpenedForHit(hit);
    if (hit) setOpen(true);
  }
  const { label, totalMs } = foldSummary(parts);
  return (
    <section className="steps" data-open={open} data-block={at} data-hit={hit || undefined}>
      <button type="button" className="steps__head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="steps__caret">{open ? "▾" : "▸"}</span>
        <span className="steps__label">{label}</span>
        {totalMs > 0 && <span className="steps__ms">{formatMs(totalMs)}</span>}
      </button>
      {open && (
        <div className="steps__body">
          {parts.map((p, i) =>
            p.kind === "tool" ? (
              <ToolCard key={`t${i}`} tool={p.t} sessionId={sessionId} />
            ) : (
              <StepMessage key={`m${i}`} m={p.m} tools={p.tools} sessionId={sessionId} />
            ),
          )}
        </div>
      )}
    </section>
  );
});
