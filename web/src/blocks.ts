// The open session's history shaped for the feed: every tool call merged
// with its result and its live state, and the sequence of transcript blocks.

import { type LiveItem, type ToolView, liveCalls, resultFields, text } from "./liveItems";
import type { Part } from "./parts";

export interface ToolCallEntry {
  id?: string;
  function?: { name?: string; arguments?: string };
}

export interface TranscriptMessage {
  seq?: number;
  role?: string;
  content?: string | null;
  reasoning?: string;
  tool_calls?: ToolCallEntry[];
  tool_call_id?: string;
  name?: string;
  exit?: number;
  ms?: number;
  parts?: Part[];
  ts?: number;
  via?: string;
  from?: string;
  source?: string;
  usage?: Record<string, unknown>;
  /** An answer a stop cut off: what had streamed of it, where its run ended. */
  stopped?: boolean;
  [key: string]: unknown;
}

export type FoldPart = { kind: "msg"; m: TranscriptMessage; tools: ToolView[] } | { kind: "tool"; t: ToolView };

export type TranscriptBlock =
  | { kind: "user" | "say" | "recall" | "review" | "stopped"; m: TranscriptMessage }
  | { kind: "fold"; parts: FoldPart[] };

export function mergeTools(msgs: TranscriptMessage[], live: LiveItem[], open: boolean): ToolView[] {
  if (!open) return [];
  const tools: ToolView[] = [];
  const byId = new Map<string, number>();
  for (const m of msgs) {
    if (m.role === "assistant" && Array.isArray(m.tool_calls)) {
      for (const call of m.tool_calls) {
        const callId = text(call?.id);
        byId.set(callId, tools.length);
        tools.push({
          callId,
          name: text(call?.function?.name),
          args: text(call?.function?.arguments),
          state: "running",
          preview: "",
        });
      }
    } else if (m.role === "tool" && m.tool_call_id !== undefined && m.tool_call_id !== null) {
      const callId = text(m.tool_call_id);
      const at = byId.get(callId);
      if (at !== undefined) {
        const old = tools[at];
        tools[at] = { ...old, ...resultFields(m), name: m.name ? text(m.name) : old.name };
      } else {
        byId.set(callId, tools.length);
        tools.push({ callId, name: text(m.name) || "tool", args: "", state: "running", preview: "", ...resultFields(m) });
      }
    }
  }
  for (const item of live) {
    if (item.kind === "ended") {
      const at = byId.get(item.tool.callId);
      if (at === undefined) continue;
      const old = tools[at];
      const { state, exit, preview, ms } = item.tool;
      tools[at] = { ...old, state, exit, preview, ms, parts: item.tool.parts ?? old.parts };
      continue;
    }
    if (item.kind !== "tool") continue;
    const at = byId.get(item.tool.callId);
    if (at !== undefined) {
      tools[at] = item.tool;
    } else {
      byId.set(item.tool.callId, tools.length);
      tools.push(item.tool);
    }
  }
  return tools;
}

function isBlank(value: unknown): boolean {
  return typeof value !== "string" || value.trim() === "";
}

// The calls of `live` (the run in flight) are drawn by the pending answer as
// they run, never folded away in the steps.
export function buildBlocks(msgs: TranscriptMessage[], tools: ToolView[], live: readonly LiveItem[] = []): TranscriptBlock[] {
  const running = liveCalls(live);
  const toolById = new Map(tools.filter((t) => !running.has(t.callId)).map((t) => [t.callId, t]));
  const toolsOf = (m: TranscriptMessage): ToolView[] =>
    (Array.isArray(m.tool_calls) ? m.tool_calls : [])
      .map((call) => toolById.get(text(call?.id)))
      .filter((t): t is ToolView => t !== undefined);

  const blocks: TranscriptBlock[] = [];
  let fold: FoldPart[] = [];
  const close = () => {
    if (fold.length > 0) blocks.push({ kind: "fold", parts: fold });
    fold = [];
  };
  for (const m of msgs) {
    if (m.role === "assistant" && m.stopped === true) {
      // Its reasoning is drawn with it: nothing of it is a finished step.
      close();
      blocks.push({ kind: "stopped", m });
      continue;
    }
    switch (m.role) {
      case "recall":
      case "review":
        close();
        blocks.push({ kind: m.role, m });
        break;
      case "user":
        if (m.via === "report" || m.via === "ask") {
          fold.push({ kind: "msg", m, tools: [] });
        } else {
          close();
          blocks.push({ kind: "user", m });
        }
        break;
      case "assistant": {
        if (!isBlank(m.reasoning)) {
          const step: TranscriptMessage = { ...m };
          delete step.content;
          delete step.tool_calls;
          if (!isBlank(m.content)) delete step.usage;
          fold.push({ kind: "msg", m: step, tools: [] });
        }
        if (!isBlank(m.content)) {
          close();
          blocks.push({ kind: "say", m });
        }
        for (const t of toolsOf(m)) fold.push({ kind: "tool", t });
        break;
      }
      default:
        break;
    }
  }
  close();
  return blocks;
}
