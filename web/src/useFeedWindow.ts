// Builds a long feed's older blocks only as they come near the screen, and
// brings a picked search hit's block into view. The stand-in boxes are
// watched against the feed with a wide margin, so a reader scrolling up
// finds the blocks built before they reach them; what is on screen stays
// where it was while boxes above it turn into blocks.

import { type RefObject, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import type { TranscriptBlock } from "./blocks";
import { type Segment, blockOfSeq, chunkOf, estimatedHeight, movedTail, segments } from "./feedWindow";
import { hitRanges, markHit } from "./hitWords";

/** A search hit to show: the history line `seq` of session `sid`, found by `words`. Each pick is a new object. */
export interface FeedJump {
  sid: string;
  seq: number;
  words?: string;
}

// Scrolls the feed so the range stands in its middle; false when the range
// is not drawn (in a closed fold).
function centre(feed: HTMLElement, range: Range): boolean {
  const r = range.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) return false;
  const box = feed.getBoundingClientRect();
  feed.scrollTop += r.top - box.top - (box.height - r.height) / 2;
  return true;
}

/** How far beyond the feed's edges a stand-in box gets built. */
const NEAR_PX = 1500;

interface WindowState {
  sid: string;
  /** The first block of the tail drawn at the end; the blocks before it are built by chunk. */
  tail: number;
  /** The number of blocks the tail was last placed for. */
  count: number;
  built: ReadonlySet<number>;
}

const NONE: ReadonlySet<number> = new Set();

interface Anchor {
  el: Element;
  top: number;
}

// The first drawn block on screen, to keep in place while boxes above it grow.
function anchorOf(feed: HTMLElement): Anchor | null {
  const box = feed.getBoundingClientRect();
  for (const el of feed.querySelectorAll(":scope > [data-block]")) {
    const r = el.getBoundingClientRect();
    if (r.bottom <= box.top) continue;
    return r.top < box.bottom ? { el, top: r.top } : null;
  }
  return null;
}

// Where the browser anchors scrolling itself, this finds nothing left to mend.
function keep(feed: HTMLElement, anchor: Anchor | null) {
  if (anchor === null || !anchor.el.isConnected) return;
  const moved = anchor.el.getBoundingClientRect().top - anchor.top;
  if (Math.abs(moved) >= 1) feed.scrollTop += moved;
}

export interface FeedWindow {
  segments: Segment[];
  /** The height of each stand-in box, by chunk. */
  gapHeight: (chunk: number) => number;
  /** The block of the last search hit picked in this session, or -1. */
  hit: number;
}

export function useFeedWindow(
  sessionId: string,
  blocks: readonly TranscriptBlock[],
  feedRef: RefObject<HTMLElement | null>,
  jump: FeedJump | null,
): FeedWindow {
  const [state, setState] = useState<WindowState | null>(null);
  const wanted = useMemo(
    () => (jump !== null && jump.sid === sessionId ? blockOfSeq(blocks, jump.seq) : -1),
    [jump, sessionId, blocks],
  );
  // Placed in the render itself, so the first drawing of a history is
  // already the short one, and a picked hit's block is drawn at once.
  let view: WindowState = state !== null && state.sid === sessionId ? state : { sid: sessionId, tail: 0, count: 0, built: NONE };
  if (blocks.length !== view.count) view = { ...view, tail: movedTail(view.tail, view.count, blocks.length), count: blocks.length };
  if (wanted >= 0 && wanted < view.tail && !view.built.has(chunkOf(wanted))) {
    view = { ...view, built: new Set([...view.built, chunkOf(wanted)]) };
  }
  if (view !== state) setState(view);
  const { tail, built } = view;

  const heights = useMemo(() => {
    const sums: number[] = [];
    for (let i = 0; i < blocks.length; i++) {
      const c = chunkOf(i);
      sums[c] = (sums[c] ?? 0) + estimatedHeight(blocks[i]);
    }
    return sums;
  }, [blocks]);
  const gapHeight = useCallback((chunk: number) => heights[chunk] ?? 0, [heights]);

  const build = useCallback((chunks: number[]) => {
    setState((s) => (s === null || chunks.every((c) => s.built.has(c)) ? s : { ...s, built: new Set([...s.built, ...chunks]) }));
  }, []);

  // Every change of the boxes watches them afresh: a box that is near
  // already when watched is reported at once, so building goes on until
  // the boxes left are out of reach.
  useLayoutEffect(() => {
    const feed = feedRef.current;
    if (feed === null) return;
    const observer = new IntersectionObserver(
      (entries) => {
        const near = entries.filter((e) => e.isIntersecting).map((e) => Number((e.target as HTMLElement).dataset.chunk));
        if (near.length === 0) return;
        const anchor = anchorOf(feed);
        flushSync(() => build(near));
        keep(feed, anchor);
      },
      { root: feed, rootMargin: `${NEAR_PX}px 0px` },
    );
    for (const gap of feed.querySelectorAll(":scope > .feed__gap")) observer.observe(gap);
    return () => observer.disconnect();
  }, [feedRef, build, sessionId, tail, built]);

  // A picked hit's block, built in the render, is scrolled to once the feed
  // has settled at its bottom (a passive effect runs after the layout
  // effect that follows the bottom): to the words it was found by, marked,
  // else to the block.
  const shown = useRef<FeedJump | null>(null);
  useEffect(() => {
    const feed = feedRef.current;
    if (feed === null || wanted < 0 || jump === null || shown.current === jump) return;
    const el = feed.querySelector(`:scope > [data-block="${wanted}"]`);
    if (el === null) return;
    shown.current = jump;
    const ranges = jump.words === undefined ? [] : hitRanges(el, jump.words);
    markHit(ranges);
    if (ranges.length === 0 || !centre(feed, ranges[0])) el.scrollIntoView({ block: "center" });
  });
  // The marks belong to the pick and the session they were made in.
  useEffect(() => {
    if (jump === null) markHit([]);
  }, [jump]);
  useEffect(() => () => markHit([]), [sessionId]);

  return {
    segments: useMemo(() => segments(blocks.length, tail, built), [blocks.length, tail, built]),
    gapHeight,
    hit: wanted,
  };
}
