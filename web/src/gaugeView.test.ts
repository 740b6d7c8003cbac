import { describe, expect, it } from "vitest";
import { contextLimit, gaugeView, shortTokens } from "./gaugeView";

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

describe("the five segments", () => {
  it.each<[string, Record<string, unknown>, string[]]>([
    ["all five, in order", { system: 1, messages: 2, tool_calls: 3, tool_results: 4, images: 5 },
      ["system", "messages", "toolCalls", "toolResults", "images"]],
    // The definitions of the tools are inside tool_calls: no segment of their own.
    ["keys outside the five are not drawn", { system: 1_000, tool_calls: 848, tool_definitions: 848, limit_source: 1 },
      ["system", "toolCalls"]],
    ["nothing above 0", { system: 0, messages: 0 }, []],
  ])("%s", (_, breakdown, kinds) => {
    expect(gaugeView({ total: 10_000, ...breakdown }, 100_000).segments.map((s) => s.kind)).toEqual(kinds);
  });
});
