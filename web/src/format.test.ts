import { describe, expect, it } from "vitest";
import { formatAgo, formatClock, formatDuration, formatMs, sizeText, stepsWord, usageFacts } from "./format";

describe("stepsWord", () => {
  it.each([
    [1, "шаг"], [21, "шаг"], [101, "шаг"],
    [2, "шага"], [24, "шага"],
    [5, "шагов"], [11, "шагов"], [12, "шагов"], [14, "шагов"], [111, "шагов"], [0, "шагов"],
  ])("%i → %s", (n, word) => expect(stepsWord(n)).toBe(word));
});

describe("formatDuration and formatMs", () => {
  it.each([
    [undefined, ""], [400, "0с"], [59_400, "59с"], [61_000, "1м 01с"], [3_599_000, "59м 59с"], [3_660_000, "1ч 01м"],
  ])("formatDuration(%s) = %s", (ms, text) => expect(formatDuration(ms)).toBe(text));

  it.each([[undefined, ""], [0, "0ms"], [999, "999ms"], [1000, "1.0s"], [1500, "1.5s"]])(
    "formatMs(%s) = %s",
    (ms, text) => expect(formatMs(ms)).toBe(text),
  );
});

describe("formatClock and formatAgo", () => {
  const at = (y: number, mo: number, d: number, h: number, mi: number) => new Date(y, mo, d, h, mi).getTime() / 1000;
  const now = new Date(2026, 5, 15, 15, 30).getTime();

  it("writes the local time of day with two-digit hours", () => {
    expect(formatClock(at(2026, 5, 15, 9, 5))).toBe("09:05");
    expect(formatClock(undefined)).toBe("");
  });

  it.each([
    [0, ""],
    [at(2026, 5, 15, 15, 29) + 30, "только что"],
    [at(2026, 5, 15, 15, 0), "30 мин"],
    [at(2026, 5, 15, 10, 0), "5 ч"],
    [at(2026, 5, 14, 23, 10), "вчера 23:10"],
    [at(2026, 5, 1, 12, 0), "1 июн."],
    [at(2025, 11, 31, 12, 0), "31 дек. 2025 г."],
    [at(2026, 5, 15, 16, 0), "только что"],
  ])("formatAgo(%s) = %s", (seconds, text) => expect(formatAgo(seconds, now)).toBe(text));
});

describe("usageFacts", () => {
  it("gives hit, miss, output and a four-decimal cost below a cent", () => {
    const facts = usageFacts({ in_tok: 1000, cached_tok: 250, out_tok: 40, reason_tok: 0, cost_micro: 1234 });
    expect(facts).toEqual({
      hit: 25,
      miss: 750,
      out: 40,
      reason: 0,
      cost: "0.0012",
      title: "вход 1\u00a0000 · кеш 250 · кеш-мисс 750 · выход 40",
    });
  });

  it("shows three decimals from a cent on, reasoning tokens, and no division by zero", () => {
    const facts = usageFacts({ in_tok: 0, cached_tok: 0, out_tok: 1, reason_tok: 7, cost_micro: 25_000 });
    expect([facts.hit, facts.cost, facts.title]).toEqual([0, "0.025", "вход 0 · кеш 0 · кеш-мисс 0 · выход 1 · reasoning 7"]);
  });
});

describe("sizeText", () => {
  it.each([
    [0, "0 КБ"], [8, "0 КБ"], [511, "0 КБ"], [512, "1 КБ"], [1024, "1 КБ"], [1535, "1 КБ"], [1536, "2 КБ"],
    [10 * 1024 * 1024, "10240 КБ"], [Number.NaN, "0 КБ"], [-3, "0 КБ"],
  ])("%s bytes → %s", (bytes, text) => expect(sizeText(bytes)).toBe(text));
});
