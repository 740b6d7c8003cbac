// The dashboard against the real core: ticket files in the core's tickets
// directory, a review made by a finished `brelk review`, and the page's
// address as the only place its tab and filters live.

import type { Browser, Locator, Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Core, injected, lookAt, newContext, runBrelk, startBrowser, startCore, writeTicket, writeTranscript } from "./rig";

let core: Core;
let browser: Browser;

const REVIEWED = "4d0e0b22-0000-4000-8000-0000000000a1";
const OTHER = "4d0e0b22-0000-4000-8000-0000000000a2";
const FILTER_PARAMS = ["q", "status", "kind", "hits", "weight", "date", "sort", "dir"];

// A ticket file: its fields under its title, or as front matter between
// two "---" lines, the way the core files them.
const ticket = (fields: Record<string, string>, symptom: string, frontMatter = false) =>
  [
    ...(frontMatter ? ["---"] : ["# тикет"]),
    ...Object.entries(fields).map(([k, v]) => `${k}: ${v}`),
    ...(frontMatter ? ["---"] : []),
    "",
    "## Симптом",
    "",
    symptom,
    "",
    "## Подробности",
    "",
    "Текст **тикета** с картинкой ![схема](http://127.0.0.1:9/x.png).",
    "",
  ].join("\n");

beforeAll(async () => {
  core = await startCore({ script: [{ kind: "text", content: ["ревью: сессия прошла **чисто**"] }] });
  browser = await startBrowser();
  const now = Math.floor(Date.now() / 1000);
  const day = 86_400;
  await writeTicket(core, "slow-grep.md", ticket({ status: "open", kind: "perf", weight: "~2,5 ч", hits: "3", target: "Tools/Grep" }, "grep по логу идёт минуту"), now - 3600);
  await writeTicket(core, "crash-start.md", ticket({ status: "Closed ", kind: "bug", weight: "3", hits: "1" }, "падает при `старте`", true), now - 2 * day);
  await writeTicket(core, "old-docs.md", ticket({ status: "open", kind: "docs", weight: "1", hits: "0" }, "устаревшая справка"), now - 40 * day);
  await writeTicket(core, "perf-index.md", ticket({ status: "done", kind: "perf", weight: "10", hits: "5" }, "индекс строится долго"), now - 10 * day);
  // The core lists this name but refuses it in the ticket route.
  await writeTicket(core, "bad name.md", ticket({ status: "open", kind: "bug", weight: "2", hits: "2" }, "имя с пробелом"), now - 5 * day);

  await writeTranscript(core, REVIEWED, [
    { kind: "user", ts: 1765700003, text: "почини сборку", source: "surface", parts: [] },
    { kind: "assistant", ts: 1765700004, text: "Починил.", tool_calls: [], reasoning: null },
  ]);
  await writeTranscript(core, OTHER, [{ kind: "user", ts: 1765700003, text: "другая", source: "surface", parts: [] }]);
  const review = await runBrelk(core, ["review", "--session", REVIEWED]);
  expect(review.code, review.stderr).toBe(0);
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

async function open(query: string, before?: (page: Page) => Promise<unknown>) {
  const context = await newContext(browser, injected(core), { viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  if (before) await before(page);
  await page.goto(`${core.url}/${query}`);
  await page.waitForSelector(".app");
  return { page, close: () => context.close() };
}

const params = (page: Page) => new URL(page.url()).searchParams;
const cardNames = (page: Page) =>
  page.locator(".dash__list .dash__card").evaluateAll((els) => els.map((e) => e.getAttribute("data-name")));
const select = (page: Page, label: string) => page.locator(".dash__select", { hasText: label }).locator("select");
const sortButton = (page: Page, label: string) => page.locator(".dash__sorts").getByRole("button", { name: label, exact: true });
const card = (page: Page, name: string) => page.locator(`.dash__card[data-name="${name}"]`);
// The element's tag and its text, exactly.
const paragraph = (locator: Locator) => locator.evaluate((el) => [el.tagName, el.textContent ?? ""]);

describe("tickets", () => {
  it("keeps its filters in the address: they survive a reload, defaults are never written, \"сброс\" removes them all", async () => {
    const { page, close } = await open("?dash=1");
    try {
      await expect.poll(() => cardNames(page)).toEqual(["slow-grep", "crash-start", "bad name", "perf-index", "old-docs"]);
      expect(await page.locator(".dash__shown").textContent()).toBe("показано 5");
      expect(await page.getByRole("tab", { name: /тикеты/ }).textContent()).toBe("тикеты 5");
      expect(await select(page, "kind").locator("option").allTextContents()).toEqual(["любой", "bug", "docs", "perf"]);
      expect(await select(page, "вес").locator("option").allTextContents()).toEqual(["любой", "1", "2", "~2,5 ч", "3", "10"]);

      const entries = await page.evaluate(() => history.length);
      await select(page, "статус").selectOption("open");
      await select(page, "kind").selectOption("perf");
      await sortButton(page, "hits").click();
      await expect.poll(() => [...params(page)].filter(([k]) => FILTER_PARAMS.includes(k))).toEqual([
        ["status", "open"],
        ["kind", "perf"],
        ["sort", "hits"],
      ]);
      await expect.poll(() => cardNames(page)).toEqual(["slow-grep"]);
      await select(page, "статус").selectOption("all");
      await expect.poll(() => cardNames(page)).toEqual(["perf-index", "slow-grep"]);
      expect(params(page).has("status")).toBe(false);
      await page.getByPlaceholder("поиск по имени и симптому").fill("  ИНДЕКС ");
      await expect.poll(() => params(page).get("q")).toBe("ИНДЕКС");
      // Every change replaced the entry it was made on.
      expect(await page.evaluate(() => history.length)).toBe(entries);

      await page.reload();
      await expect.poll(() => cardNames(page)).toEqual(["perf-index"]);
      expect(await select(page, "kind").inputValue()).toBe("perf");
      expect(await page.getByPlaceholder("поиск по имени и симптому").inputValue()).toBe("ИНДЕКС");
      expect(await sortButton(page, "hits ↓").getAttribute("aria-pressed")).toBe("true");

      await page.getByPlaceholder("поиск по имени и симптому").press("Escape");
      await expect.poll(() => cardNames(page)).toEqual(["perf-index", "slow-grep"]);
      expect(params(page).has("q")).toBe(false);
    } finally {
      await close();
    }

    const all = "?session=" + OTHER + "&dash=1&q=x&status=closed&kind=bug&hits=1&weight=3&date=7&sort=name&dir=desc";
    const again = await open(all);
    try {
      // Until the tickets are in, the list is empty as well, under "загружаю…".
      await expect.poll(() => again.page.locator(".dash__empty").textContent()).toBe("под фильтры ничего не подошло");
      expect(await cardNames(again.page)).toEqual([]);
      await again.page.getByRole("button", { name: "сброс" }).click();
      await expect.poll(() => [...params(again.page)]).toEqual([["session", OTHER], ["dash", "1"]]);
      await expect.poll(() => cardNames(again.page)).toHaveLength(5);
    } finally {
      await again.close();
    }
  });

  it("falls back to the defaults for unknown values, and sorts by the clicked key", async () => {
    const { page, close } = await open("?dash=1&status=Open&hits=9&sort=size&dir=up&date=365");
    try {
      await expect.poll(() => cardNames(page)).toHaveLength(5);
      expect(await select(page, "статус").inputValue()).toBe("all");
      expect(await sortButton(page, "дата ↓").getAttribute("aria-pressed")).toBe("true");
      await sortButton(page, "дата ↓").click();
      await expect.poll(() => cardNames(page)).toEqual(["old-docs", "perf-index", "bad name", "crash-start", "slow-grep"]);
      await sortButton(page, "имя").click();
      await expect.poll(() => cardNames(page)).toEqual(["bad name", "crash-start", "old-docs", "perf-index", "slow-grep"]);
      expect(params(page).get("sort")).toBe("name");
      expect(params(page).get("dir")).toBe("asc");
      expect(await sortButton(page, "имя ↑").getAttribute("aria-pressed")).toBe("true");
      await sortButton(page, "вес").click();
      await expect.poll(() => cardNames(page)).toEqual(["perf-index", "crash-start", "slow-grep", "bad name", "old-docs"]);
      expect(params(page).has("dir")).toBe(false);
      // A card shows its badges; a closed one is marked so.
      const head = card(page, "slow-grep").locator(".dash__badge");
      expect(await head.allTextContents()).toEqual(["open", "perf", "hits 3", "w 2.5", "Tools/Grep"]);
      expect(await card(page, "crash-start").getAttribute("data-open")).toBe("false");
      expect(await paragraph(card(page, "crash-start").locator(".dash__symptom"))).toEqual(["P", "падает при `старте`"]);
    } finally {
      await close();
    }
  });

  it("reads a ticket with front matter: the fields in its chips, its body as Markdown from the first heading, its symptom as written", async () => {
    const { page, close } = await open("?dash=1");
    try {
      const crash = card(page, "crash-start");
      await crash.waitFor();
      expect(await crash.locator(".dash__badge").allTextContents()).toEqual(["Closed", "bug", "hits 1", "w 3"]);
      // The symptom is a paragraph of plain text, backticks and all.
      expect(await paragraph(crash.locator(".dash__symptom"))).toEqual(["P", "падает при `старте`"]);
      await crash.locator(".dash__card-head").click();
      const body = crash.locator(".dash__text .markdown");
      await body.waitFor();
      expect(await body.locator("hr").count()).toBe(0);
      expect(await body.textContent()).not.toContain("hits:");
      expect(await body.locator(":scope > *").first().textContent()).toBe("Симптом");
      await lookAt(page, "dashboard-front-matter");
    } finally {
      await close();
    }
  });

  it("shows a failing ticket text on its own card only, also when the failure comes after another card was opened", async () => {
    let releaseBad = () => {};
    const held = new Promise<void>((done) => (releaseBad = done));
    const asked: string[] = [];
    const { page, close } = await open("?dash=1", (p) =>
      p.route("**/v1/tickets/*", async (route: Route) => {
        const name = decodeURIComponent(new URL(route.request().url()).pathname.split("/").pop() ?? "");
        asked.push(name);
        if (name === "bad name" && asked.filter((n) => n === name).length === 1) await held;
        await route.continue();
      }),
    );
    try {
      await expect.poll(() => cardNames(page)).toHaveLength(5);
      await card(page, "bad name").locator(".dash__card-head").click();
      await expect.poll(() => card(page, "bad name").locator(".dash__loading").textContent()).toBe("загружаю…");
      await card(page, "slow-grep").locator(".dash__card-head").click();
      const good = card(page, "slow-grep");
      const text = good.locator(".dash__text .markdown");
      await expect.poll(() => text.locator("strong").textContent()).toBe("тикета");
      // Images stay text in a ticket.
      expect(await text.locator("img").count()).toBe(0);
      expect(await text.textContent()).toContain("схема");
      expect(await card(page, "bad name").getAttribute("data-expanded")).toBe("false");

      const failed = page.waitForResponse((r) => r.url().includes("/v1/tickets/bad%20name"));
      releaseBad();
      expect((await failed).status()).toBe(400);
      await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
      expect(await page.locator(".dash__error").count()).toBe(0);
      expect(await good.locator(".dash__loading").count()).toBe(0);
      expect(await good.locator(".markdown strong").textContent()).toBe("тикета");

      // Opened again, the failed text is asked again and its error shows in its card.
      await card(page, "bad name").locator(".dash__card-head").click();
      await expect.poll(() => card(page, "bad name").locator(".dash__error").textContent()).toBe(
        "invalid: invalid ticket name",
      );
      expect(await page.locator(".dash__error").count()).toBe(1);
      // A text once loaded is not asked for again.
      await good.locator(".dash__card-head").click();
      await expect.poll(() => good.locator(".markdown strong").textContent()).toBe("тикета");
      expect(await page.locator(".dash__error").count()).toBe(0);
      expect(asked.filter((n) => n === "slow-grep")).toHaveLength(1);
      expect(asked.filter((n) => n === "bad name")).toHaveLength(2);
    } finally {
      await close();
    }
  });

  it("shows a failed listing as no tickets with the core's text in the error line, and failed reviews silently", async () => {
    const { page, close } = await open(`?session=${OTHER}&dash=1`, async (p) => {
      await p.route("**/v1/tickets", (route) =>
        route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: { code: "storage", message: "нет доступа" } }) }),
      );
      await p.route("**/v1/reviews", (route) => route.fulfill({ status: 500, body: "oops" }));
    });
    try {
      await expect.poll(() => page.locator(".dash__empty").textContent()).toBe("ядро не отдало ни одного тикета");
      expect(await page.getByRole("tab", { name: /тикеты/ }).textContent()).toBe("тикеты 0");
      await page.getByRole("tab", { name: /ревью/ }).click();
      await expect.poll(() => params(page).get("dashTab")).toBe("reviews");
      await expect.poll(() => page.locator(".dash__empty").textContent()).toMatch(/^ревью пока не было/);
      await page.getByRole("button", { name: "← назад" }).click();
      await expect.poll(() => page.locator(".msg--error").textContent()).toContain("storage: нет доступа");
      expect(await page.locator(".msg--error").count()).toBe(1);
    } finally {
      await close();
    }
  });
});

describe("reviews and the way back", () => {
  it("opens the reviewed session, and the back step returns to the dashboard", async () => {
    const { page, close } = await open(`?session=${OTHER}`);
    try {
      const start = await page.evaluate(() => history.length);
      await page.getByRole("button", { name: "тикеты и ревью" }).click();
      await page.waitForSelector(".dash");
      expect(params(page).get("dash")).toBe("1");
      expect(await page.evaluate(() => history.length)).toBe(start + 1);
      expect(await page.locator(".feed").getAttribute("data-hidden")).toBe("true");
      expect(await page.locator(".composer").count()).toBe(0);

      await page.getByRole("tab", { name: /ревью/ }).click();
      const review = page.locator(".dash__card--review");
      await expect.poll(() => review.count()).toBe(1);
      expect(await page.getByRole("tab", { name: /ревью/ }).textContent()).toBe("ревью 1");
      // Headed by the reviewed session's id, its summary a paragraph as the core wrote it.
      expect(await review.locator(".dash__name").textContent()).toBe(REVIEWED);
      expect(await review.locator(".dash__badge").textContent()).toBe("ok");
      expect(await review.locator(".dash__badge").getAttribute("data-tone")).toBe("ok");
      expect(await paragraph(review.locator(".dash__symptom"))).toEqual(["P", "ревью: сессия прошла **чисто**"]);
      expect(await review.locator(".dash__card-head").getAttribute("title")).toBe(`открыть сессию ${REVIEWED}`);

      await review.locator(".dash__card-head").click();
      await expect.poll(() => params(page).get("session")).toBe(REVIEWED);
      expect(params(page).has("dash")).toBe(false);
      expect(await page.locator(".dash").count()).toBe(0);
      await expect.poll(() => page.locator(".msg--assistant").first().textContent()).toContain("Починил.");

      await page.goBack();
      await page.waitForSelector(".dash");
      expect(params(page).get("session")).toBe(OTHER);
      expect(params(page).get("dashTab")).toBe("reviews");
      await expect.poll(() => review.count()).toBe(1);

      // The dashboard's own entry: "← назад" steps back out of it.
      await page.getByRole("button", { name: "← назад" }).click();
      await expect.poll(() => page.locator(".dash").count()).toBe(0);
      expect(params(page).has("dash")).toBe(false);
      expect(params(page).get("session")).toBe(OTHER);
      expect(await page.evaluate(() => history.length)).toBe(start + 2);
    } finally {
      await close();
    }
  });

  it("closes a dashboard the page was loaded with by removing the parameter in place", async () => {
    const { page, close } = await open(`?session=${OTHER}&dash=1&kind=bug`);
    try {
      await page.waitForSelector(".dash");
      const entries = await page.evaluate(() => history.length);
      await page.getByRole("button", { name: "← назад" }).click();
      await expect.poll(() => page.locator(".dash").count()).toBe(0);
      expect([...params(page)]).toEqual([["session", OTHER], ["kind", "bug"]]);
      expect(await page.evaluate(() => history.length)).toBe(entries);
      expect(await page.locator(".feed").getAttribute("data-hidden")).not.toBe("true");
    } finally {
      await close();
    }
  });
});
