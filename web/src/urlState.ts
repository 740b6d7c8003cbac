// What the page keeps in its address: the open session (`session`), whether
// the dashboard covers the feed (`dash`), and how the dock starts (`dock`,
// `tab`, read once when the page opens). Every view that keeps state in the query goes through here, so the
// history entries stay consistent: replacing writes only when the address
// really changes, pushing always adds an entry.

import { useCallback, useEffect, useState } from "react";

/** A query parameter set to a text, or removed with null. */
export type ParamChanges = Readonly<Record<string, string | null>>;

/** The dock's tabs, in the order they are shown; a new panel is a name here and its row in `ContextDock.tsx`. */
export const DOCK_TABS = ["windows", "tools"] as const;
export type DockTab = (typeof DOCK_TABS)[number];
/** The tab a page opens on when `tab` names none. */
const FIRST_DOCK_TAB: DockTab = "tools";

const BASE = "http://page.invalid/";

function pageHref(): string {
  return globalThis.location?.href ?? BASE;
}

function pageSearch(): string {
  return globalThis.location?.search ?? "";
}

function historyState(): Record<string, unknown> {
  const state: unknown = globalThis.history?.state;
  return typeof state === "object" && state !== null ? (state as Record<string, unknown>) : {};
}

/** Path, query and fragment of `href` with the changes applied; the other parameters keep their order. */
export function withParams(href: string, changes: ParamChanges): string {
  const url = new URL(href, BASE);
  for (const [name, value] of Object.entries(changes)) {
    if (value === null) url.searchParams.delete(name);
    else url.searchParams.set(name, value);
  }
  return url.pathname + url.search + url.hash;
}

// Two spellings of one address ("%20" and "+", encoded and plain letters)
// compare equal: what matters is what the page reads back.
function decodedAddress(href: string): string {
  const url = new URL(href, BASE);
  const query = [...url.searchParams].map(([k, v]) => `${k}=${v}`).join("&");
  let path = url.pathname;
  try {
    path = decodeURIComponent(path);
  } catch {
    // a stray "%" stays as it is
  }
  return `${path}?${query}${url.hash}`;
}

export function sameAddress(a: string, b: string): boolean {
  return decodedAddress(a) === decodedAddress(b);
}

/**
 * Rewrites the current entry's query in place, only when that changes the
 * address. The entry keeps its state unless a new one is given. Answers
 * whether the address changed.
 */
export function replaceParams(changes: ParamChanges, state: unknown = globalThis.history?.state ?? null): boolean {
  const next = withParams(pageHref(), changes);
  if (sameAddress(next, pageHref())) return false;
  history.replaceState(state, "", next);
  return true;
}

/** Adds a history entry with the changed query and the given state. */
export function pushParams(changes: ParamChanges, state: unknown): void {
  history.pushState(state, "", withParams(pageHref(), changes));
}

/** Replaces the current entry's query keeping its state: the setter for filters and other view options. */
export function setParams(changes: ParamChanges): boolean {
  return replaceParams(changes);
}

export function readParam(name: string, search: string = pageSearch()): string | null {
  return new URLSearchParams(search).get(name);
}

export function hasParam(name: string, search: string = pageSearch()): boolean {
  return new URLSearchParams(search).has(name);
}

export function sessionFromUrl(search: string = pageSearch()): string | null {
  const id = readParam("session", search);
  return id === null || id === "" ? null : id;
}

export function dashFromUrl(search: string = pageSearch()): boolean {
  return hasParam("dash", search);
}

export function dockFromUrl(search: string = pageSearch()): boolean {
  return hasParam("dock", search);
}

export function tabFromUrl(search: string = pageSearch()): DockTab {
  const named = readParam("tab", search);
  return DOCK_TABS.find((tab) => tab === named) ?? FIRST_DOCK_TAB;
}

/** Calls `listener` on every step through the browser history; answers the unsubscriber. */
export function onHistoryStep(listener: () => void): () => void {
  globalThis.addEventListener?.("popstate", listener);
  return () => globalThis.removeEventListener?.("popstate", listener);
}

/** The open session, kept in `session`. */
export function useSessionParam() {
  const [active, setActive] = useState<string | null>(() => sessionFromUrl());

  useEffect(() => onHistoryStep(() => setActive(sessionFromUrl())), []);

  // Picking the same session again leaves the history as it is. The entry
  // keeps the rest of its state: a dashboard opened on it stays left by the
  // back step.
  const select = useCallback((id: string | null) => {
    setActive(id);
    replaceParams({ session: id }, { ...historyState(), session: id });
  }, []);

  // `changes` go into the new entry only, e.g. leaving the dashboard's
  // parameter behind in the entry it was open on.
  const push = useCallback((id: string, changes: ParamChanges = {}) => {
    setActive(id);
    pushParams({ ...changes, session: id }, { session: id });
  }, []);

  const back = useCallback(() => history.back(), []);

  return { active, select, push, back };
}

/** Whether the dashboard covers the feed, kept in `dash`. */
export function useDashParam() {
  const [dash, setDash] = useState<boolean>(() => dashFromUrl());

  useEffect(() => onHistoryStep(() => setDash(dashFromUrl())), []);

  // Already shown, the dashboard stays on its entry: a second one would
  // need two back steps to leave it.
  const openDash = useCallback(() => {
    if (!dashFromUrl()) pushParams({ dash: "1" }, { ...historyState(), dash: true });
    setDash(true);
  }, []);

  // An entry that opening made is left by stepping back, so the browser's
  // forward step opens the dashboard again; otherwise the parameter goes in place.
  const closeDash = useCallback(() => {
    if (historyState().dash === true) {
      history.back();
      return;
    }
    replaceParams({ dash: null }, { ...historyState(), dash: false });
    setDash(false);
  }, []);

  // Hides the dashboard and leaves its entry as it is: the session opened
  // from it goes into a new entry without `dash`, so the back step from
  // that session shows the dashboard again.
  const leaveDash = useCallback(() => setDash(false), []);

  return { dash, openDash, closeDash, leaveDash };
}
