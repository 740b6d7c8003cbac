// What the provider group decides on its own: which actions an entry allows,
// the names it proposes, and what a form sends.

export interface ProviderEntry {
  name: string;
  base_url: string;
  model: string;
  key_env: string;
  key_set: boolean;
  active: boolean;
  complete: boolean;
  implicit?: boolean;
}

export interface ProviderPreset {
  name: string;
  base_url: string;
  model: string;
}

export interface ProviderDraft {
  name: string;
  base_url?: string;
  model?: string;
  key?: string;
}

export interface EffectiveProvider {
  base_url?: string;
  model?: string;
  key_env?: string;
  key_set?: boolean;
}

const DEFAULT_PROFILE_NAME = "провайдер";

export function uniqueProfileName(base: string, taken: Iterable<string>): string {
  const wanted = base.trim() || DEFAULT_PROFILE_NAME;
  const names = new Set(taken);
  if (!names.has(wanted)) return wanted;
  for (let n = 2; n <= 999; n++) {
    const candidate = `${wanted}-${n}`;
    if (!names.has(candidate)) return candidate;
  }
  return wanted;
}

export function newProfileDraft(entries: ProviderEntry[]): ProviderDraft {
  return { name: uniqueProfileName(DEFAULT_PROFILE_NAME, entries.map((e) => e.name)) };
}

export function presetDraft(preset: ProviderPreset, entries: ProviderEntry[]): ProviderDraft {
  return {
    name: uniqueProfileName(preset.name, entries.map((e) => e.name)),
    base_url: preset.base_url,
    model: preset.model,
  };
}

export function activationBlocker(entry: ProviderEntry): string | null {
  if (entry.active) return "уже активен";
  if (!entry.complete) return "нет модели или адреса";
  if (entry.implicit) return "профиль из конфига: заведи свой, чтобы переключаться";
  return null;
}

export function removalBlocker(entry: ProviderEntry): string | null {
  if (entry.implicit) return "это ключи самого конфига, а не профиль";
  if (entry.active) return "активный: сначала переключись на другой";
  return null;
}

function withoutTrailingSlashes(text: string): string {
  return text.replace(/\/+$/, "");
}

// "работает: " is followed by this: the address without scheme and trailing
// slashes, and the model.
export function workingText(effective: EffectiveProvider | null | undefined): string {
  const address = withoutTrailingSlashes((effective?.base_url ?? "").trim().replace(/^https?:\/\//, ""));
  const model = effective?.model ?? "";
  return `${address || "(адрес не задан)"} · ${model || "(модель не задана)"}`;
}

// The first profile of a core becomes its active one; any later one does not.
export function activatesOnCreate(entries: ProviderEntry[]): boolean {
  return entries.every((e) => e.implicit === true);
}

// The body of a new profile; fields the user never touched stay out.
export function createBody(draft: ProviderDraft, entries: ProviderEntry[]): Record<string, unknown> {
  const body: Record<string, unknown> = { name: draft.name.trim() };
  if (draft.base_url !== undefined) body.base_url = draft.base_url;
  if (draft.model !== undefined) body.model = draft.model;
  if (draft.key !== undefined) body.key = draft.key;
  body.activate = activatesOnCreate(entries);
  return body;
}

// What an edit changes, or null when there is nothing to send.
export function profilePatch(draft: ProviderDraft, entry: ProviderEntry): Record<string, string> | null {
  const patch: Record<string, string> = {};
  if (draft.base_url !== undefined) {
    const address = draft.base_url.trim();
    if (withoutTrailingSlashes(address) !== withoutTrailingSlashes(entry.base_url)) patch.base_url = address;
  }
  if (draft.model !== undefined) {
    const model = draft.model.trim();
    if (model !== entry.model) patch.model = model;
  }
  if (draft.key !== undefined && draft.key.trim() !== "") patch.key = draft.key.trim();
  const values = Object.values(patch);
  if (values.length === 0 || values.every((v) => v === "")) return null;
  return patch;
}
