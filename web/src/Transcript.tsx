// The open session in the feed: its blocks (a long history's older ones
// built only as they come near the screen), the answer being streamed, a
// pending approval and the last error.

import { type ReactNode, type RefObject, memo } from "react";
import type { TranscriptBlock, TranscriptMessage } from "./blocks";
import { type LiveItem, groupLiveItems } from "./liveItems";
import { Markdown } from "./Markdown";
import { MediaBlock } from "./MediaBlock";
import { MessageHeader, ReasoningBlock, StepsFold } from "./StepsFold";
import { ToolCard } from "./ToolCard";
import type { WaitingMessage } from "./runNotes";
import { recallView, streamBlocks } from "./transcriptText";
import { UsageChip } from "./UsageChip";
import type { ApprovalView } from "./liveSession";
import { type FeedJump, useFeedWindow } from "./useFeedWindow";

// Where a block sits in the feed, on its outer element: the feed finds
// blocks on the page by it, and marks the one a search hit opened.
interface Place {
  at: number;
  hit: boolean;
}

const placeAttrs = ({ at, hit }: Place) => ({ "data-block": at, "data-hit": hit || undefined });

function UserMessage({ m, sessionId, place }: { m: TranscriptMessage; sessionId: string; place: Place }) {
  // A message sent from a client, at a run's start or taken in during it, needs no label.
  const source =
    typeof m.source === "string" && m.source !== "" && m.source !== "surface" && m.source !== "surface-steer"
      ? m.source
      : null;
  return (
    <article className="msg msg--user" {...placeAttrs(place)}>
      <MessageHeader who="you" left={source !== null ? <span className="msg__source">{source}</span> : undefined} ts={m.ts} />
      <div className="msg__main">
        <Markdown text={m.content ?? ""} />
        <MediaBlock sessionId={sessionId} parts={m.parts} />
      </div>
    </article>
  );
}

function AssistantMessage({ m, place }: { m: TranscriptMessage; place: Place }) {
  return (
    <article className="msg msg--assistant" {...placeAttrs(place)}>
      <MessageHeader who="brelk" right={m.usage ? <UsageChip usage={m.usage} /> : undefined} ts={m.ts} />
      <Markdown text={m.content ?? ""} />
    </article>
  );
}

// An answer a stop cut off: what had streamed, marked as stopped.
function StoppedMessage({ m, place }: { m: TranscriptMessage; place: Place }) {
  return (
    <article className="msg msg--assistant msg--stopped" {...placeAttrs(place)}>
      <MessageHeader who="brelk" left={<span className="msg__mark">остановлено</span>} />
      {typeof m.reasoning === "string" && m.reasoning.trim() !== "" && <ReasoningBlock text={m.reasoning} />}
      <Markdown text={m.content ?? ""} />
    </article>
  );
}

// A message sent during a run that the run has not taken yet.
function WaitingUserMessage({ text }: { text: string }) {
  return (
    <article className="msg msg--user msg--waiting">
      <MessageHeader who="you" left={<span className="msg__mark">ждёт</span>} />
      <div className="msg__main">
        <Markdown text={text} />
      </div>
    </article>
  );
}

function RecallPeek({ m, place }: { m: TranscriptMessage; place: Place }) {
  const view = recallView(m.content);
  return (
    <details className="recall" {...placeAttrs(place)}>
      <summary>
        <span className="recall__mark">память</span>
        <span className="recall__count">{view.count}</span>
        <span className="recall__peek">{view.peek}</span>
      </summary>
      <div className="recall__body">{view.body}</div>
    </details>
  );
}

function ReviewMark({ m, place }: { m: TranscriptMessage; place: Place }) {
  return (
    <div className="review-mark" title="здесь запускалось саморевью сессии" {...placeAttrs(place)}>
      {typeof m.content === "string" && m.content !== "" ? m.content : "саморевью"}
    </div>
  );
}

export const PendingStream = memo(function PendingStream({ live, sessionId }: { live: LiveItem[]; sessionId: string }) {
  const groups = groupLiveItems(live);
  if (groups.length === 0) return null;
  return (
    <article className="msg msg--assistant msg--pending">
      <MessageHeader who="brelk" left={<span className="msg__live">стрим</span>} />
      {groups.map((g, i) => (
        <div className="step" key={i}>
          {g.usage && <UsageChip usage={g.usage} />}
          {g.reasoning !== "" && <ReasoningBlock text={g.reasoning} />}
          {streamBlocks(g.text).map((block, j) => (
            <Markdown key={j} text={block} />
          ))}
          {g.tools.map((t) => (
            <ToolCard key={t.callId} tool={t} sessionId={sessionId} />
          ))}
        </div>
      ))}
    </article>
  );
});

function ApprovalCard({ approval, decide }: { approval: ApprovalView; decide: (allow: boolean) => void }) {
  return (
    <article className="msg msg--approval">
      <MessageHeader who="approval" left={<span className="msg__source">sudo</span>} />
      <pre className="code">{`${approval.command}\ncwd ${approval.cwd}`}</pre>
      <div className="approval__actions">
        <button type="button" onClick={() => decide(true)}>
          разрешить один раз
        </button>
        <button type="button" className="ghost" onClick={() => decide(false)}>
          отклонить
        </button>
      </div>
    </article>
  );
}

// The page's last error, dismissable, in the words it came with.
export function ErrorCard({ error, dismiss }: { error: string; dismiss: () => void }) {
  return (
    <article className="msg msg--error" role="alert">
      <MessageHeader
        who="error"
        right={
          <button type="button" className="ghost msg__dismiss" aria-label="закрыть" onClick={dismiss}>
            ×
          </button>
        }
      />
      <div className="msg__main">{error}</div>
    </article>
  );
}

function blockView(b: TranscriptBlock, at: number, hit: boolean, sessionId: string): ReactNode {
  const key = `${b.kind[0]}${at}`;
  const place = { at, hit };
  switch (b.kind) {
    case "user":
      return <UserMessage key={key} m={b.m} sessionId={sessionId} place={place} />;
    case "say":
      return <AssistantMessage key={key} m={b.m} place={place} />;
    case "recall":
      return <RecallPeek key={key} m={b.m} place={place} />;
    case "review":
      return <ReviewMark key={key} m={b.m} place={place} />;
    case "stopped":
      return <StoppedMessage key={key} m={b.m} place={place} />;
    case "fold":
      return <StepsFold key={key} parts={b.parts} sessionId={sessionId} at={at} hit={hit} />;
  }
}

export const Transcript = memo(function Transcript({
  sessionId,
  blocks,
  live,
  waiting,
  approval,
  decide,
  error,
  dismiss,
  feedRef,
  jump,
}: {
  sessionId: string;
  blocks: TranscriptBlock[];
  live: LiveItem[];
  waiting: WaitingMessage[];
  approval: ApprovalView | null;
  decide: (allow: boolean) => void;
  error: string | null;
  dismiss: () => void;
  /** The scrolling feed the transcript is drawn in. */
  feedRef: RefObject<HTMLElement | null>;
  /** The search hit to bring into view, when one was picked. */
  jump: FeedJump | null;
}) {
  const shown = useFeedWindow(sessionId, blocks, feedRef, jump);
  // One flat list, so a block keeps its key (and its folds' state) when the
  // box before it is built.
  const drawn: ReactNode[] = [];
  for (const seg of shown.segments) {
    if (seg.kind === "gap") {
      drawn.push(
        <div key={`g${seg.chunk}`} className="feed__gap" data-chunk={seg.chunk} style={{ height: shown.gapHeight(seg.chunk) }} aria-hidden="true" />,
      );
      continue;
    }
    for (let i = seg.from; i < seg.to; i++) drawn.push(blockView(blocks[i], i, i === shown.hit, sessionId));
  }
  return (
    <>
      {drawn}
      <PendingStream live={live} sessionId={sessionId} />
      {waiting.map((w) => (
        <WaitingUserMessage key={w.key} text={w.text} />
      ))}
      {approval !== null && <ApprovalCard approval={approval} decide={decide} />}
      {error !== null && <ErrorCard error={error} dismiss={dismiss} />}
    </>
  );
});

export function EmptySession() {
  return <div className="msg msg--system">сессия пуста — напиши первое сообщение.</div>;
}
