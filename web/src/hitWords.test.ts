import { describe, expect, it } from "vitest";
import { matchSpans } from "./hitWords";

describe("matchSpans", () => {
  it.each<[string, string, string, Array<[number, number]>]>([
    ["case aside", "Искомые Слова тут", "искомые слова", [[0, 13]]],
    ["every place, in order", "ab ab ab", "ab", [[0, 2], [3, 5], [6, 8]]],
    ["the query trimmed", "где-то здесь", "  здесь ", [[7, 12]]],
    ["overlaps are not counted twice", "aaaa", "aa", [[0, 2], [2, 4]]],
    ["nothing for a blank query", "текст", "   ", []],
    ["nothing when absent", "текст", "другое", []],
  ])("%s", (_, text, query, spans) => {
    expect(matchSpans(text, query)).toEqual(spans);
  });
});
