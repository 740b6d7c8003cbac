// How full the open session's context window is, as the gauge draws it:
// token texts, the kept segments with their share of the bar, the legend.

export const DEFAULT_CONTEXT_LIMIT = 1_000_000;

export type SegmentKind = "system" | "messages" | "toolCalls" | "toolResults" | "images";

export interface GaugeSegment {
  kind: SegmentKind;
  label: string;
  value: number;
  /** Share of the bar in percent of the limit; may add up past 100. */
  width: number;
}

export interface GaugeView {
  total: number;
  limit: number;
  pct: number;
  segments: GaugeSegment[];
  free: number;
  barTitle: string;
  foot: string;
}

const SEGMENTS: Array<[SegmentKind, string, string]> = [
  ["system", "системный промпт", "system"],
  ["messages", "сообщения", "messages"],
  ["toolCalls", "вызовы тулов", "tool_calls"],
  ["toolResults", "результаты тулов", "tool_results"],
  ["images", "картинки", "images"],
];

// 1000 → 1.0k, 9,999 → 10.0k (one decimal below ten thousand), 12,345 → 12k.
export function shortTokens(n: number): string {
  if (n < 1000) return String(Math.round(n));
  if (n < 10_000) return `${(n / 1000).toFixed(1)}k`;
  return `${Math.round(n / 1000)}k`;
}

// A core that sends no budget, or 0, is read against a million tokens.
export function contextLimit(limit: number | null | undefined): number {
  return typeof limit === "number" && Number.isFinite(limit) && limit > 0 ? limit : DEFAULT_CONTEXT_LIMIT;
}

function count(breakdown: Record<string, unknown>, key: string): number {
  const value = Number(breakdown[key]);
  return Number.isFinite(value) ? value : 0;
}

export function gaugeView(breakdown: Record<string, unknown>, rawLimit: number | null | undefined): GaugeView {
  const limit = contextLimit(rawLimit);
  const total = count(breakdown, "total");
  const pct = Math.min(100, (total / limit) * 100);
  const segments = SEGMENTS.map(([kind, label, key]) => {
    const value = count(breakdown, key);
    return { kind, label, value, width: (value / limit) * 100 };
  }).filter((s) => s.value > 0);
  return {
    total,
    limit,
    pct,
    segments,
    free: Math.max(0, limit - total),
    barTitle: segments.map((s) => `${s.label} ${Math.round(s.value)}`).join(" · "),
    foot: `${count(breakdown, "messages_count")} сообщ. · ${count(breakdown, "tool_calls_count")} вызовов`,
  };
}
