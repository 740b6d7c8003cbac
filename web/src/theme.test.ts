import { describe, expect, it } from "vitest";
import type { StorageLike } from "./connection";
import { initialTheme, themeFromUrl } from "./theme";

function storageWith(value: string | null): StorageLike {
  return { getItem: () => value, setItem: () => undefined, removeItem: () => undefined };
}

describe("themeFromUrl", () => {
  it.each([
    ["?theme=dark", "dark"],
    ["?theme=light&session=x", "light"],
    ["?session=x&theme=auto", "auto"],
    ["?theme=Dark", null],
    ["?theme=", null],
    ["?theme=blue", null],
    ["", null],
  ])("%j → %j", (search, choice) => {
    expect(themeFromUrl(search)).toBe(choice);
  });
});

describe("initialTheme", () => {
  const refusing: StorageLike = {
    getItem: () => {
      throw new DOMException("denied", "SecurityError");
    },
    setItem: () => undefined,
    removeItem: () => undefined,
  };

  it.each([
    ["the URL wins over storage", "?theme=dark", storageWith("light"), "dark"],
    ["an invalid URL value is ignored", "?theme=neon", storageWith("light"), "light"],
    ["stored choice", "", storageWith("dark"), "dark"],
    ["an invalid stored value becomes auto", "", storageWith("sepia"), "auto"],
    ["nothing stored", "", storageWith(null), "auto"],
    ["storage refused", "", refusing, "auto"],
    ["no storage", "", null, "auto"],
  ])("%s", (_name, search, storage, choice) => {
    expect(initialTheme(search, storage)).toBe(choice);
  });
});
