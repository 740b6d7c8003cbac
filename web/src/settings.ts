// The client's own preferences. The URL query wins over what is stored, and
// what is in force is written back, so a value given in the URL is kept.

import { type StorageLike, pageStorage } from "./connection";

export interface ClientSettings {
  showRecall: boolean;
}

export const SETTINGS_KEY = "brelk-settings";

const DEFAULTS: ClientSettings = { showRecall: false };

export function loadSettings(storage: StorageLike | null = pageStorage()): ClientSettings {
  try {
    const value = JSON.parse(storage?.getItem(SETTINGS_KEY) ?? "null") as unknown;
    if (typeof value !== "object" || value === null) return { ...DEFAULTS };
    const showRecall = (value as { showRecall?: unknown }).showRecall;
    return { showRecall: typeof showRecall === "boolean" ? showRecall : DEFAULTS.showRecall };
  } catch {
    return { ...DEFAULTS };
  }
}

export function saveSettings(settings: ClientSettings, storage: StorageLike | null = pageStorage()): void {
  try {
    storage?.setItem(SETTINGS_KEY, JSON.stringify({ showRecall: settings.showRecall }));
  } catch {
    // storage full or refused: the settings hold for this page only
  }
}

export function initialSettings(
  search: string = globalThis.location?.search ?? "",
  storage: StorageLike | null = pageStorage(),
): ClientSettings {
  const recall = new URLSearchParams(search).get("recall");
  const settings =
    recall === "1" ? { showRecall: true } : recall === "0" ? { showRecall: false } : loadSettings(storage);
  saveSettings(settings, storage);
  return settings;
}
