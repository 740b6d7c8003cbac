// The family of sub-agent sessions around the open session: its root, the
// tree drawn from the sessions' `parent` fields, and each member's status.

import type { Session } from "./api";
import { stepsWord } from "./format";

export interface SubAgentNode {
  session: Session;
  /** 0 for the children of the root. */
  depth: number;
  children: SubAgentNode[];
}

export type StatusKind = "run" | "err" | "ok" | "idle";

export interface SubAgentStatus {
  text: string;
  kind: StatusKind;
  workedMs: number | null;
}

// One level up only: for a grandchild the family is its parent's children.
export function treeRoot(sessions: readonly Session[], active: string | null): string | null {
  if (active === null) return null;
  const open = sessions.find((s) => s.id === active);
  return open?.parent ? open.parent : active;
}

export function buildSubAgentTree(sessions: readonly Session[], root: string | null): SubAgentNode[] {
  if (root === null) return [];
  const byParent = new Map<string, Session[]>();
  for (const s of sessions) {
    if (!s.parent) continue;
    const group = byParent.get(s.parent);
    if (group) group.push(s);
    else byParent.set(s.parent, [s]);
  }
  // The root counts as placed, so a cycle through it does not show the root
  // again inside its own family.
  const taken = new Set<string>([root]);
  const build = (parent: string, depth: number): SubAgentNode[] => {
    const nodes: SubAgentNode[] = [];
    for (const s of byParent.get(parent) ?? []) {
      if (taken.has(s.id)) continue;
      taken.add(s.id);
      nodes.push({ session: s, depth, children: build(s.id, depth + 1) });
    }
    return nodes;
  };
  return build(root, 0);
}

export function flattenTree(tree: readonly SubAgentNode[]): SubAgentNode[] {
  const out: SubAgentNode[] = [];
  const walk = (nodes: readonly SubAgentNode[]) => {
    for (const n of nodes) {
      out.push(n);
      walk(n.children);
    }
  };
  walk(tree);
  return out;
}

export function countRunning(tree: readonly SubAgentNode[]): number {
  return flattenTree(tree).filter((n) => n.session.state === "running").length;
}

/** Milliseconds between the start and the end (or `clock`, in Unix seconds, while it has none). */
export function workedTime(session: Session, clock: number): number | null {
  if (!session.started_at) return null;
  const end = session.done_at ? session.done_at : clock;
  return Math.max(0, (end - session.started_at) * 1000);
}

export function subAgentStatus(session: Session, clock: number): SubAgentStatus {
  const n = typeof session.turns === "number" && Number.isFinite(session.turns) ? session.turns : 0;
  const steps = `${n} ${stepsWord(n)}`;
  const workedMs = workedTime(session, clock);
  const state = String(session.state ?? "");
  const done = session.done;
  // An API run that failed is recorded as "error": it stopped like a failed child.
  if (state === "running") return { text: `работает · ${steps}`, kind: "run", workedMs };
  if (state === "failed" || state === "error" || (done && done !== "ok")) {
    const reason = done === "limit" ? "лимит ходов" : done || state;
    return { text: `остановлен · ${reason} · ${steps}`, kind: "err", workedMs };
  }
  if (state === "interrupted") return { text: `прерван · ${steps}`, kind: "err", workedMs };
  if (done === "ok") return { text: `готов · ${steps}`, kind: "ok", workedMs };
  return { text: `ждёт · ${steps}`, kind: "idle", workedMs };
}
