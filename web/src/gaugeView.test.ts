import { describe, expect, it } from "vitest";
import { contextLimit, gaugeView, limitText, shortTokens } from "./gaugeView";

describe("shortTokens", () => {
  it.each([
    [0, "0"], [999, "999"], [1000, "1.0k"], [1049, "1.0k"], [1050, "1.1k"], [9_999, "10.0k"],
    [10_000, "10k"], [12_345, "12k"], [150_000, "150k"], [1_000_000, "1000k"],
  ])("%i → %s", (n, text) => expect(shortTokens(n)).toBe(text));
});

describe("gaugeView", () => {
  const full = {
    total: 20_000, system: 3_000, messages: 5_000, tool_calls: 2_000, tool_results: 6_000, images: 4_096,
    messages_count: 7, tool_calls_count: 3,
  };

  it("keeps the segments above 0 in their order, each its share of the limit", () => {
    const view = gaugeView({ ...full, images: 0 }, 100_000);
    expect(view.segments.map((s) => [s.kind, s.label, s.width])).toEqual([
      ["system", "системный промпт", 3],
      ["messages", "сообщения", 5],
      ["toolCalls", "вызовы тулов", 2],
      ["toolResults", "результаты тулов", 6],
    ]);
    expect(view.pct).toBe(20);
    expect(view.free).toBe(80_000);
    expect(view.barTitle).toBe("системный промпт 3000 · сообщения 5000 · вызовы тулов 2000 · результаты тулов 6000");
    expect(view.foot).toBe("7 сообщ. · 3 вызовов");
  });

  it("caps an overfull window at 100 percent with nothing free, the segments past the bar", () => {
    const view = gaugeView({ ...full, total: 150_000, messages: 120_000, tool_results: 21_000 }, 100_000);
    expect(view.pct).toBe(100);
    expect(view.free).toBe(0);
    expect(view.segments.reduce((sum, s) => sum + s.width, 0)).toBeGreaterThan(100);
  });

  it.each([[0], [undefined], [null], [-5], [Number.NaN]])("reads a limit of %s as a million tokens", (limit) => {
    const view = gaugeView(full, limit as number);
    expect(view.limit).toBe(1_000_000);
    expect(shortTokens(view.limit)).toBe("1000k");
    expect(view.pct).toBe(2);
  });

  it("counts missing or non-numeric fields as 0", () => {
    const view = gaugeView({ total: 500, messages: "x" as unknown as number }, 1000);
    expect(view.segments).toEqual([]);
    expect(view.foot).toBe("0 сообщ. · 0 вызовов");
    expect(contextLimit(2048)).toBe(2048);
  });
});

describe("the tools' definitions", () => {
  it("are their own segment, apart from the calls, so a session without calls shows none", () => {
    const view = gaugeView({ total: 1_848, system: 1_000, tool_definitions: 848, tool_calls: 0, tool_calls_count: 0 }, 100_000);
    expect(view.segments.map((s) => `${s.label} ${s.value}`)).toEqual(["системный промпт 1000", "описания тулов 848"]);
  });
});

describe("limitText", () => {
  it.each<[unknown, unknown, string | null]>([
    ["default", 1_000_000, "предел: по умолчанию для окна · окно 1000k (ctx_window)"],
    ["config", 200_000, "предел: context_budget из конфига · окно 200k (ctx_window)"],
    ["session", undefined, "предел: бюджет этой сессии"],
    ["window", 128_000, "предел: потолок окна · окно 128k (ctx_window)"],
    [undefined, undefined, null],
    ["unknown", 0, null],
  ])("%s, window %s", (source, window, text) => expect(limitText(source, window)).toBe(text));
});
