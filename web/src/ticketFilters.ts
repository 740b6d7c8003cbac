// Tickets and reviews as the dashboard lists them: which tickets pass the
// filters, in what order, and how the filters live in the page's query.

import type { Ticket } from "./api";

export interface DashFilters {
  query: string;
  status: string;
  kind: string;
  hits: string;
  weight: string;
  date: string;
  sort: string;
  dir: string;
}

export type FilterField = keyof DashFilters;
export type SortKey = "date" | "hits" | "weight" | "name";

export const defaultFilters: Readonly<DashFilters> = Object.freeze({
  query: "",
  status: "all",
  kind: "",
  hits: "all",
  weight: "",
  date: "all",
  sort: "date",
  dir: "desc",
});

export const FILTER_PARAMS: Readonly<Record<FilterField, string>> = {
  query: "q",
  status: "status",
  kind: "kind",
  hits: "hits",
  weight: "weight",
  date: "date",
  sort: "sort",
  dir: "dir",
};

// Fields with a fixed set of values; anything else in the URL means the default.
const CHOICES: Partial<Record<FilterField, readonly string[]>> = {
  status: ["all", "open", "closed"],
  hits: ["all", "0", "1", "2+", "3+"],
  date: ["all", "7", "30"],
  sort: ["date", "hits", "weight", "name"],
  dir: ["asc", "desc"],
};

const FIELDS = Object.keys(FILTER_PARAMS) as FilterField[];
const DAY = 86_400;
const CLOSED = new Set(["closed", "done", "resolved", "wontfix"]);
const collator = new Intl.Collator("ru");

export const compareText = (a: string, b: string): number => collator.compare(a, b);

export function isOpenStatus(status: string | null | undefined): boolean {
  return !CLOSED.has(String(status ?? "").trim().toLowerCase());
}

// The first number in the text; a decimal comma reads as a point.
export function weightNumber(weight: string | null | undefined): number {
  const match = /-?\d+(?:[.,]\d+)?/.exec(String(weight ?? ""));
  return match ? Number(match[0].replace(",", ".")) : 0;
}

export function textMatch(ticket: Ticket, query: string): boolean {
  const needle = query.trim().toLowerCase();
  if (needle === "") return true;
  return `${ticket.name}\n${ticket.symptom ?? ""}`.toLowerCase().includes(needle);
}

export function hitsMatch(hits: number, filter: string): boolean {
  switch (filter) {
    case "0":
      return hits === 0;
    case "1":
      return hits === 1;
    case "2+":
      return hits >= 2;
    case "3+":
      return hits >= 3;
    default:
      return true;
  }
}

export function dateMatch(mtime: number, filter: string, now: number): boolean {
  if (filter === "all") return true;
  const days = Number(filter);
  if (!Number.isFinite(days) || days <= 0) return true;
  return now - mtime <= days * DAY;
}

function statusMatch(status: string, filter: string): boolean {
  if (filter === "all") return true;
  return filter === "open" ? isOpenStatus(status) : !isOpenStatus(status);
}

export function sortTickets(tickets: readonly Ticket[], sort: string, dir: string): Ticket[] {
  const factor = dir === "asc" ? 1 : -1;
  const byName = (a: Ticket, b: Ticket) => compareText(a.name, b.name);
  const order: (a: Ticket, b: Ticket) => number =
    sort === "hits"
      ? (a, b) => (a.hits - b.hits) * factor || byName(a, b)
      : sort === "weight"
        ? (a, b) => (weightNumber(a.weight) - weightNumber(b.weight)) * factor || byName(a, b)
        : sort === "name"
          ? (a, b) => byName(a, b) * factor
          : (a, b) => (a.mtime - b.mtime) * factor || byName(a, b);
  return [...tickets].sort(order);
}

export function filterTickets(tickets: readonly Ticket[], filters: DashFilters, now: number): Ticket[] {
  const weight = filters.weight === "" ? null : weightNumber(filters.weight);
  const passing = tickets.filter(
    (t) =>
      textMatch(t, filters.query) &&
      statusMatch(t.status, filters.status) &&
      (filters.kind === "" || filters.kind === t.kind) &&
      (weight === null || weightNumber(t.weight) === weight) &&
      hitsMatch(t.hits, filters.hits) &&
      dateMatch(t.mtime, filters.date, now),
  );
  return sortTickets(passing, filters.sort, filters.dir);
}

// The current key flips its direction; a new one starts ascending for names
// and descending for the rest.
export function nextSort(current: { sort: string; dir: string }, key: SortKey): { sort: SortKey; dir: string } {
  if (current.sort === key) return { sort: key, dir: current.dir === "asc" ? "desc" : "asc" };
  return { sort: key, dir: key === "name" ? "asc" : "desc" };
}

export function filtersFromQuery(search: string | URLSearchParams): DashFilters {
  const params = typeof search === "string" ? new URLSearchParams(search) : search;
  const out = { ...defaultFilters };
  for (const field of FIELDS) {
    const value = params.get(FILTER_PARAMS[field]);
    if (value === null) continue;
    const allowed = CHOICES[field];
    if (allowed === undefined || allowed.includes(value)) out[field] = value;
  }
  return out;
}

// Every other parameter of the page stays; defaults are never written.
export function filtersToQuery(filters: DashFilters, search: string | URLSearchParams): URLSearchParams {
  const params = new URLSearchParams(search);
  for (const field of FIELDS) {
    const value = field === "query" ? filters.query.trim() : filters[field];
    if (value !== "" && value !== defaultFilters[field]) params.set(FILTER_PARAMS[field], value);
    else params.delete(FILTER_PARAMS[field]);
  }
  return params;
}

export function distinctValues(tickets: readonly Ticket[], field: "kind" | "weight"): string[] {
  const values = new Set<string>();
  for (const t of tickets) {
    const value = String(t[field] ?? "").trim();
    if (value !== "") values.add(value);
  }
  const list = [...values];
  if (field === "weight") return list.sort((a, b) => weightNumber(a) - weightNumber(b) || compareText(a, b));
  return list.sort(compareText);
}

export function reviewBadge(status: string): string {
  if (status === "ok") return "ok";
  if (status === "error") return "ошибка";
  return "идёт";
}
