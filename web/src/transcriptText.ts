// Texts the transcript derives from its blocks: the steps fold's label and
// the memory-recall note's peek.

import type { FoldPart } from "./blocks";
import type { ToolView } from "./liveItems";
import { stepsWord } from "./format";

export interface FoldSummary {
  tools: ToolView[];
  label: string;
  totalMs: number;
}

const isVia = (via: unknown) => via === "report" || via === "ask";

export function foldSummary(parts: FoldPart[]): FoldSummary {
  const tools = parts.flatMap((p) => (p.kind === "tool" ? [p.t] : p.tools));
  const msgs = parts.filter((p) => p.kind === "msg");
  const reports = msgs.filter((p) => isVia(p.m.via)).length;
  const totalMs = tools.reduce((sum, t) => sum + (t.ms ?? 0), 0);
  let label: string;
  if (tools.length > 0) {
    label = `${tools.length} ${stepsWord(tools.length)}${msgs.length > 0 ? ` · ${msgs.length} рассужд.` : ""}`;
  } else if (msgs.length > 0 && reports === msgs.length) {
    label = `${msgs.length} отчёт`;
  } else {
    label = "рассуждение";
  }
  return { tools, label, totalMs };
}

export interface RecallView {
  body: string;
  count: string;
  peek: string;
}

const RECALL_HEADING = "Справка из долгой памяти";

export function recallView(content: string | null | undefined): RecallView {
  let body = content ?? "";
  const lineEnd = body.indexOf("\n");
  const first = lineEnd < 0 ? body : body.slice(0, lineEnd);
  if (first.startsWith(RECALL_HEADING)) body = lineEnd < 0 ? "" : body.slice(lineEnd + 1);
  body = body.trim();
  const lines = body.split("\n");
  const items = lines.filter((line) => line.trim().startsWith("-")).length;
  const peek = Array.from(lines[0].replace(/^[\s-]+/, "")).slice(0, 80).join("");
  return { body, count: items > 0 ? `${items} запис.` : "справка", peek };
}

// A streamed text cut into its finished blocks and the one still growing,
// at blank lines outside fenced code and display math. Each finished block
// keeps its rendering while the last one grows.
export function streamBlocks(source: string): string[] {
  const blocks: string[] = [];
  let fence: string | null = null;
  let start = 0;
  let at = 0;
  let displayMath = false;
  while (at <= source.length) {
    const end = source.indexOf("\n", at);
    const lineEnd = end < 0 ? source.length : end;
    const line = source.slice(at, lineEnd);
    const trimmed = line.trimStart();
    if (fence !== null) {
      if (trimmed.startsWith(fence)) fence = null;
    } else if (trimmed.startsWith("```") || trimmed.startsWith("~~~")) {
      fence = trimmed.slice(0, 3);
    } else {
      if ((line.match(/\$\$/g) ?? []).length % 2 === 1) displayMath = !displayMath;
      if (line.trim() === "" && !displayMath) {
        if (at > start) blocks.push(source.slice(start, at));
        start = lineEnd + 1;
      }
    }
    if (end < 0) break;
    at = end + 1;
  }
  if (start < source.length) blocks.push(source.slice(start));
  return blocks;
}
