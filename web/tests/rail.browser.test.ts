// The page's frame against the real core: the session rail with search and
// deletion, the open session in the address and the history, the two
// resizable borders, the dock sheet, the feed's bottom and the window title.

import type { Browser, BrowserContextOptions, Page, Request } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  type Core,
  type PageConnection,
  callCore,
  injected,
  newContext,
  sessionIds,
  startBrowser,
  startCore,
  writeTranscript,
} from "./rig";

let core: Core;
let browser: Browser;

const newId = sessionIds("7e1d2c3b-4a5f-4e6d-9c8b-");

const user = (text: string, ts = 1765700001) => ({ kind: "user", ts, text, source: "cli", parts: [] });
const answer = (text: string, ts = 1765700002) => ({ kind: "assistant", ts, text, tool_calls: [], reasoning: null });

async function session(text: string, meta: object = {}, more: object[] = []): Promise<string> {
  const id = newId();
  await writeTranscript(core, id, [user(text), answer(`ответ на «${text}»`), ...more], meta);
  return id;
}

const call = (method: string, path: string, body?: object) => callCore(core, method, path, body);

beforeAll(async () => {
  core = await startCore({
    script: [{ kind: "text", content: ["думаю"], finish_reason: null, usage: null, done: false, stall_ms: 100_000 }],
  });
  browser = await startBrowser();
});

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

interface Opened {
  page: Page;
  close(): Promise<void>;
}

async function open(
  query = "",
  options: BrowserContextOptions = {},
  connection: PageConnection = injected(core),
  storage: Record<string, string> = {},
): Promise<Opened> {
  const context = await newContext(browser, connection, { viewport: { width: 1400, height: 900 }, ...options });
  if (Object.keys(storage).length > 0) {
    await context.addInitScript((items) => {
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  // The core subscribes the page's global stream before it answers with the
  // head: a session made after that reaches the page.
  const subscribed = page.waitForResponse((r) => new URL(r.url()).pathname.endsWith("/v1/events"));
  await page.goto(`${core.url}/${query}`);
  expect((await subscribed).status()).toBe(200);
  await page.waitForSelector(".app");
  await page.waitForSelector(".feed > .msg--system", { state: "detached" }).catch(() => {});
  return { page, close: () => context.close() };
}

const url = (page: Page) => new URL(page.url());
const activeParam = (page: Page) => url(page).searchParams.get("session");
const entries = (page: Page) => page.evaluate(() => history.length);
const rowTitles = (page: Page) => page.$$eval(".rail__row .rail__title", (els) => els.map((e) => e.textContent));
const row = (title: string) => `.rail__row:has(.rail__title:text-is("${title}"))`;

describe("start of the page", () => {
  it("says loading until both the list and the model answered, and a failed model leaves the name empty", async () => {
    const context = await newContext(browser, injected(core), { viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    try {
      let release = () => {};
      const held = new Promise<void>((done) => (release = done));
      await page.route("**/v1/model", async (route) => {
        await held;
        await route.fulfill({ status: 500, contentType: "application/json", body: '{"error":{"code":"boom","message":"no model"}}' });
      });
      const listed = page.waitForResponse((r) => new URL(r.url()).pathname === "/v1/sessions");
      await page.goto(`${core.url}/`);
      await listed;
      await page.waitForSelector(".feed > .msg--system");
      expect(await page.textContent(".feed > .msg--system")).toBe("загрузка…");
      expect(await page.$(".hello")).toBeNull();
      release();
      await page.waitForSelector(".hello", { timeout: 10_000 });
      expect(await page.$(".feed > .msg--system")).toBeNull();
      expect(await page.textContent(".hello [data-fact=model]")).toBe("—");
      expect(await page.textContent(".sb--model-full")).toBe("—");
      expect(await page.$(".msg--error")).toBeNull();
    } finally {
      await context.close();
    }
  });
});

describe("search", () => {
  it("sends one search after quick typing, shows the hits of that text, and picks one", async () => {
    const wanted = await session("где живёт жираф-альбинос");
    await session("про слонов");
    const { page, close } = await open();
    try {
      await page.waitForSelector(row("про слонов"));
      const searches: Request[] = [];
      page.on("request", (r) => {
        if (new URL(r.url()).pathname === "/v1/search") searches.push(r);
      });
      // Every keystroke in one task of the page: a loaded machine cannot
      // stretch the gap between two of them past the search delay.
      await page.$eval(".rail__query", (el, text) => {
        const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
        for (let n = 1; n <= text.length; n++) {
          setValue.call(el, text.slice(0, n));
          el.dispatchEvent(new Event("input", { bubbles: true }));
        }
      }, "жираф-альб");
      await page.waitForSelector(".rail__list .rail__hit");
      expect(searches).toHaveLength(1);
      const asked = new URL(searches[0].url()).searchParams;
      expect([asked.get("q"), asked.get("limit")]).toEqual(["жираф-альб", "40"]);
      expect(await page.textContent(".rail__count")).toBe("найдено 1");
      expect(await page.textContent(".rail__list .rail__item .rail__title")).toBe("где живёт жираф-альбинос");
      expect(await page.textContent(".rail__list .rail__item .rail__meta")).toMatch(/ · 2 совпад\.$/);
      expect(await page.textContent(".rail__hit")).toContain("жираф");
      expect(searches).toHaveLength(1);

      await page.click(".rail__list .rail__item");
      await expect.poll(() => activeParam(page)).toBe(wanted);
      // Choosing clears the search.
      expect(await page.inputValue(".rail__query")).toBe("");
      await page.waitForSelector(row("про слонов"));
    } finally {
      await close();
    }
  });

  it("shows the list for blanks, says when nothing is found, and Escape empties the field", async () => {
    const { page, close } = await open();
    try {
      await page.waitForSelector(".rail__row");
      const searches: Request[] = [];
      page.on("request", (r) => {
        if (new URL(r.url()).pathname === "/v1/search") searches.push(r);
      });
      await page.fill(".rail__query", "   ");
      expect(await page.textContent(".rail__count")).toMatch(/^sessions \d+$/);
      expect(await page.$(".rail__row")).not.toBeNull();
      await page.fill(".rail__query", "такого-слова-нигде-нет");
      expect(await page.$(".rail__searching")).not.toBeNull();
      await page.waitForSelector(".rail__empty");
      expect(await page.textContent(".rail__empty")).toBe("ничего не найдено");
      expect(await page.textContent(".rail__count")).toBe("найдено 0");
      expect(await page.$(".rail__searching")).toBeNull();
      await page.press(".rail__query", "Escape");
      expect(await page.inputValue(".rail__query")).toBe("");
      await page.waitForSelector(".rail__row");
      expect(searches).toHaveLength(1);
    } finally {
      await close();
    }
  });
});

describe("search replies", () => {
  it("show only under the text they answer, however late they come", async () => {
    await session("старый слон");
    const { page, close } = await open();
    try {
      await page.waitForSelector(row("старый слон"));
      let release = () => {};
      const held = new Promise<void>((done) => (release = done));
      const asked: string[] = [];
      await page.route("**/v1/search?*", async (route) => {
        const q = new URL(route.request().url()).searchParams.get("q") ?? "";
        asked.push(q);
        if (q === "слон") await held;
        await route.continue();
      });
      await page.fill(".rail__query", "слон");
      await expect.poll(() => asked, { timeout: 10_000 }).toEqual(["слон"]);
      await page.fill(".rail__query", "слоновая-кость");
      await page.waitForSelector(".rail__empty", { timeout: 10_000 });
      const late = page.waitForResponse((r) => new URL(r.url()).searchParams.get("q") === "слон");
      release();
      await late;
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      expect(await page.textContent(".rail__count")).toBe("найдено 0");
      expect(await page.$(".rail__hit")).toBeNull();
      expect(asked).toEqual(["слон", "слоновая-кость"]);
    } finally {
      await close();
    }
  });
});

describe("deletion", () => {
  it("confirms one row at a time without picking it, and deleting the open session shows the greeting", async () => {
    const first = await session("удалить меня");
    await session("оставить меня");
    const { page, close } = await open(`?session=${first}`);
    try {
      await page.waitForSelector(row("оставить меня"));
      await page.hover(row("оставить меня"));
      await page.click(`${row("оставить меня")} .rail__trash`);
      expect(await page.getAttribute(row("оставить меня"), "data-removing")).toBe("true");
      await page.hover(row("удалить меня"));
      await page.click(`${row("удалить меня")} .rail__trash`);
      expect(await page.$$eval(".rail__row[data-removing=true] .rail__title", (els) => els.map((e) => e.textContent))).toEqual([
        "удалить меня",
      ]);
      await page.click(`${row("удалить меня")} .rail__no`);
      expect(await page.$(".rail__row[data-removing=true]")).toBeNull();
      await expect.poll(() => activeParam(page)).toBe(first);

      await page.hover(row("удалить меня"));
      await page.click(`${row("удалить меня")} .rail__trash`);
      await page.click(`${row("удалить меня")} .rail__yes`);
      await page.waitForSelector(".hello");
      expect(activeParam(page)).toBeNull();
      expect(await rowTitles(page)).not.toContain("удалить меня");
      expect(await rowTitles(page)).toContain("оставить меня");
      expect((await call("GET", `/v1/sessions/${first}`)).status).toBe(404);
      expect(await page.$(".msg--error")).toBeNull();
    } finally {
      await close();
    }
  });

  it("keeps a running session and shows the core's refusal", async () => {
    const made = await call("POST", "/v1/sessions", { command_id: crypto.randomUUID(), surface: "web" });
    const id = made.body.id as string;
    await call("POST", `/v1/sessions/${id}/messages`, { command_id: crypto.randomUUID(), text: "бегущая", attachment_ids: [] });
    let record: Record<string, unknown> = {};
    await expect
      .poll(async () => {
        record = (await call("GET", `/v1/sessions/${id}`)).body;
        return record.state;
      }, { timeout: 30_000 })
      .toBe("running");
    const { page, close } = await open();
    try {
      await page.waitForSelector(row("бегущая"));
      expect(await page.textContent(`${row("бегущая")} .rail__meta`)).toMatch(/ · web · running$/);
      await page.hover(row("бегущая"));
      await page.click(`${row("бегущая")} .rail__trash`);
      await page.click(`${row("бегущая")} .rail__yes`);
      // No session is open: the error still shows, under the greeting.
      await expect.poll(() => page.textContent(".msg--error .msg__main"), { timeout: 10_000 }).toBe("busy: session is running");
      expect(await rowTitles(page)).toContain("бегущая");
      expect((await call("GET", `/v1/sessions/${id}`)).status).toBe(200);
      await page.click(".msg--error .msg__dismiss");
      expect(await page.$(".msg--error")).toBeNull();
    } finally {
      await close();
      await call("POST", `/v1/sessions/${id}/stop`, { command_id: crypto.randomUUID(), run_id: record.run_id });
    }
  });
});

describe("the address", () => {
  it("adds no history entry for a pick, not even of the open session", async () => {
    const a = await session("адрес первый");
    const b = await session("адрес второй");
    const { page, close } = await open(`?session=${a}`);
    try {
      await page.waitForSelector(row("адрес второй"));
      const before = await entries(page);
      await page.click(`${row("адрес первый")} .rail__item`);
      await expect.poll(() => activeParam(page)).toBe(a);
      await page.click(`${row("адрес второй")} .rail__item`);
      await expect.poll(() => activeParam(page)).toBe(b);
      expect(await page.getAttribute(`${row("адрес второй")} .rail__item`, "aria-current")).toBe("true");
      await expect.poll(() => page.textContent(".msg--user .markdown"), { timeout: 10_000 }).toContain("адрес второй");
      expect(await entries(page)).toBe(before);
      expect(await page.evaluate(() => history.state)).toEqual({ session: b });
    } finally {
      await close();
    }
  });

  it("shows the dashboard over the session named with it, and closing removes only dash", async () => {
    const a = await session("под доской");
    const { page, close } = await open(`?session=${a}&dash=1`);
    try {
      await page.waitForSelector(".dash");
      expect(await page.getAttribute(".feed", "data-hidden")).toBe("true");
      expect(await page.$(".composer")).toBeNull();
      const before = await entries(page);
      await page.click(".dash [title='назад к ленте']");
      await page.waitForSelector(".dash", { state: "detached" });
      expect(url(page).search).toBe(`?session=${a}`);
      expect(await entries(page)).toBe(before);
      expect(await page.getAttribute(".feed", "data-hidden")).toBe("false");
      expect(await page.$(".composer")).not.toBeNull();
    } finally {
      await close();
    }
  });

  it("opens the dashboard as a new entry, and closing it steps back", async () => {
    const a = await session("до доски");
    const { page, close } = await open(`?session=${a}`);
    try {
      await page.waitForSelector(".rail__dash");
      const before = await entries(page);
      await page.click(".rail__dash");
      await page.waitForSelector(".dash");
      expect(url(page).searchParams.get("dash")).toBe("1");
      expect(await entries(page)).toBe(before + 1);
      await page.click(".dash [title='назад к ленте']");
      await page.waitForSelector(".dash", { state: "detached" });
      expect(url(page).search).toBe(`?session=${a}`);
      // The forward step brings it back.
      await page.goForward();
      await page.waitForSelector(".dash");
      await page.goBack();
      await page.waitForSelector(".dash", { state: "detached" });
    } finally {
      await close();
    }
  });

  it("keeps the dashboard's own entry when a session is picked under it, so closing still steps back", async () => {
    const a = await session("до доски, первая");
    const b = await session("под доской, вторая");
    const { page, close } = await open(`?session=${a}`);
    try {
      await page.waitForSelector(row("под доской, вторая"));
      const before = await entries(page);
      await page.click(".rail__dash");
      await page.waitForSelector(".dash");
      await page.click(`${row("под доской, вторая")} .rail__item`);
      await expect.poll(() => activeParam(page)).toBe(b);
      expect(url(page).searchParams.get("dash")).toBe("1");
      expect(await entries(page)).toBe(before + 1);

      await page.click(".dash [title='назад к ленте']");
      await page.waitForSelector(".dash", { state: "detached" });
      await expect.poll(() => url(page).search).toBe(`?session=${a}`);
      await expect.poll(() => page.textContent(".msg--user .markdown"), { timeout: 10_000 }).toContain("до доски, первая");
      // Left by a back step: the forward step shows the dashboard over the picked session.
      await page.goForward();
      await page.waitForSelector(".dash");
      expect(activeParam(page)).toBe(b);
      expect(await entries(page)).toBe(before + 1);
    } finally {
      await close();
    }
  });

  it("adds no second entry when the dashboard button is pressed with the dashboard open", async () => {
    const a = await session("доска дважды");
    const { page, close } = await open(`?session=${a}`);
    try {
      await page.waitForSelector(".rail__dash");
      const before = await entries(page);
      await page.click(".rail__dash");
      await page.waitForSelector(".dash");
      await page.click(".rail__dash");
      await page.click(".rail__dash");
      expect(await page.locator(".dash").count()).toBe(1);
      expect(url(page).searchParams.get("dash")).toBe("1");
      expect(await entries(page)).toBe(before + 1);

      // One back step leaves it for the entry it was opened on.
      await page.click(".dash [title='назад к ленте']");
      await page.waitForSelector(".dash", { state: "detached" });
      expect(url(page).search).toBe(`?session=${a}`);
      await page.goForward();
      await page.waitForSelector(".dash");
      expect(await entries(page)).toBe(before + 1);
    } finally {
      await close();
    }
  });

  it("gives a sub-agent its badge and a way back to the parent", async () => {
    const parent = await session("родительская задача");
    const child = await session("подзадача", { parent });
    const { page, close } = await open(`?session=${parent}`);
    try {
      await page.waitForSelector(row("родительская задача"));
      // Sub-agents stay out of the rail but count in the greeting's facts.
      expect(await rowTitles(page)).not.toContain("подзадача");
      await page.goto(`${core.url}/?session=${child}`);
      await page.waitForSelector(".topbar__badge");
      expect(await page.textContent(".topbar__title")).toBe("подагентподзадача");
      expect(await page.getAttribute(".topbar__back", "title")).toBe("к «родительская задача»");
      await expect.poll(() => page.textContent(".sb--grow"), { timeout: 10_000 }).toMatch(/^подагент · [a-z]+ · 2 записей$/);
      await page.click(".topbar__back");
      await expect.poll(() => activeParam(page), { timeout: 10_000 }).toBe(parent);
      await expect.poll(() => page.textContent(".topbar__title"), { timeout: 10_000 }).toBe("родительская задача");
      expect(await page.$(".topbar__badge")).toBeNull();
    } finally {
      await close();
    }
  });

  it("names the window after the open session, by mode", async () => {
    const a = await session("заголовок окна");
    const desktop = await open(`?session=${a}`);
    try {
      await expect.poll(() => desktop.page.title(), { timeout: 10_000 }).toBe("заголовок окна · desktop");
      await desktop.page.click(".rail__new");
      await expect.poll(() => desktop.page.title(), { timeout: 10_000 }).toBe("brelk");
    } finally {
      await desktop.close();
    }
    const web = await open(`?session=${a}`, {}, { kind: "stored", baseUrl: core.url, token: core.token });
    try {
      await expect.poll(() => web.page.title(), { timeout: 10_000 }).toBe("заголовок окна — brelk");
      expect(await web.page.textContent(".rail__ver")).toBe("web");
    } finally {
      await web.close();
    }
  });
});

describe("resizable borders", () => {
  const grip = (page: Page, side: "rail" | "dock") =>
    page.$eval(`.grip--${side}`, (el) => ({
      role: el.getAttribute("role"),
      orientation: el.getAttribute("aria-orientation"),
      now: Number(el.getAttribute("aria-valuenow")),
      min: Number(el.getAttribute("aria-valuemin")),
      max: Number(el.getAttribute("aria-valuemax")),
      focusable: (el as HTMLElement).tabIndex >= 0,
    }));
  const width = (page: Page, selector: string) => page.$eval(selector, (el) => el.getBoundingClientRect().width);
  const stored = (page: Page, key: string) => page.evaluate((k) => localStorage.getItem(k), key);

  it.each([
    [{ "brelk-rail-w": "500", "brelk-dock-w": "300" }, 248, 300],
    [{ "brelk-rail-w": "wide", "brelk-dock-w": "961" }, 248, 360],
    [{ "brelk-rail-w": "176", "brelk-dock-w": "960" }, 176, 960],
    [{}, 248, 360],
  ])("start from stored %o at rail %i and dock %i", async (storage, rail, dock) => {
    const { page, close } = await open("", { viewport: { width: 1900, height: 900 } }, injected(core), storage);
    try {
      expect(await grip(page, "rail")).toEqual({ role: "separator", orientation: "vertical", now: rail, min: 176, max: 420, focusable: true });
      expect(await grip(page, "dock")).toEqual({ role: "separator", orientation: "vertical", now: dock, min: 240, max: 960, focusable: true });
      expect(await width(page, ".rail")).toBe(rail);
      expect(await width(page, ".dock")).toBe(dock);
    } finally {
      await close();
    }
  });

  it("follow the pointer, store the width only when the drag ends, and clamp", async () => {
    const { page, close } = await open("", {}, injected(core), { "brelk-dock-w": "300" });
    try {
      const box = (await (await page.$(".grip--dock"))!.boundingBox())!;
      const y = box.y + box.height / 2;
      await page.mouse.move(box.x + 2, y);
      await page.mouse.down();
      await page.mouse.move(box.x + 2 - 60, y);
      await expect.poll(() => width(page, ".dock")).toBe(360);
      await page.mouse.move(box.x + 2 - 100, y);
      // A move is drawn in a later task of the page.
      await expect.poll(async () => (await grip(page, "dock")).now).toBe(400);
      await expect.poll(() => width(page, ".dock")).toBe(400);
      expect(await page.evaluate(() => getComputedStyle(document.body).cursor)).toBe("col-resize");
      expect(await stored(page, "brelk-dock-w")).toBe("300");
      await page.mouse.up();
      expect(await stored(page, "brelk-dock-w")).toBe("400");
      expect(await page.evaluate(() => getComputedStyle(document.body).cursor)).toBe("auto");

      const rail = (await (await page.$(".grip--rail"))!.boundingBox())!;
      await page.mouse.move(rail.x + 2, y);
      await page.mouse.down();
      await page.mouse.move(rail.x + 600, y);
      await page.mouse.up();
      expect((await grip(page, "rail")).now).toBe(420);
      expect(await stored(page, "brelk-rail-w")).toBe("420");
    } finally {
      await close();
    }
  });

  it("step by 16 with the arrow keys and go back to the default on a double click", async () => {
    const { page, close } = await open();
    try {
      await page.focus(".grip--rail");
      await page.keyboard.press("ArrowRight");
      expect((await grip(page, "rail")).now).toBe(264);
      expect(await stored(page, "brelk-rail-w")).toBe("264");
      await page.focus(".grip--dock");
      await page.keyboard.press("ArrowLeft");
      expect((await grip(page, "dock")).now).toBe(376);
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("ArrowRight");
      expect((await grip(page, "dock")).now).toBe(344);
      expect(await stored(page, "brelk-dock-w")).toBe("344");
      await page.dblclick(".grip--rail");
      expect((await grip(page, "rail")).now).toBe(248);
      expect(await stored(page, "brelk-rail-w")).toBe("248");
      expect(await width(page, ".rail")).toBe(248);
    } finally {
      await close();
    }
  });
});

describe("narrow windows", () => {
  it("open the dock sheet at start only when the address holds dock", async () => {
    const narrow = { viewport: { width: 1000, height: 800 } };
    const withDock = await open("?dock", narrow);
    try {
      expect(await withDock.page.getAttribute(".dock--sheet", "data-open")).toBe("true");
      await withDock.page.click(".dock--sheet .dock__close");
      expect(await withDock.page.$(".dock--sheet")).toBeNull();
      await withDock.page.click(".dock-toggle");
      expect(await withDock.page.getAttribute(".dock--sheet", "data-open")).toBe("true");
    } finally {
      await withDock.close();
    }
    const without = await open("", narrow);
    try {
      await without.page.waitForSelector(".hello");
      expect(await without.page.$(".dock--sheet")).toBeNull();
    } finally {
      await without.close();
    }
  });

  it("pull the rail out with the menu button, and a pick puts it away", async () => {
    await session("узкое окно");
    const { page, close } = await open("", { viewport: { width: 700, height: 800 } });
    try {
      expect(await page.getAttribute(".rail", "data-open")).toBe("false");
      await page.click(".burger");
      expect(await page.getAttribute(".rail", "data-open")).toBe("true");
      await page.click(`${row("узкое окно")} .rail__item`);
      expect(await page.getAttribute(".rail", "data-open")).toBe("false");
      expect(activeParam(page)).not.toBeNull();
    } finally {
      await close();
    }
  });
});

describe("the feed", () => {
  it("starts at the bottom, offers the way down once scrolled away, and follows it back", async () => {
    const turns = (word: string) => {
      const list: object[] = [];
      for (let i = 0; i < 60; i++) list.push(user(`${word} ${i}`, 1765700010 + i * 2), answer(`ответ ${i}\n\nещё строка`, 1765700011 + i * 2));
      return list;
    };
    // The feed is drawn from its end: the last question is there once it is.
    const lastQuestion = (word: string) => page.waitForSelector(`.msg--user .markdown p:text-is("${word} 59")`);
    const id = await session("длинная лента", {}, turns("вопрос"));
    await session("другая длинная лента", {}, turns("другой вопрос"));
    const { page, close } = await open(`?session=${id}`);
    try {
      await lastQuestion("вопрос");
      const distance = () => page.$eval(".feed", (el) => el.scrollHeight - el.scrollTop - el.clientHeight);
      await expect.poll(distance, { timeout: 10_000 }).toBeLessThanOrEqual(48);
      expect(await page.getAttribute(".feed__bottom", "data-show")).toBe("false");
      await page.$eval(".feed", (el) => el.scrollTo(0, 0));
      await expect.poll(() => page.getAttribute(".feed__bottom", "data-show"), { timeout: 10_000 }).toBe("true");
      expect(await page.getAttribute(".feed__bottom", "aria-label")).toBe("в конец ленты");
      await page.click(".feed__bottom");
      await expect.poll(distance, { timeout: 10_000 }).toBeLessThanOrEqual(48);
      expect(await page.getAttribute(".feed__bottom", "data-show")).toBe("false");

      // Another session opens at its own bottom, wherever the last one was read.
      await page.$eval(".feed", (el) => el.scrollTo(0, 0));
      await expect.poll(() => page.getAttribute(".feed__bottom", "data-show"), { timeout: 10_000 }).toBe("true");
      await page.click(`${row("другая длинная лента")} .rail__item`);
      await lastQuestion("другой вопрос");
      await expect.poll(distance, { timeout: 10_000 }).toBeLessThanOrEqual(48);
      expect(await page.getAttribute(".feed__bottom", "data-show")).toBe("false");
    } finally {
      await close();
    }
  });

  const ingest = async (id: string, events: object[]) => {
    const reply = await call("POST", `/v1/sessions/${id}/ingest`, { events });
    expect(reply.status, JSON.stringify(reply.body)).toBeLessThan(300);
  };

  // How far above the bottom the reader is when live text comes in.
  it.each([
    ["follows", 0],
    ["follows", 40],
    ["leaves where they are", 100],
    ["leaves where they are", 400],
  ])("live text %s a reader %i px above the bottom", async (what, above) => {
    const follows = what === "follows";
    const turns: object[] = [];
    for (let i = 0; i < 30; i++) turns.push(user(`вопрос ${i}`, 1765700010 + i * 2), answer(`ответ ${i}`, 1765700011 + i * 2));
    const id = await session(`лента в ${above} px`, {}, turns);
    const context = await newContext(browser, injected(core), { viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    // The core subscribes the stream before it answers; a delta sent before that is lost.
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === `/v1/sessions/${id}/events`);
    try {
      await page.goto(`${core.url}/?session=${id}`);
      expect((await answered).status()).toBe(200);
      await page.waitForFunction(() => document.querySelectorAll(".msg--user").length === 31);
      const feed = () =>
        page.$eval(".feed", (el) => ({ top: el.scrollTop, distance: el.scrollHeight - el.scrollTop - el.clientHeight }));
      await expect.poll(async () => (await feed()).distance).toBeLessThanOrEqual(48);
      await page.$eval(".feed", (el, px) => (el.scrollTop = el.scrollHeight - el.clientHeight - px), above);
      // The feed measures on its scroll event, which comes with a later frame.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      // The feed may still grow under a reader who is not at its bottom.
      const before = await feed();
      expect(before.distance).toBeGreaterThanOrEqual(above - 1);
      expect(before.distance <= 48).toBe(follows);
      expect(await page.getAttribute(".feed__bottom", "data-show")).toBe(String(before.distance > 192));

      await ingest(id, [{ type: "tool.started", run_id: "r-feed", call_id: "c1", name: "run", args: '{"command":"make"}' }]);
      await page.waitForSelector(".msg--pending .tool");
      await ingest(id, [{ type: "assistant.delta", run_id: "r-feed", kind: "content", text: "строка\n\n".repeat(20) + "конец" }]);
      await expect.poll(() => page.textContent(".msg--pending")).toContain("конец");
      if (follows) {
        await expect.poll(async () => (await feed()).distance).toBeLessThanOrEqual(48);
        expect(await page.getAttribute(".feed__bottom", "data-show")).toBe("false");
      } else {
        const after = await feed();
        expect(after.top).toBe(before.top);
        expect(after.distance).toBeGreaterThan(before.distance + 200);
      }
    } finally {
      await context.close();
    }
  });
});

// Last: the sessions it makes would slow every later test.
describe("the list", () => {
  it("draws every top-level session of a long list, in the core's order", async () => {
    for (let i = 0; i < 500; i++) await session(`длинный список ${i}`);
    const { page, close } = await open();
    try {
      const listed = (await call("GET", "/v1/sessions")).body.sessions as Array<{ parent?: string; title?: string }>;
      const top = listed.filter((s) => !s.parent);
      expect(top.length).toBeGreaterThanOrEqual(500);
      await page.waitForFunction((n) => document.querySelectorAll(".rail__row").length === n, top.length, { timeout: 30_000 });
      expect(await page.textContent(".rail__count")).toBe(`sessions ${top.length}`);
      expect(await rowTitles(page)).toEqual(top.map((s) => s.title));
    } finally {
      await close();
    }
  });
});

describe("sessions made elsewhere", () => {
  it("show in an open page's rail at once, with their time, and with their title from the first message", async () => {
    const { page, close } = await open();
    try {
      const made = await call("POST", "/v1/sessions", { command_id: crypto.randomUUID(), surface: "tui" });
      expect(made.status).toBe(201);
      const id = made.body.id as string;
      // No reload: the global stream tells of it, and a new one goes first.
      const firstRow = () =>
        page.evaluate(() => {
          const r = document.querySelector(".rail__row");
          return r === null ? null : { title: r.querySelector(".rail__title")?.textContent, meta: r.querySelector(".rail__meta")?.textContent };
        });
      await expect.poll(firstRow).toEqual({ title: "новая сессия", meta: "только что · tui" });
      const sent = await call("POST", `/v1/sessions/${id}/messages`, {
        command_id: crypto.randomUUID(),
        text: "проверь  список\nсессий из другого места",
        attachment_ids: [],
      });
      expect(sent.status).toBeLessThan(300);
      await expect.poll(async () => (await firstRow())?.title).toBe("проверь список сессий из другого места");
      expect((await firstRow())?.meta).toMatch(/^только что · tui/);
    } finally {
      await close();
    }
  });
});
