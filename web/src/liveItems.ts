// What one run of the open session has produced so far, in arrival order,
// and its steps as the pending view draws them. Items are replaced, never
// edited in place, so views can compare them by identity.

import type { RunningAnswer, StreamEvent } from "./api";
import type { TranscriptMessage } from "./blocks";
import type { EventType } from "./eventTypes";
import type { Part } from "./parts";

export interface UsageView {
  in_tok: number;
  cached_tok: number;
  out_tok: number;
  reason_tok: number;
  cost_micro: number;
}

export type ToolState = "running" | "ok" | "error" | "stopped";

// How a tool ended, by its exit and output: a stop ends a running tool with
// exit -1 and the output "cancelled", which is not the tool's own error.
export function endedToolState(exit: number, output: string): ToolState {
  if (exit === 0) return "ok";
  return exit === -1 && output === "cancelled" ? "stopped" : "error";
}

export interface ToolView {
  callId: string;
  name: string;
  args: string;
  state: ToolState;
  preview: string;
  started?: number;
  exit?: number;
  parts?: Part[];
  ms?: number;
  ts?: number;
}

export type LiveItem =
  | { kind: "text" | "reasoning"; seq: number; text: string }
  | { kind: "tool"; seq: number; tool: ToolView }
  /** How a call ended whose start came before these items: the history shows the call, this its end. */
  | { kind: "ended"; seq: number; tool: ToolView }
  | { kind: "usage"; seq: number; usage: UsageView };

export interface LiveGroup {
  reasoning: string;
  text: string;
  tools: ToolView[];
  usage?: UsageView;
}

export function text(value: unknown): string {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : String(value);
}

export function num(value: unknown): number {
  const n = typeof value === "number" ? value : Number(value);
  return Number.isFinite(n) ? n : 0;
}

export function usageView(source: Record<string, unknown> | null | undefined): UsageView {
  const s = source ?? {};
  return {
    in_tok: num(s.in_tok),
    cached_tok: num(s.cached_tok),
    out_tok: num(s.out_tok),
    reason_tok: num(s.reason_tok),
    cost_micro: num(s.cost_micro),
  };
}

// What a tool result in the history says of its call's end.
export function resultFields(m: TranscriptMessage): Partial<ToolView> {
  const exit = num(m.exit);
  return {
    state: endedToolState(exit, text(m.content)),
    exit,
    preview: text(m.content),
    ms: m.ms,
    parts: m.parts,
    ts: m.ts,
  };
}

// The items of the run a history reply found in flight: the calls it has
// started, each as far as the history's results tell, then the reasoning and
// text of its reply so far. What it streams next comes after the reply's
// cursor. The run's calls are its live group's, whatever the history's
// messages hold of them.
export function runningItems(running: RunningAnswer | undefined, msgs: readonly TranscriptMessage[] = []): LiveItem[] {
  if (!running) return [];
  const seq = num(running.seq);
  const results = new Map<string, TranscriptMessage>();
  for (const m of msgs) if (m.role === "tool") results.set(text(m.tool_call_id), m);
  const items: LiveItem[] = [];
  for (const call of Array.isArray(running.tools) ? running.tools : []) {
    const callId = text(call?.call_id);
    const result = results.get(callId);
    const tool: ToolView = { callId, name: text(call?.name) || "tool", args: text(call?.args), state: "running", preview: "" };
    items.push({ kind: "tool", seq, tool: result === undefined ? tool : { ...tool, ...resultFields(result) } });
  }
  if (text(running.reasoning) !== "") items.push({ kind: "reasoning", seq, text: text(running.reasoning) });
  if (text(running.text) !== "") items.push({ kind: "text", seq, text: text(running.text) });
  return items;
}

/** The calls the live items draw: the run in flight's, kept out of the history's steps. */
export function liveCalls(items: readonly LiveItem[]): Set<string> {
  const calls = new Set<string>();
  for (const item of items) if (item.kind === "tool") calls.add(item.tool.callId);
  return calls;
}

export function foldEvent(items: LiveItem[], event: StreamEvent, now: () => number = Date.now): LiveItem[] {
  const seq = num(event.seq);
  // A case the core does not send fails to compile.
  switch (event.type as EventType) {
    case "assistant.delta": {
      const piece = text(event.text);
      const kind = event.kind === "reasoning" ? "reasoning" : "text";
      const last = items[items.length - 1];
      if (last && last.kind === kind) {
        return [...items.slice(0, -1), { ...last, text: last.text + piece }];
      }
      return [...items, { kind, seq, text: piece }];
    }
    case "tool.started":
      return [
        ...items,
        {
          kind: "tool",
          seq,
          tool: {
            callId: text(event.call_id),
            name: text(event.name) || "tool",
            args: text(event.args),
            state: "running",
            preview: "",
            started: now(),
          },
        },
      ];
    case "usage":
      return [...items, { kind: "usage", seq, usage: usageView(event) }];
    case "tool.completed": {
      const callId = text(event.call_id);
      const exit = num(event.exit);
      const ended = (old: ToolView): ToolView => ({
        ...old,
        name: old.name || text(event.name) || "tool",
        state: endedToolState(exit, text(event.preview)),
        exit,
        preview: text(event.preview),
        parts: Array.isArray(event.parts) ? (event.parts as Part[]) : old.parts,
        ms:
          event.ms !== undefined && event.ms !== null
            ? num(event.ms)
            : old.started !== undefined
              ? now() - old.started
              : undefined,
      });
      // A call started before the items began (a page opened or resynced
      // while it ran) still has to stop showing as running when it ends.
      if (!items.some((item) => item.kind === "tool" && item.tool.callId === callId)) {
        const unseen: ToolView = { callId, name: "", args: "", state: "running", preview: "" };
        return [...items, { kind: "ended", seq, tool: ended(unseen) }];
      }
      return items.map((item) =>
        item.kind === "tool" && item.tool.callId === callId ? { ...item, tool: ended(item.tool) } : item,
      );
    }
    default:
      return items;
  }
}

export function groupLiveItems(items: LiveItem[]): LiveGroup[] {
  const groups: LiveGroup[] = [];
  let group: LiveGroup = { reasoning: "", text: "", tools: [] };
  let usageSeen = false;
  const close = () => {
    if (group.reasoning !== "" || group.text !== "" || group.tools.length > 0) groups.push(group);
    group = { reasoning: "", text: "", tools: [] };
    usageSeen = false;
  };
  for (const item of items) {
    switch (item.kind) {
      case "reasoning":
        if (usageSeen || group.text !== "" || group.tools.length > 0) close();
        group.reasoning += item.text;
        break;
      case "text":
        if (usageSeen) close();
        group.text += item.text;
        break;
      case "usage":
        group.usage = item.usage;
        usageSeen = true;
        break;
      case "tool":
        group.tools.push(item.tool);
        break;
      case "ended":
        // Its card stands in the history's steps.
        break;
    }
  }
  close();
  return groups;
}
