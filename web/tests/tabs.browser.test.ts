// Many tabs of one browser on one core, against the real core and the
// scripted model: a browser keeps six connections to a host, and each tab
// holds event streams, so the tabs share them, with Web Locks or without.
// Every tab must load and see the answer while it streams, also after the
// tab holding the streams went; a change of hands loses no session and is
// no lost core; and a tab that cannot get through says so.

import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, BrowserContext, Page, Response, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { STREAM_SLOTS } from "../src/sharedStream";
import { type Core, callCore, injected, newContext, sessionIds, startBrowser, startCore, writeTranscript } from "./rig";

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

// The texts of the runs, one a case; none holds another (a reply is keyed
// to any message that holds its text).
const TEXTS = {
  four: "четыре вкладки (замки)",
  six: "шесть вкладок (замки)",
  fourInsecure: "четыре вкладки (без замков)",
  sixInsecure: "шесть вкладок (без замков)",
  gone: "первая ушла (замки)",
  afterGone: "после ухода (замки)",
  goneInsecure: "первая ушла (без замков)",
  afterGoneInsecure: "после ухода (без замков)",
  reloaded: "одна вкладка обновлена (без замков)",
  inSight: "ответ вкладке на виду (без хранилища)",
  seventh: "седьмая сессия",
  shownAgain: "снова видна",
  freed: "после освободившегося слота",
};

// A page served over plain http to another machine is no secure context: it
// has no Web Locks (nor randomUUID); the tabs must share the streams anyway.
const LOCKS: Array<[string, boolean]> = [
  ["with Web Locks", false],
  ["without Web Locks", true],
];

// The texts the windows of many sessions send, each answered at once.
const windowText = (count: number, insecure: boolean, i: number) =>
  `окно ${i + 1} из ${count}${insecure ? " (без замков)" : " (замки)"}`;
const windowAnswer = (text: string) => `Ответ на «${text}».`;
const WINDOW_CASES: Array<[number, string, boolean]> = [6, 8].flatMap((count) =>
  LOCKS.map(([how, insecure]) => [count, how, insecure] as [number, string, boolean]),
);
const windowReplies = WINDOW_CASES.flatMap(([count, , insecure]) =>
  Array.from({ length: count }, (_, i) => {
    const text = windowText(count, insecure, i);
    return { kind: "text", user_text: text, content: windowAnswer(text) };
  }),
);

beforeAll(async () => {
  gates = await mkdtemp(join(tmpdir(), "brelk-tabs-"));
  core = await startCore({ script: [...Object.values(TEXTS).map(heldAnswer), ...windowReplies] });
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

// A context of one browser profile; `insecure` takes away what a page that
// is no secure context lacks.
// Without `store` too, the page has not even IndexedDB to share them by.
async function tabsContext(insecure: boolean, store = true): Promise<BrowserContext> {
  const context = await newContext(browser, injected(core));
  if (insecure) {
    await context.addInitScript((noStore) => {
      delete (Navigator.prototype as { locks?: unknown }).locks;
      delete (Crypto.prototype as { randomUUID?: unknown }).randomUUID;
      if (noStore) Object.defineProperty(window, "indexedDB", { configurable: true, value: undefined });
    }, !store);
  }
  return context;
}

const EMPTY = "сессия пуста — напиши первое сообщение.";

// `count` tabs of one browser profile on the session, each loaded: the
// empty session's notice, or the transcript, shows in each.
async function openTabs(context: BrowserContext, id: string, count: number): Promise<Page[]> {
  const pages: Page[] = [];
  for (let i = 0; i < count; i++) {
    const page = await context.newPage();
    await page.goto(`${core.url}/?session=${id}`);
    pages.push(page);
  }
  for (const page of pages) {
    await page.waitForFunction(
      (empty) =>
        document.querySelector(".feed .msg--user") !== null ||
        Array.from(document.querySelectorAll(".feed .msg--system")).some((el) => el.textContent === empty),
      EMPTY,
      { timeout: 30_000 },
    );
  }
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

const isPath = (path: string) => (r: Response) => new URL(r.url()).pathname === path;

// Fakes a tab brought to the front or put behind another.
const seen = (page: Page, shown: boolean) =>
  page.evaluate((visible) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => !visible });
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (visible ? "visible" : "hidden") });
    document.dispatchEvent(new Event("visibilitychange"));
  }, shown);

// Holds every global stream the context opens from now on, until let go.
async function holdGlobalStreams(context: BrowserContext) {
  let letGo = () => {};
  const released = new Promise<void>((done) => (letGo = done));
  let asked = () => {};
  const opening = new Promise<void>((done) => (asked = done));
  await context.route("**/v1/events?*", async (route: Route) => {
    asked();
    await released;
    await route.continue();
  });
  return { opening, letGo };
}

// From now on, whether the top bar has said at any moment that the core is
// out of reach.
async function watchOffline(page: Page): Promise<() => Promise<boolean>> {
  await page.evaluate(() => {
    const w = window as unknown as { offlineSeen: boolean };
    const look = () => document.querySelector('.topbar .chip[data-offline="true"]') !== null;
    w.offlineSeen = look();
    new MutationObserver((records) => {
      if (look() || records.some((r) => r.oldValue === "true")) w.offlineSeen = true;
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-offline"], attributeOldValue: true });
  });
  return () => page.evaluate(() => (window as unknown as { offlineSeen: boolean }).offlineSeen);
}

const newId = sessionIds("5ab0c4d2-61e7-4f38-a9d1-");
const row = (title: string) => `.rail__row .rail__title:text-is("${title}")`;

describe("tabs of one browser on one core", () => {
  it.each([
    [4, ...LOCKS[0], TEXTS.four],
    [6, ...LOCKS[0], TEXTS.six],
    [4, ...LOCKS[1], TEXTS.fourInsecure],
    [6, ...LOCKS[1], TEXTS.sixInsecure],
  ] as const)("%i tabs of one session %s each load and see the answer stream", async (count, _how, insecure, text) => {
    const id = await newSession();
    const context = await tabsContext(insecure);
    try {
      const pages = await openTabs(context, id, count);
      expect(await pages[0].evaluate(() => navigator.locks === undefined)).toBe(insecure);
      await everyTabStreams(pages, id, text);
      for (const page of pages) expect(await page.$(".msg--error")).toBeNull();
    } finally {
      await context.close();
    }
  });

  it.each([
    [...LOCKS[0], TEXTS.gone, TEXTS.afterGone],
    [...LOCKS[1], TEXTS.goneInsecure, TEXTS.afterGoneInsecure],
  ])("goes on streaming in the other tabs when the tab that opened the streams closes, %s", async (_how, insecure, before, after) => {
    const id = await newSession();
    const context = await tabsContext(insecure);
    try {
      const [first, ...others] = await openTabs(context, id, 5);
      await everyTabStreams([first, ...others], id, before);
      await first.close();
      await everyTabStreams(others, id, after);
      // A new tab loads beside them too.
      const late = await openTabs(context, id, 1);
      await late[0].waitForFunction(
        (whole) => Array.from(document.querySelectorAll(".msg--assistant")).some((el) => el.textContent?.includes(whole)),
        firstPart(after) + rest(after),
        { timeout: 30_000 },
      );
    } finally {
      await context.close();
    }
  });

  it("takes the streams again in a lone tab reloaded without Web Locks", async () => {
    const id = await newSession();
    const context = await tabsContext(true);
    try {
      const [page] = await openTabs(context, id, 1);
      const global = page.waitForResponse(isPath("/v1/events"));
      const own = page.waitForResponse(isPath(`/v1/sessions/${id}/events`));
      await page.reload();
      expect((await global).status()).toBe(200);
      expect((await own).status()).toBe(200);
      await everyTabStreams([page], id, TEXTS.reloaded);
    } finally {
      await context.close();
    }
  });

  // Nothing to share the streams by: each tab opens its own, and lets them
  // go while out of sight, so four tabs still fit the browser's connections.
  it("without Web Locks or IndexedDB keeps only the tab in sight streaming, and one brought to the front catches up", async () => {
    const id = await newSession();
    const context = await tabsContext(true, false);
    try {
      const pages: Page[] = [];
      for (let i = 0; i < 4; i++) {
        const [page] = await openTabs(context, id, 1);
        if (i < 3) await seen(page, false);
        pages.push(page);
      }
      expect(await pages[3].evaluate(() => typeof indexedDB)).toBe("undefined");
      await everyTabStreams([pages[3]], id, TEXTS.inSight);
      await seen(pages[0], true);
      await pages[0].waitForFunction(
        (whole) => Array.from(document.querySelectorAll(".msg--assistant")).some((el) => el.textContent?.includes(whole)),
        firstPart(TEXTS.inSight) + rest(TEXTS.inSight),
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
    try {
      const ids: string[] = [];
      const pages: Page[] = [];
      for (let i = 0; i < 7; i++) {
        ids.push(await newSession());
        const [page] = await openTabs(context, ids[i], 1);
        pages.push(page);
        if (i < 6) await seen(page, false);
      }
      await everyTabStreams([pages[6]], ids[6], TEXTS.seventh);
      await seen(pages[0], true);
      await everyTabStreams([pages[0]], ids[0], TEXTS.shownAgain);
    } finally {
      await context.close();
    }
  });
});

// Windows of one browser in sight at once, each on a session of its own:
// more session streams than a browser keeps connections to a host. Every
// window still sends, and sees its answer; those whose stream waits for a
// connection say so and catch up from the history.
describe("windows of many sessions in sight at once", () => {
  it.each(WINDOW_CASES)("%i windows %s each send and see their answer", async (count, _how, insecure) => {
    const context = await tabsContext(insecure);
    try {
      const ids: string[] = [];
      const pages: Page[] = [];
      for (let i = 0; i < count; i++) {
        ids.push(await newSession());
        const [page] = await openTabs(context, ids[i], 1);
        pages.push(page);
      }
      for (const page of pages) expect(await page.evaluate(() => document.visibilityState)).toBe("visible");
      // Every send at once, none waiting for the one before.
      await Promise.all(
        pages.map(async (page, i) => {
          await page.fill(".composer__field", windowText(count, insecure, i));
          await page.press(".composer__field", "Enter");
        }),
      );
      for (const [i, page] of pages.entries()) {
        const answer = windowAnswer(windowText(count, insecure, i));
        await page.waitForFunction(
          (whole) => Array.from(document.querySelectorAll(".msg--assistant")).some((el) => el.textContent?.includes(whole)),
          answer,
          { timeout: 60_000 },
        );
        // The send is over once its reloads are back, which may be after the answer shows.
        await expect.poll(() => page.inputValue(".composer__field"), { timeout: 30_000 }).toBe("");
        expect(await page.$(".msg--error")).toBeNull();
      }
      // The core took every message, each in its own session.
      for (const [i, id] of ids.entries()) {
        const history = await callCore(core, "GET", `/v1/sessions/${id}/history`);
        const texts = (history.body.messages as Array<{ role: string; content: unknown }>)
          .filter((m) => m.role === "user")
          .map((m) => m.content);
        expect(texts).toEqual([windowText(count, insecure, i)]);
      }
      // A few windows follow live; the others say why.
      const queued = async (list: Page[]) =>
        (await Promise.all(list.map((page) => page.$(".feed .msg--queued")))).filter((el) => el !== null).length;
      await expect.poll(() => queued(pages), { timeout: 30_000 }).toBe(count - STREAM_SLOTS);
      // A window closed frees a connection: one that waited follows live then.
      const live = await Promise.all(pages.map((page) => page.$(".feed .msg--queued").then((el) => el === null)));
      const closed = live.indexOf(true);
      await pages[closed].close();
      const left = pages.filter((_, i) => i !== closed);
      await expect.poll(() => queued(left), { timeout: 30_000 }).toBe(count - 1 - STREAM_SLOTS);
    } finally {
      await context.close();
    }
  });
});

describe("the global stream changing hands", () => {
  const cases = LOCKS.flatMap(([how, insecure]) => (["closes", "reloads"] as const).map((action) => [action, how, insecure] as const));
  it.each(cases)(
    "when the tab holding it %s (%s), the others list a session made meanwhile and never say the core is out of reach",
    async (action, how, insecure) => {
      const context = await tabsContext(insecure);
      try {
        const first = await context.newPage();
        const subscribed = first.waitForResponse(isPath("/v1/events"));
        await first.goto(core.url);
        expect((await subscribed).status()).toBe(200);
        const others: Page[] = [];
        for (let i = 0; i < 2; i++) {
          const page = await context.newPage();
          await page.goto(core.url);
          others.push(page);
        }
        for (const page of [first, ...others]) await page.waitForSelector(".hello", { timeout: 30_000 });
        const offline = await Promise.all(others.map(watchOffline));

        // The session is written while no tab has the stream: only the list
        // can tell of it.
        const held = await holdGlobalStreams(context);
        if (action === "closes") await first.close();
        else await first.reload();
        await held.opening;
        const title = `записана при смене рук: ${action}, ${how}`;
        await writeTranscript(core, newId(), [{ kind: "user", ts: 1765700001, text: title, source: "cli", parts: [] }]);
        held.letGo();

        const pages = action === "closes" ? others : [first, ...others];
        for (const page of pages) await page.waitForSelector(row(title), { timeout: 30_000 });
        for (const saw of offline) expect(await saw()).toBe(false);
      } finally {
        await context.close();
      }
    },
  );
});

describe("a tab whose streams cannot get through", () => {
  // What never gets through, and whether a tab opened later shares it (a
  // stream) or asks for itself (a request).
  it.each([
    ["the global stream", "**/v1/events?*", true],
    ["the session's stream", "**/v1/sessions/*/events?*", true],
    ["the session's history", "**/v1/sessions/*/history*", false],
  ])("says so when %s never answers, and so does a tab opened after it that shares it", async (_what, pattern, shared) => {
    const id = await newSession();
    const context = await newContext(browser, injected(core));
    try {
      const page = await context.newPage();
      // As a browser out of connections for the host: the request never goes.
      await page.route(pattern, () => {});
      await page.goto(`${core.url}/?session=${id}`);
      await page.waitForSelector(".feed .msg--stalled", { timeout: 30_000 });
      expect(await page.textContent(".feed .msg--stalled")).toContain("события ядра не приходят");
      if (shared) {
        // It joins after the first tab said so, and learns how the stream stands.
        const late = await context.newPage();
        await late.goto(`${core.url}/?session=${id}`);
        await late.waitForSelector(".feed .msg--stalled", { timeout: 30_000 });
      }
    } finally {
      await context.close();
    }
  });

  // Tabs of four sessions in sight: three hold the session streams' slots
  // (with the global stream, four of the six connections a browser keeps to
  // a host), and the fourth waits for one. It says so, still loads and
  // sends, and follows live once another tab is put behind and lets its
  // stream go.
  it("waits for a stream's slot saying so, and streams live once another tab lets its stream go", async () => {
    const context = await newContext(browser, injected(core));
    const opened = async (id: string) => {
      const page = await context.newPage();
      await page.goto(`${core.url}/?session=${id}`);
      await page.waitForSelector(`.feed .msg--system:text-is("${EMPTY}")`, { timeout: 30_000 });
      return page;
    };
    try {
      const pages: Page[] = [];
      for (let i = 0; i < 3; i++) {
        const id = await newSession();
        const streamed = context.waitForEvent("response", { predicate: isPath(`/v1/sessions/${id}/events`) });
        pages.push(await opened(id));
        expect((await streamed).status()).toBe(200);
      }
      const id = await newSession();
      let asked = false;
      context.on("request", (r) => {
        if (new URL(r.url()).pathname === `/v1/sessions/${id}/events`) asked = true;
      });
      const late = await opened(id);
      await late.waitForSelector(".feed .msg--queued", { timeout: 30_000 });
      expect(await late.textContent(".feed .msg--queued")).toContain("ход не виден вживую");
      expect(await late.$(".feed .msg--stalled")).toBeNull();
      expect(asked).toBe(false);

      const streamed = context.waitForEvent("response", {
        predicate: isPath(`/v1/sessions/${id}/events`),
        timeout: 30_000,
      });
      await seen(pages[1], false);
      expect((await streamed).status()).toBe(200);
      await late.waitForSelector(".feed .msg--queued", { state: "detached", timeout: 30_000 });
      await everyTabStreams([late], id, TEXTS.freed);
    } finally {
      await context.close();
    }
  });
});

// Last: it takes the core away for a while.
describe("the global stream coming back", () => {
  it("lists a session made while it was away, once it is open again", async () => {
    const context = await newContext(browser, injected(core));
    try {
      const page = await context.newPage();
      const subscribed = page.waitForResponse(isPath("/v1/events"));
      await page.goto(core.url);
      expect((await subscribed).status()).toBe(200);
      await page.waitForSelector(".hello", { timeout: 30_000 });

      await core.kill();
      await expect.poll(() => page.getAttribute(".topbar .chip", "data-offline"), { timeout: 30_000 }).toBe("true");
      const held = await holdGlobalStreams(context);
      await core.startAgain();
      await held.opening;
      const title = "записана, пока поток был прерван";
      await writeTranscript(core, newId(), [{ kind: "user", ts: 1765700001, text: title, source: "cli", parts: [] }]);
      held.letGo();

      await page.waitForSelector(row(title), { timeout: 30_000 });
      await expect.poll(() => page.getAttribute(".topbar .chip", "data-offline"), { timeout: 30_000 }).toBe("false");
    } finally {
      await context.close();
    }
  });
});
