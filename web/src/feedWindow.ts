// Which of a long feed's blocks are built. A session opens at its end, so
// only its last blocks are drawn at first; the older ones stand in as one
// empty box per chunk, about as tall as the chunk would be, until they come
// near the screen. A chunk once built stays built.

import type { TranscriptBlock } from "./blocks";

/** Blocks per stand-in box: the unit in which older blocks are built. */
export const CHUNK = 16;
/** Blocks drawn at the end of the feed when a session opens. */
export const TAIL = 48;

// Rough sizes for a stand-in box, close enough that the scroll bar tells
// the feed's length; the real blocks replace it before they are on screen.
const LINE_PX = 20;
const LINE_CHARS = 80;
const MESSAGE_PX = 64;
const ROW_PX = 44;

/** The first block of the opening tail: on a chunk's edge, TAIL or more from the end. */
export function tailStart(count: number): number {
  return Math.floor(Math.max(0, count - TAIL) / CHUNK) * CHUNK;
}

/**
 * Where the tail begins once the feed's `count` blocks become `next`. A
 * history that arrives at once (a session opened) starts at its end; one
 * that grows by a few blocks (a run ended) keeps what was drawn; a shorter
 * one still shows its end.
 */
export function movedTail(tail: number, count: number, next: number): number {
  const end = tailStart(next);
  return next > count + TAIL ? Math.max(tail, end) : Math.min(tail, end);
}

export function chunkOf(index: number): number {
  return Math.floor(index / CHUNK);
}

export type Segment = { kind: "blocks"; from: number; to: number } | { kind: "gap"; chunk: number; from: number; to: number };

/** The feed in order: runs of built blocks and one gap per chunk not built yet. */
export function segments(count: number, tail: number, built: ReadonlySet<number>): Segment[] {
  const out: Segment[] = [];
  const start = Math.min(tail, count);
  for (let from = 0; from < start; from += CHUNK) {
    const to = Math.min(from + CHUNK, start);
    const chunk = chunkOf(from);
    const last = out[out.length - 1];
    if (!built.has(chunk)) out.push({ kind: "gap", chunk, from, to });
    else if (last?.kind === "blocks") last.to = to;
    else out.push({ kind: "blocks", from, to });
  }
  if (start < count) {
    const last = out[out.length - 1];
    if (last?.kind === "blocks") last.to = count;
    else out.push({ kind: "blocks", from: start, to: count });
  }
  return out;
}

function textLines(text: unknown): number {
  if (typeof text !== "string" || text === "") return 1;
  let lines = 0;
  for (const line of text.split("\n")) lines += Math.max(1, Math.ceil(line.length / LINE_CHARS));
  return lines;
}

/** About how tall a block is when drawn with its folds closed, gap included. */
export function estimatedHeight(block: TranscriptBlock): number {
  switch (block.kind) {
    case "user":
    case "say":
    case "stopped":
      return MESSAGE_PX + LINE_PX * textLines(block.m.content);
    case "recall":
    case "review":
    case "fold":
      return ROW_PX;
  }
}

/** The first history line a block shows, when it shows one. */
function firstSeq(block: TranscriptBlock): number | undefined {
  if (block.kind !== "fold") return typeof block.m.seq === "number" ? block.m.seq : undefined;
  let first: number | undefined;
  for (const part of block.parts) {
    if (part.kind === "msg" && typeof part.m.seq === "number" && (first === undefined || part.m.seq < first)) first = part.m.seq;
  }
  return first;
}

/**
 * The block that holds the history line `seq`: the last one that begins at
 * or before it (a tool's result has no block of its own and lands in the one
 * that called it). -1 when no block begins that early.
 */
export function blockOfSeq(blocks: readonly TranscriptBlock[], seq: number): number {
  let found = -1;
  for (let i = 0; i < blocks.length; i++) {
    const first = firstSeq(blocks[i]);
    if (first === undefined) continue;
    if (first > seq) break;
    found = i;
  }
  return found;
}
