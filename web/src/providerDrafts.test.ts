import { describe, expect, it } from "vitest";
import {
  type ProviderEntry,
  activationBlocker,
  createBody,
  newProfileDraft,
  presetDraft,
  profilePatch,
  removalBlocker,
  uniqueProfileName,
  workingText,
} from "./providerDrafts";

function entry(overrides: Partial<ProviderEntry> = {}): ProviderEntry {
  return {
    name: "work",
    base_url: "https://api.example/v1",
    model: "vendor/model",
    key_env: "WORK_KEY",
    key_set: true,
    active: false,
    complete: true,
    ...overrides,
  };
}

const implicitEntry = entry({ name: "(конфиг)", implicit: true, active: true });

describe("uniqueProfileName", () => {
  const many = ["x", ...Array.from({ length: 998 }, (_, i) => `x-${i + 2}`)];
  it.each([
    ["free name kept", "openrouter", [], "openrouter"],
    ["trimmed", "  openrouter  ", [], "openrouter"],
    ["blank base", "   ", [], "провайдер"],
    ["taken gets -2", "work", ["work"], "work-2"],
    ["first free suffix", "провайдер", ["провайдер", "провайдер-2"], "провайдер-3"],
    ["gap reused", "work", ["work", "work-3"], "work-2"],
    ["all 998 suffixes taken gives the base", "x", many, "x"],
    ["-999 is the last tried", "x", many.filter((n) => n !== "x-999"), "x-999"],
  ])("%s", (_, base, taken, expected) => {
    expect(uniqueProfileName(base as string, taken as string[])).toBe(expected);
  });
});

describe("drafts", () => {
  it("a new profile proposes the next free default name and nothing else", () => {
    const entries = [entry({ name: "провайдер" }), entry({ name: "провайдер-2" })];
    expect(newProfileDraft(entries)).toEqual({ name: "провайдер-3" });
  });

  it("a preset gives address, model and a free form of its name", () => {
    const preset = { name: "deepseek", base_url: "https://api.deepseek.example/v1", model: "deepseek-chat" };
    expect(presetDraft(preset, [entry({ name: "deepseek" })])).toEqual({
      name: "deepseek-2",
      base_url: "https://api.deepseek.example/v1",
      model: "deepseek-chat",
    });
  });
});

describe("blockers", () => {
  it.each([
    ["active", entry({ active: true, complete: false }), "уже активен", "активный: сначала переключись на другой"],
    ["incomplete", entry({ complete: false }), "нет модели или адреса", null],
    ["implicit and active", implicitEntry, "уже активен", "это ключи самого конфига, а не профиль"],
    [
      "implicit, not active",
      entry({ implicit: true }),
      "профиль из конфига: заведи свой, чтобы переключаться",
      "это ключи самого конфига, а не профиль",
    ],
    ["plain profile", entry(), null, null],
  ])("%s", (_, e, activation, removal) => {
    expect(activationBlocker(e as ProviderEntry)).toBe(activation);
    expect(removalBlocker(e as ProviderEntry)).toBe(removal);
  });
});

describe("workingText", () => {
  it.each([
    [{ base_url: " https://api.example/v1// ", model: "m" }, "api.example/v1 · m"],
    [{ base_url: "http://127.0.0.1:9/v1", model: "" }, "127.0.0.1:9/v1 · (модель не задана)"],
    [{ base_url: "https://", model: "m" }, "(адрес не задан) · m"],
    [{}, "(адрес не задан) · (модель не задана)"],
    [null, "(адрес не задан) · (модель не задана)"],
  ])("%j", (effective, expected) => {
    expect(workingText(effective)).toBe(expected);
  });
});

describe("createBody", () => {
  it("activates the first profile of a core that lists only its own keys", () => {
    const body = createBody({ name: " dev ", base_url: "http://x/v1", model: "m" }, [implicitEntry]);
    expect(body).toEqual({ name: "dev", base_url: "http://x/v1", model: "m", activate: true });
  });

  it("does not activate when a profile exists, and leaves out untouched fields", () => {
    expect(createBody({ name: "dev" }, [implicitEntry, entry()])).toEqual({ name: "dev", activate: false });
    expect(createBody({ name: "dev", key: " k " }, [entry()])).toEqual({ name: "dev", key: " k ", activate: false });
  });
});

describe("profilePatch", () => {
  const e = entry({ base_url: "https://api.example/v1/", model: "vendor/model" });
  it.each([
    ["only a trailing slash changed", { name: "work", base_url: "https://api.example/v1" }, null],
    ["unchanged values", { name: "work", base_url: e.base_url, model: e.model, key: "" }, null],
    ["new address, trimmed", { name: "work", base_url: " https://other/v1 " }, { base_url: "https://other/v1" }],
    ["new model", { name: "work", model: " vendor/other " }, { model: "vendor/other" }],
    ["blank key is not sent", { name: "work", key: "   " }, null],
    ["key trimmed", { name: "work", key: " sk-1 " }, { key: "sk-1" }],
    ["only emptied values", { name: "work", base_url: "", model: "" }, null],
    ["emptied model with a key", { name: "work", model: "", key: "k" }, { model: "", key: "k" }],
  ])("%s", (_, draft, expected) => {
    expect(profilePatch(draft, e)).toEqual(expected);
  });
});
