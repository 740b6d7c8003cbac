// Times, durations, counts and usage as the views show them, in Russian.

import type { UsageView } from "./liveItems";

// Built once: a locale formatter per call costs more than the list it labels.
const CLOCK = new Intl.DateTimeFormat("ru-RU", { hour: "2-digit", minute: "2-digit" });
const DAY_MONTH = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "short" });
const DAY_MONTH_YEAR = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "short", year: "numeric" });

export function formatClock(seconds: number | null | undefined): string {
  if (seconds === undefined || seconds === null) return "";
  return CLOCK.format(new Date(seconds * 1000));
}

const pad2 = (n: number) => String(n).padStart(2, "0");

export function formatDuration(ms: number | null | undefined): string {
  if (ms === undefined || ms === null) return "";
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s}с`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}м ${pad2(s % 60)}с`;
  return `${Math.floor(m / 60)}ч ${pad2(m % 60)}м`;
}

export function formatMs(ms: number | null | undefined): string {
  if (ms === undefined || ms === null) return "";
  if (ms >= 1000) return `${(ms / 1000).toFixed(1)}s`;
  return `${ms}ms`;
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function formatAgo(seconds: number | null | undefined, now: number = Date.now()): string {
  if (!seconds) return "";
  const d = Math.max(0, now / 1000 - seconds);
  if (d < 60) return "только что";
  if (d < 3600) return `${Math.floor(d / 60)} мин`;
  const then = new Date(seconds * 1000);
  const today = new Date(now);
  if (sameDay(then, today)) return `${Math.floor(d / 3600)} ч`;
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(then, yesterday)) return `вчера ${formatClock(seconds)}`;
  return (then.getFullYear() !== today.getFullYear() ? DAY_MONTH_YEAR : DAY_MONTH).format(then);
}

export function stepsWord(n: number): string {
  const tens = n % 100;
  const ones = n % 10;
  if (ones === 1 && tens !== 11) return "шаг";
  if (ones >= 2 && ones <= 4 && (tens < 12 || tens > 14)) return "шага";
  return "шагов";
}

// A file's size in whole kilobytes: 1535 bytes read "1 КБ", 1536 "2 КБ",
// anything under 512 "0 КБ".
export function sizeText(bytes: number): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  return `${Math.round(n / 1024)} КБ`;
}

// Thousands apart in the Russian manner: 12 345.
export const grouped = (n: number) => n.toLocaleString("ru-RU");

export interface UsageFacts {
  hit: number;
  miss: number;
  out: number;
  reason: number;
  cost: string;
  title: string;
}

export function usageFacts(u: UsageView): UsageFacts {
  const hit = u.in_tok === 0 ? 0 : Math.round((u.cached_tok / u.in_tok) * 100);
  const miss = u.in_tok - u.cached_tok;
  const dollars = u.cost_micro / 1_000_000;
  const titleParts = [
    `вход ${grouped(u.in_tok)}`,
    `кеш ${grouped(u.cached_tok)}`,
    `кеш-мисс ${grouped(miss)}`,
    `выход ${grouped(u.out_tok)}`,
  ];
  if (u.reason_tok > 0) titleParts.push(`reasoning ${grouped(u.reason_tok)}`);
  return {
    hit,
    miss,
    out: u.out_tok,
    reason: u.reason_tok,
    cost: dollars.toFixed(dollars < 0.01 ? 4 : 3),
    title: titleParts.join(" · "),
  };
}
