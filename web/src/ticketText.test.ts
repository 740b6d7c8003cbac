import { describe, expect, it } from "vitest";
import { ticketBody } from "./ticketText";

describe("ticketBody", () => {
  it.each([
    ["front matter goes", "---\nstatus: open\nhits: 1\n---\n\n## Симптом\nпадает", "## Симптом\nпадает"],
    ["CRLF lines", "---\r\nstatus: open\r\n---\r\n## Симптом\r\n", "## Симптом\r\n"],
    ["no front matter: as it is", "## Симптом\n---\nниже", "## Симптом\n---\nниже"],
    ["an opening rule with no closing one stays", "---\nпросто текст", "---\nпросто текст"],
    ["a rule later in the text stays", "---\na: 1\n---\nтекст\n---\nещё", "текст\n---\nещё"],
    ["empty", "", ""],
  ])("%s", (_, text, body) => {
    expect(ticketBody(text)).toBe(body);
  });
});
