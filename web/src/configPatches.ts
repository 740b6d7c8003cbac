// The one-key changes that the instance group sends with PUT /v1/config,
// each computed from what a control holds and what the core last answered.

export interface ConfigValues {
  active_provider: string;
  base_url: string;
  model: string;
  subagent_model: string;
  max_turns: number;
  review_min_turns: number;
  review_idle_seconds: number;
  timeout_seconds: number;
  memory_enabled: boolean;
  memory_recall: string;
  memory_retain: boolean;
  reduce_output: boolean;
  attachments: boolean;
  [key: string]: unknown;
}

export type ConfigPatch = Record<string, string | number | boolean>;

// A limit switched back on starts again from this many turns.
export const RESTORED_MAX_TURNS = 200;

export function modelPatch(text: string, current: string): ConfigPatch | null {
  const model = text.trim();
  return model !== "" && model !== current ? { model } : null;
}

// An emptied field clears the sub-agent model.
export function subagentModelPatch(text: string, current: string): ConfigPatch | null {
  const model = text.trim();
  return model !== current ? { subagent_model: model } : null;
}

export type NumberKey = "review_min_turns" | "review_idle_seconds" | "timeout_seconds";

export const NUMBER_MINIMUM: Record<NumberKey, number> = {
  review_min_turns: 0,
  review_idle_seconds: 0,
  timeout_seconds: 1,
};

// The field's text read as a number, as the browser's number fields give
// it: an emptied field reads as 0.
export function numberPatch(key: NumberKey, text: string, current: number): ConfigPatch | null {
  const value = Number(text);
  if (!Number.isFinite(value) || value < NUMBER_MINIMUM[key] || value === current) return null;
  return { [key]: value };
}

export function maxTurnsPatch(unlimited: boolean): ConfigPatch {
  return { max_turns: unlimited ? 0 : RESTORED_MAX_TURNS };
}

export type MemoryToggle = "enabled" | "recall" | "retain";

export function memoryPatch(toggle: MemoryToggle, values: ConfigValues): ConfigPatch {
  switch (toggle) {
    case "enabled":
      return { memory_enabled: !values.memory_enabled };
    case "recall":
      return { memory_recall: values.memory_recall === "always" ? "off" : "always" };
    case "retain":
      return { memory_retain: !values.memory_retain };
  }
}

export function maxTurnsNote(maxTurns: number): string {
  return maxTurns === 0
    ? "цикл не упирается в потолок; держат бюджет контекста и провайдер"
    : `сейчас ${maxTurns} ходов на запуск`;
}

// A path with "/" separators shows as its file name; one written with
// backslashes only (a Windows core) is shown whole.
export function configFileName(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash < 0 ? path : path.slice(slash + 1);
}

export function providerText(values: ConfigValues): { text: string; title: string } {
  return {
    text: values.active_provider || "(ключи конфига)",
    title: values.base_url || values.model,
  };
}

// The groups whose route a core lacks say so instead of failing: its
// failure text names the 404 or the "not_found" code.
export function meansUnsupported(text: string): boolean {
  return text.includes("not_found") || text.includes("404");
}
