// Light, dark or whatever the system prefers. The colours follow the root's
// data-theme alone (see tokens.css), so "auto" tracks the system without any
// script; this module only chooses the value and remembers it.

import { type StorageLike, pageStorage } from "./connection";

export type ThemeChoice = "auto" | "light" | "dark";

export const THEME_CHOICES: readonly ThemeChoice[] = ["auto", "light", "dark"];
export const THEME_KEY = "brelk-theme";

export function isThemeChoice(value: unknown): value is ThemeChoice {
  return typeof value === "string" && (THEME_CHOICES as readonly string[]).includes(value);
}

function pageSearch(): string {
  return globalThis.location?.search ?? "";
}

export function themeFromUrl(search: string = pageSearch()): ThemeChoice | null {
  const value = new URLSearchParams(search).get("theme");
  return isThemeChoice(value) ? value : null;
}

function storedTheme(storage: StorageLike | null): ThemeChoice | null {
  try {
    const value = storage?.getItem(THEME_KEY);
    return isThemeChoice(value) ? value : null;
  } catch {
    return null;
  }
}

export function initialTheme(search: string = pageSearch(), storage: StorageLike | null = pageStorage()): ThemeChoice {
  return themeFromUrl(search) ?? storedTheme(storage) ?? "auto";
}

// A theme forced by the URL is for this page only: the stored choice is kept
// for later pages without the parameter.
export function applyTheme(
  choice: ThemeChoice,
  search: string = pageSearch(),
  storage: StorageLike | null = pageStorage(),
): void {
  document.documentElement.dataset.theme = choice;
  if (themeFromUrl(search) !== null) return;
  try {
    storage?.setItem(THEME_KEY, choice);
  } catch {
    // storage refused: the choice lasts for this page
  }
}
