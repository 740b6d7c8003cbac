import { describe, expect, it } from "vitest";
import { SETTINGS_KEY, initialSettings, loadSettings } from "./settings";

function memory(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  };
}

describe("client settings", () => {
  it.each([
    [undefined, false],
    ["not json", false],
    ['"str"', false],
    ['{"showRecall":true,"other":1}', true],
    ['{"showRecall":"yes"}', false],
  ])("stored %j reads as showRecall %s", (stored, showRecall) => {
    const storage = memory(stored === undefined ? {} : { [SETTINGS_KEY]: stored });
    expect(loadSettings(storage)).toEqual({ showRecall });
  });

  it.each([
    ["?recall=1", '{"showRecall":false}', true],
    ["?recall=0", '{"showRecall":true}', false],
    ["?recall=yes", '{"showRecall":true}', true],
    ["", undefined, false],
  ])("the query %j over stored %j gives %s and is written back", (search, stored, showRecall) => {
    const storage = memory(stored === undefined ? {} : { [SETTINGS_KEY]: stored });
    expect(initialSettings(search, storage)).toEqual({ showRecall });
    expect(storage.data.get(SETTINGS_KEY)).toBe(JSON.stringify({ showRecall }));
  });
});
