// The built client as the core serves it: page shell, assets, themes and the
// layout rules at their breakpoints.

import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import type { Browser, BrowserContextOptions, Page, Request } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  type Core,
  type PageConnection,
  TEST_MODEL,
  WEB_ROOT,
  coreHasSessions,
  injected,
  newContext,
  startBrowser,
  startCore,
} from "./rig";

// Screenshots for a person to look at; not compared by the tests.
const SHOTS = join(WEB_ROOT, "test-output");

let core: Core;
let browser: Browser;

beforeAll(async () => {
  core = await startCore();
  browser = await startBrowser();
  await mkdir(SHOTS, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

interface Opened {
  page: Page;
  requests: Request[];
  close(): Promise<void>;
}

async function openClient(
  query = "",
  options: BrowserContextOptions = {},
  connection: PageConnection = injected(core),
  before?: (page: Page) => Promise<void>,
): Promise<Opened> {
  const context = await newContext(browser, connection, options);
  const page = await context.newPage();
  const requests: Request[] = [];
  page.on("request", (r) => requests.push(r));
  if (before) await before(page);
  await page.goto(`${core.url}/${query}`);
  await page.waitForSelector(".app");
  return { page, requests, close: () => context.close() };
}

const LIGHT_PAPER = "rgb(238, 234, 225)";
const DARK_PAPER = "rgb(13, 13, 13)";

function bodyBackground(page: Page): Promise<string> {
  return page.evaluate(() => getComputedStyle(document.body).backgroundColor);
}

function storedTheme(page: Page): Promise<string | null> {
  return page.evaluate(() => localStorage.getItem("brelk-theme"));
}

describe("page shell", () => {
  it("is served with its language, theme, title, icon and one script and stylesheet", async () => {
    const reply = await fetch(`${core.url}/`);
    expect(reply.status).toBe(200);
    const html = await reply.text();
    // Before any script: the attributes are in the served text itself.
    expect(html).toMatch(/<html lang="ru" data-theme="auto">/);
    expect(html).toContain("<title>brelk — web</title>");
    // The browser's theme colour follows the system, whatever the page's choice.
    expect(html).toContain('<meta name="theme-color" content="#eeeae1" media="(prefers-color-scheme: light)" />');
    expect(html).toContain('<meta name="theme-color" content="#0d0d0d" media="(prefers-color-scheme: dark)" />');
    expect(html).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0" />');
    expect(html).toContain('<link rel="icon" type="image/svg+xml" href="/favicon.svg" />');
    expect(html).toContain('<div id="root"></div>');
    expect(html.match(/<script type="module"[^>]* src="\/assets\/index-[\w-]{8}\.js"><\/script>/g)).toHaveLength(1);
    expect(html.match(/<link rel="stylesheet"[^>]* href="\/assets\/index-[\w-]{8}\.css">/g)).toHaveLength(1);
    const icon = await fetch(`${core.url}/favicon.svg`);
    expect(icon.status).toBe(200);
    expect(await icon.text()).toContain('fill="#ccff00"');
  });

  it("shows the core's model in the root view", async () => {
    const { page, close } = await openClient();
    try {
      await expect.poll(() => page.textContent(".hello [data-fact=model]")).toBe(TEST_MODEL);
      expect(await page.textContent(".sb--model-full")).toBe(TEST_MODEL);
      expect(await page.textContent(".rail__ver")).toBe("desktop");
    } finally {
      await close();
    }
  });

  it("never asks another host, fonts of both weights and of math included", async () => {
    const { page, requests, close } = await openClient();
    try {
      await page.evaluate(async () => {
        const probe = document.createElement("div");
        probe.innerHTML =
          '<span style="font-weight:400">Привет, мир</span><b style="font-weight:700">Жирный текст</b>' +
          '<span style="font-family:KaTeX_Main">x</span><span style="font-family:KaTeX_Math;font-style:italic">y</span>';
        document.body.append(probe);
        await Promise.all([
          document.fonts.load('400 16px "JetBrains Mono"', "Привет"),
          document.fonts.load('700 16px "JetBrains Mono"', "Жирный"),
          document.fonts.load('16px "KaTeX_Main"', "x"),
          document.fonts.load('italic 16px "KaTeX_Math"', "y"),
        ]);
        await document.fonts.ready;
      });
      const origin = new URL(core.url).origin;
      const urls = requests.map((r) => r.url());
      expect(urls.filter((u) => new URL(u).origin !== origin)).toEqual([]);
      const fonts = urls.filter((u) => /\.(woff2?|ttf)$/.test(u)).map((u) => new URL(u).pathname);
      expect(fonts).toEqual(
        expect.arrayContaining([
          expect.stringMatching(/^\/assets\/jetbrains-mono-cyrillic-400-normal-[\w-]{8}\.woff2$/),
          expect.stringMatching(/^\/assets\/jetbrains-mono-cyrillic-700-normal-[\w-]{8}\.woff2$/),
          expect.stringMatching(/^\/assets\/KaTeX_Main-Regular-[\w-]{8}\.woff2$/),
          expect.stringMatching(/^\/assets\/KaTeX_Math-Italic-[\w-]{8}\.woff2$/),
        ]),
      );
      for (const r of requests) expect((await r.response())?.status(), r.url()).toBeLessThan(400);
    } finally {
      await close();
    }
  });

  it("counts the core's sessions in the root view", async (ctx) => {
    if (!(await coreHasSessions(core))) ctx.skip();
    for (let n = 0; n < 2; n++) {
      const made = await fetch(`${core.url}/v1/sessions`, {
        method: "POST",
        headers: { Authorization: `Bearer ${core.token}`, "Content-Type": "application/json" },
        body: JSON.stringify({ command_id: crypto.randomUUID(), surface: "web" }),
      });
      expect(made.status).toBe(201);
      // Listed once its transcript holds input: the run of a first message writes it.
      const { id } = await made.json();
      const sent = await fetch(`${core.url}/v1/sessions/${id}/messages`, {
        method: "POST",
        headers: { Authorization: `Bearer ${core.token}`, "Content-Type": "application/json" },
        body: JSON.stringify({ command_id: crypto.randomUUID(), text: "привет" }),
      });
      expect(sent.status).toBe(202);
    }
    await expect
      .poll(async () => {
        const listed = await fetch(`${core.url}/v1/sessions`, { headers: { Authorization: `Bearer ${core.token}` } });
        return (await listed.json()).sessions.length;
      })
      .toBe(2);
    const { page, close } = await openClient();
    try {
      await expect.poll(() => page.textContent(".hello [data-fact=sessions]")).toBe("2");
      expect(await page.textContent(".rail__section .rail__count")).toBe("sessions 2");
      expect(await page.$(".error-line")).toBeNull();
    } finally {
      await close();
    }
  });
});

// The theme bar lives in the settings dialog, which "?settings" opens.
describe("themes", () => {
  it("?theme=dark forces dark for this page and stores nothing", async () => {
    const { page, close } = await openClient("?theme=dark&settings", {}, injected(core), async (p) => {
      await p.addInitScript(() => localStorage.setItem("brelk-theme", "auto"));
    });
    try {
      expect(await page.getAttribute("html", "data-theme")).toBe("dark");
      expect(await bodyBackground(page)).toBe(DARK_PAPER);
      expect(await page.getAttribute('.themebar button[title="theme: dark"]', "aria-pressed")).toBe("true");
      await page.click(".themebar >> text=lgt");
      expect(await page.getAttribute("html", "data-theme")).toBe("light");
      expect(await bodyBackground(page)).toBe(LIGHT_PAPER);
      expect(await page.getAttribute('.themebar button[title="theme: light"]', "aria-pressed")).toBe("true");
      expect(await storedTheme(page)).toBe("auto");
    } finally {
      await close();
    }
  });

  it("a stored value outside the three becomes auto, and auto is stored", async () => {
    const { page, close } = await openClient("?settings", {}, injected(core), async (p) => {
      await p.addInitScript(() => {
        if (!sessionStorage.getItem("seeded")) {
          localStorage.setItem("brelk-theme", "sepia");
          sessionStorage.setItem("seeded", "1");
        }
      });
    });
    try {
      expect(await page.getAttribute("html", "data-theme")).toBe("auto");
      expect(await storedTheme(page)).toBe("auto");
      await page.click(".themebar >> text=drk");
      expect(await storedTheme(page)).toBe("dark");
      await page.reload();
      await page.waitForSelector(".app");
      expect(await page.getAttribute("html", "data-theme")).toBe("dark");
    } finally {
      await close();
    }
  });

  it("auto follows the system's colour scheme without a reload; light stays light", async () => {
    const { page, close } = await openClient("?settings", { colorScheme: "light" });
    try {
      expect(await bodyBackground(page)).toBe(LIGHT_PAPER);
      await page.emulateMedia({ colorScheme: "dark" });
      expect(await bodyBackground(page)).toBe(DARK_PAPER);
      expect(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme)).toBe("dark");
      await page.click(".themebar >> text=lgt");
      expect(await bodyBackground(page)).toBe(LIGHT_PAPER);
      await page.click(".themebar >> text=sys");
      expect(await bodyBackground(page)).toBe(DARK_PAPER);
      await page.emulateMedia({ colorScheme: "light" });
      expect(await bodyBackground(page)).toBe(LIGHT_PAPER);
    } finally {
      await close();
    }
  });

  it("the theme bar names its buttons", async () => {
    const { page, close } = await openClient("?settings");
    try {
      const buttons = await page.$$eval(".themebar[role=group][aria-label=theme] button", (list) =>
        list.map((b) => [b.textContent, b.getAttribute("title"), b.getAttribute("aria-pressed")]),
      );
      expect(buttons).toEqual([
        ["sys", "theme: по системе", "true"],
        ["lgt", "theme: light", "false"],
        ["drk", "theme: dark", "false"],
      ]);
    } finally {
      await close();
    }
  });
});

interface LayoutFacts {
  columns: number;
  dock: string;
  dockGrip: string;
  dockToggle: string;
  burger: string;
  railPosition: string;
  modelShown: string;
}

function layoutFacts(page: Page): Promise<LayoutFacts> {
  return page.evaluate(() => {
    const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
    return {
      columns: style(".app").gridTemplateColumns.split(" ").length,
      dock: style(".dock:not(.dock--sheet)").display,
      dockGrip: style(".grip--dock").display,
      dockToggle: style(".dock-toggle").display,
      burger: style(".burger").display,
      railPosition: style(".rail").position,
      modelShown: [".sb--model-full", ".sb--model-short"].filter((q) => style(q).display !== "none").join(" "),
    };
  });
}

describe("layout at the breakpoints", () => {
  it.each([
    [1241, { columns: 5, dock: "block", dockGrip: "block", dockToggle: "none", burger: "none", railPosition: "static", modelShown: ".sb--model-full" }],
    [1240, { columns: 3, dock: "none", dockGrip: "none", dockToggle: "block", burger: "none", railPosition: "static", modelShown: ".sb--model-full" }],
    [761, { columns: 3, dock: "none", dockGrip: "none", dockToggle: "block", burger: "none", railPosition: "static", modelShown: ".sb--model-full" }],
    [760, { columns: 1, dock: "none", dockGrip: "none", dockToggle: "block", burger: "block", railPosition: "fixed", modelShown: ".sb--model-short" }],
  ])("at %i px", async (width, facts) => {
    const { page, close } = await openClient("", { viewport: { width, height: 800 } });
    try {
      await expect.poll(() => page.textContent(".hello [data-fact=model]")).toBe(TEST_MODEL);
      expect(await layoutFacts(page)).toEqual(facts);
      await page.screenshot({ path: join(SHOTS, `layout-${width}.png`) });
    } finally {
      await close();
    }
  });

  it("at 1240 px the dock opens as a sheet over the window", async () => {
    const { page, close } = await openClient("", { viewport: { width: 1240, height: 800 } });
    try {
      await page.click(".dock-toggle");
      const sheet = await page.waitForSelector(".dock--sheet[data-open=true]");
      await expect
        .poll(() => sheet.evaluate((el) => [getComputedStyle(el).position, getComputedStyle(el).zIndex, el.getBoundingClientRect().left]))
        .toEqual(["fixed", "20", 0]);
    } finally {
      await close();
    }
  });

  it("at 760 px the rail is a drawer that slides in, and stands still under reduced motion", async () => {
    const { page, close } = await openClient("", { viewport: { width: 760, height: 800 } });
    try {
      expect(await page.$eval(".rail", (el) => getComputedStyle(el).visibility)).toBe("hidden");
      expect(await page.$eval(".rail", (el) => getComputedStyle(el).transitionDuration)).not.toMatch(/^0s(, 0s)*$/);
      await page.click(".burger");
      await expect.poll(() => page.$eval(".rail", (el) => el.getBoundingClientRect().left)).toBe(0);
      expect(await page.$eval(".rail", (el) => getComputedStyle(el).width)).toBe("244px");
      await page.emulateMedia({ reducedMotion: "reduce" });
      expect(await page.$eval(".rail", (el) => getComputedStyle(el).transitionDuration)).toMatch(/^0s(, 0s)*$/);
    } finally {
      await close();
    }
  });
});
