import { describe, expect, it } from "vitest";
import {
  type ConfigValues,
  configFileName,
  maxTurnsNote,
  maxTurnsPatch,
  meansUnsupported,
  memoryPatch,
  modelPatch,
  numberPatch,
  providerText,
  subagentModelPatch,
} from "./configPatches";

const values: ConfigValues = {
  active_provider: "",
  base_url: "http://127.0.0.1:9/v1",
  model: "vendor/main",
  subagent_model: "vendor/small",
  max_turns: 0,
  review_min_turns: 6,
  review_idle_seconds: 0,
  timeout_seconds: 120,
  memory_enabled: true,
  memory_recall: "session",
  memory_retain: false,
  reduce_output: true,
  attachments: true,
};

describe("text fields", () => {
  it.each([
    ["model", modelPatch, " vendor/other ", "vendor/main", { model: "vendor/other" }],
    ["model unchanged", modelPatch, "vendor/main ", "vendor/main", null],
    ["model emptied sends nothing", modelPatch, "  ", "vendor/main", null],
    ["sub-agent model", subagentModelPatch, "vendor/x", "vendor/small", { subagent_model: "vendor/x" }],
    ["sub-agent model emptied", subagentModelPatch, " ", "vendor/small", { subagent_model: "" }],
    ["sub-agent model unchanged", subagentModelPatch, " vendor/small", "vendor/small", null],
  ])("%s", (_, patch, text, current, expected) => {
    expect(patch(text, current)).toEqual(expected);
  });
});

describe("number fields", () => {
  it.each([
    ["review_min_turns", "", 6, { review_min_turns: 0 }],
    ["review_min_turns", "", 0, null],
    ["review_min_turns", "2.5", 6, { review_min_turns: 2.5 }],
    ["review_min_turns", "-1", 6, null],
    ["review_min_turns", "6", 6, null],
    ["review_idle_seconds", "90", 0, { review_idle_seconds: 90 }],
    ["review_idle_seconds", "abc", 0, null],
    ["timeout_seconds", "", 120, null],
    ["timeout_seconds", "0", 120, null],
    ["timeout_seconds", "1", 120, { timeout_seconds: 1 }],
    ["timeout_seconds", "1e999", 120, null],
  ] as const)("%s %j (was %d)", (key, text, current, expected) => {
    expect(numberPatch(key, text, current)).toEqual(expected);
  });
});

describe("toggles", () => {
  it("the turn limit goes to 0 or back to 200, whatever it was", () => {
    expect(maxTurnsPatch(true)).toEqual({ max_turns: 0 });
    expect(maxTurnsPatch(false)).toEqual({ max_turns: 200 });
  });

  it.each([
    ["enabled", {}, { memory_enabled: false }],
    ["recall", { memory_recall: "session" }, { memory_recall: "always" }],
    ["recall", { memory_recall: "off" }, { memory_recall: "always" }],
    ["recall", { memory_recall: "always" }, { memory_recall: "off" }],
    ["retain", {}, { memory_retain: true }],
  ] as const)("memory %s from %j", (toggle, change, expected) => {
    expect(memoryPatch(toggle, { ...values, ...change })).toEqual(expected);
  });
});

describe("texts", () => {
  it.each([
    ["/home/u/.config/brelk/config.toml", "config.toml"],
    ["config.toml", "config.toml"],
    ["C:\\Users\\u\\brelk\\config.toml", "C:\\Users\\u\\brelk\\config.toml"],
    ["/etc/brelk/", ""],
  ])("file name of %s", (path, expected) => {
    expect(configFileName(path)).toBe(expected);
  });

  it("names the active profile or the config's keys, titled by address or model", () => {
    expect(providerText(values)).toEqual({ text: "(ключи конфига)", title: "http://127.0.0.1:9/v1" });
    expect(providerText({ ...values, active_provider: "work", base_url: "" })).toEqual({
      text: "work",
      title: "vendor/main",
    });
  });

  it("describes the turn limit", () => {
    expect(maxTurnsNote(0)).toBe("цикл не упирается в потолок; держат бюджет контекста и провайдер");
    expect(maxTurnsNote(40)).toBe("сейчас 40 ходов на запуск");
  });

  it.each([
    ["not_found: session not found", true],
    ["404 Not Found", true],
    ["invalid: пустая правка", false],
    ["Failed to fetch", false],
  ])("%s unsupported: %s", (text, expected) => {
    expect(meansUnsupported(text)).toBe(expected);
  });
});
