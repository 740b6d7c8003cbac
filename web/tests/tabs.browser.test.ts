// Many tabs of one browser on one core, against the real core and the
// scripted model: a browser keeps six connections to a host, and each tab
// holds event streams, so the tabs share them. Every tab must load and see
// the answer while it streams, also after the tab holding the streams went.

import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Core, callCore, injected, newContext, startBrowser, startCore } from "./rig";

const chunk = (delta: object, finish: string | null = null) =>
  `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
const USAGE = `data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } })}\n\n`;

const firstPart = (text: string) => `Начало ответа на «${text}».`;
const rest = (text: string) => ` Конец ответа на «${text}».`;

let core: Core;
let browser: Browser;
let gates: string;
const gate = (name: string) => join(gates, name);
const release = (name: string) => writeFile(gate(name), "");

// An answer whose first part streams at once and whose rest waits at a gate.
const heldAnswer = (text: string) => ({
  kind: "sse",
  user_text: text,
  frames: [
    chunk({ role: "assistant", content: "" }),
    chunk({ content: firstPart(text) }),
    { text: chunk({ content: rest(text) }, "stop"), await_file: gate(text) },
    USAGE,
    "data: [DONE]\n\n",
  ],
});

const TEXTS = ["четыре вкладки", "шесть вкладок", "первая ушла", "после ухода", "седьмая сессия", "снова видна"];

beforeAll(async () => {
  gates = await mkdtemp(join(tmpdir(), "brelk-tabs-"));
  core = await startCore({ script: TEXTS.map(heldAnswer) });
  browser = await startBrowser();
});

afterAll(async () => {
  await browser?.close();
  await core?.stop();
  if (gates) await rm(gates, { recursive: true, force: true });
});

async function newSession(): Promise<string> {
  const made = await callCore(core, "POST", "/v1/sessions", { command_id: crypto.randomUUID(), surface: "web" });
  return made.body.id as string;
}

async function send(id: string, text: string): Promise<void> {
  const sent = await callCore(core, "POST", `/v1/sessions/${id}/messages`, {
    command_id: crypto.randomUUID(),
    text,
    attachment_ids: [],
  });
  expect(sent.status).toBeLessThan(300);
}

// `count` tabs of one browser profile on the session, each loaded.
async function openTabs(context: BrowserContext, id: string, count: number): Promise<Page[]> {
  const pages: Page[] = [];
  for (let i = 0; i < count; i++) {
    const page = await context.newPage();
    await page.goto(`${core.url}/?session=${id}`);
    pages.push(page);
  }
  // Loaded: the empty session's notice, or the transcript, shows in each.
  for (const page of pages) await page.waitForSelector(".feed .msg--system, .feed .msg--user", { timeout: 30_000 });
  return pages;
}

// Sends `text`; every tab shows the answer's first part while the rest is
// held, and the whole answer once it is let go.
async function everyTabStreams(pages: Page[], id: string, text: string): Promise<void> {
  await send(id, text);
  for (const page of pages) {
    await page.waitForFunction(
      (part) => Array.from(document.querySelectorAll(".msg--pending")).some((el) => el.textContent?.includes(part)),
      firstPart(text),
      { timeout: 30_000 },
    );
  }
  await release(text);
  for (const page of pages) {
    await page.waitForFunction(
      (whole) =>
        document.querySelector(".msg--pending") === null &&
        Array.from(document.querySelectorAll(".msg--assistant")).some((el) => el.textContent?.includes(whole)),
      firstPart(text) + rest(text),
      { timeout: 30_000 },
    );
  }
}

describe("tabs of one browser on one core", () => {
  it.each([
    [4, TEXTS[0]],
    [6, TEXTS[1]],
  ])("%i tabs of one session each load and see the answer stream", async (count, text) => {
    const id = await newSession();
    const context = await newContext(browser, injected(core));
    try {
      const pages = await openTabs(context, id, count);
      await everyTabStreams(pages, id, text);
      for (const page of pages) expect(await page.$(".msg--error")).toBeNull();
    } finally {
      await context.close();
    }
  });

  it("goes on streaming in the other tabs when the tab that opened the streams closes", async () => {
    const id = await newSession();
    const context = await newContext(browser, injected(core));
    try {
      const [first, ...others] = await openTabs(context, id, 5);
      await everyTabStreams([first, ...others], id, TEXTS[2]);
      await first.close();
      await everyTabStreams(others, id, TEXTS[3]);
      // A new tab loads beside them too.
      const late = await openTabs(context, id, 1);
      await late[0].waitForFunction(
        (whole) => Array.from(document.querySelectorAll(".msg--assistant")).some((el) => el.textContent?.includes(whole)),
        firstPart(TEXTS[3]) + rest(TEXTS[3]),
        { timeout: 30_000 },
      );
    } finally {
      await context.close();
    }
  });

  // Seven tabs of seven sessions: more session streams than a browser has
  // connections for one host, so those out of sight let theirs go.
  it("keeps tabs of many sessions going when the hidden ones let their streams go", async () => {
    const context = await newContext(browser, injected(core));
    const seen = (page: Page, shown: boolean) =>
      page.evaluate((visible) => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => !visible });
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (visible ? "visible" : "hidden") });
        document.dispatchEvent(new Event("visibilitychange"));
      }, shown);
    try {
      const ids: string[] = [];
      const pages: Page[] = [];
      for (let i = 0; i < 7; i++) {
        ids.push(await newSession());
        const [page] = await openTabs(context, ids[i], 1);
        pages.push(page);
        if (i < 6) await seen(page, false);
      }
      await everyTabStreams([pages[6]], ids[6], TEXTS[4]);
      await seen(pages[0], true);
      await everyTabStreams([pages[0]], ids[0], TEXTS[5]);
    } finally {
      await context.close();
    }
  });

  it("says so in a tab whose stream never opens, instead of staying silent", async () => {
    const context = await newContext(browser, injected(core));
    try {
      const page = await context.newPage();
      // As a browser out of connections for the host: the request never goes.
      await page.route("**/v1/events?*", () => {});
      await page.goto(core.url);
      await page.waitForSelector(".feed .msg--stalled", { timeout: 30_000 });
      expect(await page.textContent(".feed .msg--stalled")).toContain("события ядра не приходят");
    } finally {
      await context.close();
    }
  });
});
