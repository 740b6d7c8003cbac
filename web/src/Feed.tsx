// The feed column: what the page is loading, the greeting, the open
// session's transcript (or the note that it is empty), the page's last
// error, and the way back down.

import type { ReactNode, RefObject } from "react";
import type { TranscriptBlock } from "./blocks";
import { HelloScreen } from "./HelloScreen";
import type { LiveItem } from "./liveItems";
import type { ApprovalView } from "./liveSession";
import type { WaitingMessage } from "./runNotes";
import { EmptySession, ErrorCard, Transcript } from "./Transcript";
import type { FeedJump } from "./useFeedWindow";

const STREAM_QUEUED =
  "ход не виден вживую: соединения браузера с этим адресом заняты потоками других окон — страница догонит сессию по истории, а вживую покажет, когда одно освободится";
const STREAM_STALLED =
  "события ядра не приходят: браузер не открывает ещё одно соединение с этим адресом (их держат другие вкладки или окна) — закройте лишние и обновите страницу";

export interface FeedProps {
  feedRef: RefObject<HTMLDivElement | null>;
  buttonRef: RefObject<HTMLButtonElement | null>;
  toBottom: () => void;
  hidden: boolean;
  loading: boolean;
  /** A stream or a request the page waits on did not get through in time: the browser may be out of connections. */
  stalled: boolean;
  /** The open session's stream waits for a connection other windows' streams hold. */
  queued: boolean;
  active: string | null;
  /** The greeting's facts. */
  model: string;
  topLevel: number;
  agents: number;
  /** The open session, once its history is in. */
  loaded: boolean;
  blocks: TranscriptBlock[];
  live: LiveItem[];
  waiting: WaitingMessage[];
  approval: ApprovalView | null;
  decide: (allow: boolean) => void;
  error: string | null;
  dismiss: () => void;
  jump: FeedJump | null;
}

export function Feed({
  feedRef,
  buttonRef,
  toBottom,
  hidden,
  loading,
  stalled,
  queued,
  active,
  model,
  topLevel,
  agents,
  loaded,
  blocks,
  live,
  waiting,
  approval,
  decide,
  error,
  dismiss,
  jump,
}: FeedProps) {
  const body: ReactNode =
    active === null ? (
      <>
        {!loading && <HelloScreen model={model} sessions={topLevel} agents={agents} />}
        {error !== null && <ErrorCard error={error} dismiss={dismiss} />}
      </>
    ) : (
      <>
        {!loading && loaded && blocks.length === 0 && live.length === 0 && <EmptySession />}
        <Transcript
          sessionId={active}
          blocks={blocks}
          live={live}
          waiting={waiting}
          approval={approval}
          decide={decide}
          error={error}
          dismiss={dismiss}
          feedRef={feedRef}
          jump={jump}
        />
      </>
    );
  return (
    <div className="feed" ref={feedRef} data-hidden={hidden}>
      {stalled && <div className="msg msg--system msg--stalled">{STREAM_STALLED}</div>}
      {queued && !stalled && <div className="msg msg--system msg--queued">{STREAM_QUEUED}</div>}
      {loading && <div className="msg msg--system">загрузка…</div>}
      {body}
      <button
        type="button"
        ref={buttonRef}
        className="feed__bottom"
        data-show="false"
        aria-label="в конец ленты"
        onClick={toBottom}
      >
        ↓
      </button>
    </div>
  );
}
