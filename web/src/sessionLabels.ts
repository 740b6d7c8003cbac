// What the session rail says about a session or a search hit.

import type { Session } from "./api";
import { formatAgo } from "./format";

export interface SearchMatch {
  role?: string;
  /** The matching message's history line. */
  seq?: number;
  snippet?: string;
}

export interface SearchHit {
  id: string;
  title?: string;
  surface?: string;
  updated_at?: number;
  matches?: SearchMatch[];
}

export const SEARCH_LIMIT = 40;
export const SEARCH_DELAY_MS = 300;

/** Sessions without a parent, in the list's order. */
export function topLevel(sessions: readonly Session[]): Session[] {
  return sessions.filter((s) => !s.parent);
}

export function sessionTitle(s: Session): string {
  return typeof s.title === "string" && s.title.trim() !== "" ? s.title : "новая сессия";
}

/** Age and surface; the state only when it is something other than idle. */
export function sessionMeta(s: Session, now: number = Date.now()): string {
  const state: string = typeof s.state === "string" ? s.state : "";
  const shown = state !== "" && state !== "idle" ? ` · ${state}` : "";
  return `${formatAgo(s.updated_at, now)} · ${s.surface ?? ""}${shown}`;
}

function firstSnippet(hit: SearchHit): string {
  const snippet = hit.matches?.[0]?.snippet;
  return typeof snippet === "string" ? snippet : "";
}

export function hitTitle(hit: SearchHit): string {
  if (typeof hit.title === "string" && hit.title.trim() !== "") return hit.title;
  const snippet = firstSnippet(hit);
  return snippet.trim() !== "" ? snippet : "—";
}

export function hitMeta(hit: SearchHit, now: number = Date.now()): string {
  return `${formatAgo(hit.updated_at, now)} · ${hit.surface ?? ""} · ${hit.matches?.length ?? 0} совпад.`;
}

export function hitSnippet(hit: SearchHit): string {
  return firstSnippet(hit);
}

/** The history line of the hit's first match; none when only the title matched. */
export function hitSeq(hit: SearchHit): number | null {
  const seq = hit.matches?.[0]?.seq;
  return typeof seq === "number" && Number.isFinite(seq) ? seq : null;
}

/** The section row: hits while searching, else the top-level sessions. */
export function sectionText(query: string, hits: number, sessions: number): string {
  return query.trim() !== "" ? `найдено ${hits}` : `sessions ${sessions}`;
}
