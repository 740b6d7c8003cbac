// Writing, attaching, sending and stopping from the page, against the real
// core and the scripted model: what reaches the core, in which order, and
// what the page keeps when something fails.

import type { Browser, BrowserContextOptions, Page, Request } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Core, callCore, injected, newContext, startBrowser, startCore, writeTranscript } from "./rig";

const LIMIT = 2048;
// The model's turn that never ends by itself: content, then silence.
const STALLED = { kind: "text", content: ["идёт"], finish_reason: null, usage: null, done: false, stall_ms: 100_000 };
// The sessions whose delete is refused while they run, and whether each is open.
const REFUSED: Array<[string, boolean]> = [
  ["the open session", true],
  ["another session, from the greeting", false],
];
const runningTitle = (what: string) => `бежит: ${what}`;

let core: Core;
let browser: Browser;

beforeAll(async () => {
  core = await startCore({
    config: [`max_attachment_bytes = ${LIMIT}`],
    // Each reply is keyed to the text its test sends, so a run stopped before
    // it asked the model takes no reply meant for a later test.
    script: [
      { kind: "text", content: ["Готово", ": оба ", "файла ", "на месте"], delay_ms: 300, user_text: "посмотри файлы" },
      { kind: "text", content: "Второй раз удачно", user_text: "три файла" },
      { ...STALLED, user_text: "долгое дело" },
      { ...STALLED, user_text: "жди" },
      { kind: "text", content: "Новая после удаления", user_text: "новая" },
      ...REFUSED.map(([what]) => ({ ...STALLED, user_text: runningTitle(what) })),
      // Late enough for the send's own reload to be read before the run ends.
      { kind: "text", content: "Свежий ответ", head_delay_ms: 1500, user_text: "ответь свежо" },
      // Unkeyed, for the message of files alone, which has no text of its own;
      // last, so every other message finds its own reply first.
      { kind: "text", content: "Файл без слов принят" },
    ],
  });
  browser = await startBrowser();
});

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

const call = (method: string, path: string, body?: object) => callCore(core, method, path, body);

async function open(query = "", options: BrowserContextOptions = {}) {
  const context = await newContext(browser, injected(core), { viewport: { width: 1400, height: 900 }, ...options });
  const page = await context.newPage();
  await page.goto(`${core.url}/${query}`);
  await page.waitForSelector(".app");
  return { page, close: () => context.close() };
}

function watchPosts(page: Page, pattern: RegExp): Request[] {
  const seen: Request[] = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && pattern.test(new URL(r.url()).pathname)) seen.push(r);
  });
  return seen;
}

const names = (page: Page) => page.$$eval(".composer__file .composer__name", (els) => els.map((e) => e.textContent));
const fieldValue = (page: Page) => page.$eval(".composer__field", (el) => (el as HTMLTextAreaElement).value);
const file = (name: string, bytes: number) => ({ name, mimeType: "text/plain", buffer: Buffer.alloc(bytes, 0x61) });

// Everything the core kept of a session's events, up to its first run's end.
async function runEnd(id: string): Promise<Record<string, unknown>> {
  const abort = new AbortController();
  const reply = await fetch(`${core.url}/v1/sessions/${id}/events?after=0&token=${encodeURIComponent(core.token)}`, {
    signal: abort.signal,
  });
  const reader = reply.body!.getReader();
  const decoder = new TextDecoder();
  let text = "";
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) throw new Error(`the stream ended before run.finished:\n${text}`);
      text += decoder.decode(value, { stream: true });
      for (const line of text.split("\n")) {
        if (!line.startsWith("data: ")) continue;
        const event = JSON.parse(line.slice(6)) as Record<string, unknown>;
        if (event.type === "run.finished") return event;
      }
    }
  } finally {
    abort.abort();
  }
}

async function waitState(id: string, wanted: (state: unknown) => boolean): Promise<Record<string, unknown>> {
  let last: Record<string, unknown> = {};
  await expect
    .poll(async () => {
      last = (await call("GET", `/v1/sessions/${id}`)).body;
      return wanted(last.state);
    }, { timeout: 30_000 })
    .toBe(true);
  return last;
}

describe("sending", () => {
  it("with no open session makes a web session, uploads both files in order and streams the answer", async () => {
    const { page, close } = await open();
    try {
      await page.waitForSelector(".hello");
      const entries = await page.evaluate(() => history.length);
      const uploads = watchPosts(page, /\/attachments$/);
      const messages = watchPosts(page, /\/messages$/);
      const created = watchPosts(page, /^\/v1\/sessions$/);

      await page.setInputFiles(".composer__chooser", [file("первый.txt", 8), file("second.md", 1500)]);
      expect(await names(page)).toEqual(["первый.txt", "second.md"]);
      expect(await page.$$eval(".composer__size", (els) => els.map((e) => e.textContent))).toEqual(["0 КБ", "1 КБ"]);
      // Reset after the choice, so the same file can be chosen again.
      expect(await page.$eval(".composer__chooser", (el) => (el as HTMLInputElement).value)).toBe("");

      await page.fill(".composer__field", "посмотри файлы");
      await page.press(".composer__field", "Enter");
      await page.waitForSelector(".msg--pending");
      await page.waitForSelector(".msg--assistant:not(.msg--pending)", { timeout: 30_000 });
      expect((await page.textContent(".msg--assistant:not(.msg--pending) .markdown"))?.trim()).toBe("Готово: оба файла на месте");

      const id = new URL(page.url()).searchParams.get("session");
      expect(id).toMatch(/^[0-9a-f-]{36}$/);
      expect(await page.evaluate(() => history.length)).toBe(entries);
      expect(created.map((r) => r.postDataJSON().surface)).toEqual(["web"]);

      expect(uploads.map((r) => new URL(r.url()).searchParams.get("filename"))).toEqual(["первый.txt", "second.md"]);
      const ids = await Promise.all(uploads.map(async (r) => (await (await r.response())!.json()).attachment_id));
      expect(messages).toHaveLength(1);
      expect(messages[0].postDataJSON()).toMatchObject({ text: "посмотри файлы", attachment_ids: ids });
      expect(new URL(messages[0].url()).pathname).toBe(`/v1/sessions/${id}/messages`);

      // The send ends after the reloads that follow it, which may be after the answer showed.
      await expect.poll(() => fieldValue(page), { timeout: 10_000 }).toBe("");
      expect(await names(page)).toEqual([]);
      await expect.poll(() => page.getAttribute(".rail__list .rail__row:first-child .rail__item", "aria-current"), { timeout: 10_000 }).toBe("true");
      // The listing hears of the end of the run after the feed does.
      await expect.poll(() => page.textContent(".rail__list .rail__row:first-child .rail__meta")).toMatch(/ · web$/);
      await expect.poll(() => page.textContent(".sb--grow"), { timeout: 10_000 }).toBe("web · idle · 2 записей");
      expect(await page.$$eval(".statusbar .sb--opt", (els) => els.map((e) => e.textContent))).toEqual(["тулов 0", "простой"]);
      await expect.poll(() => page.title(), { timeout: 10_000 }).toBe("посмотри файлы · desktop");
      expect(await page.$(".msg--error")).toBeNull();
    } finally {
      await close();
    }
  });

  it("keeps every file and the text when the second upload fails, and a double Enter posts once", async () => {
    const { page, close } = await open();
    try {
      await page.waitForSelector(".hello");
      const uploads = watchPosts(page, /\/attachments$/);
      const messages = watchPosts(page, /\/messages$/);
      await page.setInputFiles(".composer__chooser", [file("a.txt", 10), file("big.txt", LIMIT + 1), file("c.txt", 20)]);
      await page.fill(".composer__field", "три файла");
      await page.press(".composer__field", "Enter");
      await expect.poll(() => page.textContent(".msg--error .msg__main"), { timeout: 10_000 }).toBe("too_large: attachment exceeds configured size limit");
      expect(await names(page)).toEqual(["a.txt", "big.txt", "c.txt"]);
      expect(await fieldValue(page)).toBe("три файла");
      expect(uploads).toHaveLength(2);
      expect(messages).toHaveLength(0);
      // The session made for the send stays open.
      const id = new URL(page.url()).searchParams.get("session");
      expect(id).not.toBeNull();

      await page.click(".composer__file:nth-child(2) .composer__remove");
      expect(await names(page)).toEqual(["a.txt", "c.txt"]);

      // The message waits at the door until both Enters have been pressed.
      let release = () => {};
      const held = new Promise<void>((done) => (release = done));
      await page.route("**/messages", async (route) => {
        await held;
        await route.continue();
      });
      await page.press(".composer__field", "Enter");
      await expect.poll(() => messages.length, { timeout: 10_000 }).toBe(1);
      expect(await page.$(".msg--error")).toBeNull();
      expect(await page.isDisabled(".composer__send")).toBe(true);
      await page.press(".composer__field", "Enter");
      await page.click(".composer__send", { force: true });
      release();
      await page.waitForSelector(".msg--assistant:not(.msg--pending)", { timeout: 30_000 });
      await expect.poll(() => fieldValue(page), { timeout: 10_000 }).toBe("");
      expect(messages).toHaveLength(1);
      expect(messages[0].postDataJSON().attachment_ids).toHaveLength(2);
      // The retry uploaded again, each upload with a command id of its own.
      const commandIds = uploads.map((r) => new URL(r.url()).searchParams.get("command_id"));
      expect(commandIds).toHaveLength(4);
      expect(new Set(commandIds).size).toBe(4);
      expect(await names(page)).toEqual([]);
    } finally {
      await close();
    }
  });

  it("sends files without text on Enter, and never sends blanks", async () => {
    const { page, close } = await open();
    try {
      await page.waitForSelector(".hello");
      const messages = watchPosts(page, /\/messages$/);
      await page.fill(".composer__field", "   ");
      expect(await page.isDisabled(".composer__send")).toBe(true);
      await page.press(".composer__field", "Enter");
      expect(await fieldValue(page)).toBe("   ");

      // Shift+Enter breaks the line and sends nothing.
      await page.fill(".composer__field", "");
      await page.type(".composer__field", "раз");
      await page.keyboard.press("Shift+Enter");
      await page.type(".composer__field", "два");
      expect(await fieldValue(page)).toBe("раз\nдва");
      expect(messages).toHaveLength(0);
      expect(await page.isDisabled(".composer__send")).toBe(false);

      await page.fill(".composer__field", "");
      await page.setInputFiles(".composer__chooser", [file("only.txt", 5)]);
      expect(await page.isDisabled(".composer__send")).toBe(false);
      await page.press(".composer__field", "Enter");
      await expect.poll(() => messages.length, { timeout: 10_000 }).toBe(1);
      await page.waitForSelector(".msg--assistant:not(.msg--pending)", { timeout: 30_000 });
      const body = messages[0].postDataJSON();
      expect(body.text).toBe("");
      expect(body.attachment_ids).toHaveLength(1);
      expect(await names(page)).toEqual([]);
    } finally {
      await close();
    }
  });
});

describe("files", () => {
  it("takes two dropped files in order, marks the drag, and keeps files over a session switch", async () => {
    const { page, close } = await open();
    try {
      await page.waitForSelector(".rail__row");
      await page.evaluate(() => {
        const transfer = new DataTransfer();
        transfer.items.add(new File(["x"], "one.txt"));
        transfer.items.add(new File(["y".repeat(4096)], "two.log"));
        const target = document.querySelector(".composer__field")!;
        target.dispatchEvent(new DragEvent("dragenter", { dataTransfer: transfer, bubbles: true, cancelable: true }));
        target.dispatchEvent(new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true }));
      });
      await page.waitForSelector(".composer[data-drag=true]");
      await page.evaluate(() => {
        const transfer = new DataTransfer();
        transfer.items.add(new File(["x"], "one.txt"));
        transfer.items.add(new File(["y".repeat(4096)], "two.log"));
        document
          .querySelector(".composer__field")!
          .dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
      });
      await page.waitForSelector(".composer[data-drag=false]");
      expect(await names(page)).toEqual(["one.txt", "two.log"]);
      expect(await page.textContent(".composer__file:nth-child(2) .composer__size")).toBe("4 КБ");

      await page.fill(".composer__field", "черновик");
      await page.click(".rail__row:first-child .rail__item");
      await expect.poll(() => new URL(page.url()).searchParams.get("session"), { timeout: 10_000 }).not.toBeNull();
      await expect.poll(() => fieldValue(page), { timeout: 10_000 }).toBe("");
      expect(await names(page)).toEqual(["one.txt", "two.log"]);

      // "+ new session" empties them.
      await page.click(".rail__new");
      await expect.poll(() => new URL(page.url()).searchParams.get("session")).toBeNull();
      expect(await names(page)).toEqual([]);
    } finally {
      await close();
    }
  });

  it.each([
    [1000, 320],
    [500, 200],
    [200, 96],
  ])("in a window %i px high the field grows to at most %i px, then scrolls", async (height, max) => {
    const { page, close } = await open("", { viewport: { width: 1400, height } });
    try {
      const field = () =>
        page.$eval(".composer__field", (el) => ({ height: el.getBoundingClientRect().height, overflow: getComputedStyle(el).overflowY }));
      // What the field's box hides of its content (none while it still grows).
      const hidden = () => page.$eval(".composer__field", (el) => el.scrollHeight - el.clientHeight);
      expect(await field()).toEqual({ height: 44, overflow: "hidden" });
      await page.fill(".composer__field", "строка\n".repeat(3));
      const three = await field();
      expect(three.height).toBeGreaterThan(44);
      expect(three.height).toBeLessThanOrEqual(max);
      if (three.height < max) expect(await hidden()).toBe(0);
      await page.fill(".composer__field", "строка\n".repeat(60));
      expect(await field()).toEqual({ height: max, overflow: "auto" });
    } finally {
      await close();
    }
  });

  it("fits the field again when the window changes size", async () => {
    const { page, close } = await open("", { viewport: { width: 1400, height: 1000 } });
    try {
      await page.fill(".composer__field", "строка\n".repeat(60));
      const height = () => page.$eval(".composer__field", (el) => el.getBoundingClientRect().height);
      expect(await height()).toBe(320);
      await page.setViewportSize({ width: 1400, height: 500 });
      await expect.poll(height, { timeout: 10_000 }).toBe(200);
    } finally {
      await close();
    }
  });
});

describe("stop", () => {
  it("ends a slow run as cancelled: the chip goes back to idle and stop goes away", async () => {
    const { page, close } = await open();
    try {
      await page.waitForSelector(".hello");
      await page.fill(".composer__field", "долгое дело");
      await page.press(".composer__field", "Enter");
      // Deltas are never stored: one sent before the page's stream opened is
      // not replayed, so the run is recognised by its chip and stop button.
      await page.waitForSelector(".topbar__stop", { timeout: 30_000 });
      expect(await page.textContent(".topbar .chip")).toContain("работает");
      expect(await page.textContent(".statusbar")).toContain("ход идёт");
      const id = new URL(page.url()).searchParams.get("session")!;
      await page.click(".topbar__stop");
      await expect.poll(() => page.textContent(".topbar .chip"), { timeout: 30_000 }).toContain("idle");
      expect(await page.$(".topbar__stop")).toBeNull();
      expect(await page.$(".msg--error")).toBeNull();
      expect(await page.textContent(".statusbar")).toContain("простой");
      expect((await runEnd(id)).status).toBe("cancelled");
    } finally {
      await close();
    }
  });

  it("with a run id that is no longer current shows the core's conflict after the word Error", async () => {
    const made = await call("POST", "/v1/sessions", { command_id: crypto.randomUUID(), surface: "web" });
    const id = made.body.id as string;
    const sent = await call("POST", `/v1/sessions/${id}/messages`, { command_id: crypto.randomUUID(), text: "жди", attachment_ids: [] });
    expect(sent.status).toBeLessThan(300);
    const running = await waitState(id, (s) => s === "running");
    // Without a stream the page learns of the run from the session's record only, and never of its end.
    const { page, close } = await open(`?session=${id}&nostream`);
    try {
      await page.waitForSelector(".topbar__stop");
      const stopped = await call("POST", `/v1/sessions/${id}/stop`, { command_id: crypto.randomUUID(), run_id: running.run_id });
      expect(stopped.status).toBe(200);
      await waitState(id, (s) => s === "idle");
      await page.click(".topbar__stop");
      await expect.poll(() => page.textContent(".msg--error .msg__main"), { timeout: 10_000 }).toBe("Error: conflict: run_id is not current");
    } finally {
      await close();
    }
  });
});

describe("a session made after deleting the open one", () => {
  it("shows none of the deleted session's context while its own is on the way", async () => {
    const old = crypto.randomUUID();
    await writeTranscript(core, old, [
      { kind: "user", ts: 1765700001, text: "старая сессия с контекстом", source: "cli", parts: [] },
      { kind: "assistant", ts: 1765700002, text: "длинный ответ ".repeat(200), tool_calls: [], reasoning: null },
    ]);
    const { page, close } = await open(`?session=${old}`);
    try {
      const gauge = page.locator("aside.dock:not(.dock--sheet) .context");
      await gauge.locator(".context__total").waitFor({ timeout: 10_000 });
      const row = page.locator(".rail__row", { has: page.locator(".rail__title", { hasText: "старая сессия с контекстом" }) });
      await row.hover();
      await row.locator(".rail__trash").click();
      await row.locator(".rail__yes").click();
      await page.waitForSelector(".hello");

      // The new session's report is held back: the dock has nothing to say yet.
      let release = () => {};
      const held = new Promise<void>((done) => (release = done));
      await page.route("**/v1/sessions/*/context", async (route) => {
        await held;
        await route.continue();
      });
      const asked = page.waitForRequest((r) => r.url().endsWith("/context"));
      await page.fill(".composer__field", "новая");
      await page.press(".composer__field", "Enter");
      await asked;
      expect(new URL(page.url()).searchParams.get("session")).not.toBe(old);
      expect(await gauge.locator(".context__none").count()).toBe(1);
      expect(await gauge.locator(".context__total").count()).toBe(0);
      release();
      await gauge.locator(".context__total").waitFor({ timeout: 10_000 });
    } finally {
      await close();
    }
  });
});

describe("a refused delete", () => {
  it.each(REFUSED)("of %s leaves the text and the files in the composer", async (what, openIt) => {
    const made = await call("POST", "/v1/sessions", { command_id: crypto.randomUUID(), surface: "web" });
    const id = made.body.id as string;
    const title = runningTitle(what);
    await call("POST", `/v1/sessions/${id}/messages`, { command_id: crypto.randomUUID(), text: title, attachment_ids: [] });
    const running = await waitState(id, (s) => s === "running");
    const { page, close } = await open(openIt ? `?session=${id}` : "");
    try {
      const row = page.locator(".rail__row", { has: page.locator(".rail__title", { hasText: title }) });
      await row.waitFor();
      await page.setInputFiles(".composer__chooser", [file("черновик.txt", 8)]);
      await page.fill(".composer__field", "недописанное");
      await row.hover();
      await row.locator(".rail__trash").click();
      await row.locator(".rail__yes").click();
      await expect.poll(() => page.textContent(".msg--error .msg__main")).toBe("busy: session is running");
      expect(await fieldValue(page)).toBe("недописанное");
      expect(await names(page)).toEqual(["черновик.txt"]);
      expect(new URL(page.url()).searchParams.get("session")).toBe(openIt ? id : null);
      expect(await row.count()).toBe(1);
    } finally {
      await close();
      await call("POST", `/v1/sessions/${id}/stop`, { command_id: crypto.randomUUID(), run_id: running.run_id });
      await waitState(id, (s) => s === "idle");
    }
  });
});

describe("the history after a send", () => {
  it("is not replaced by the send's own reload when that answers after the reload at the run's end", async () => {
    const { page, close } = await open();
    try {
      await page.waitForSelector(".hello");
      // Every history reply is read from the core when asked. After the
      // first, the first one without the answer is handed to the page only
      // once the answer shows from a later one. A read the page makes to
      // catch up (after the stream broke, or when a run takes a message)
      // holds the stream's events until its reply, the run's end among
      // them: so the next reply without the answer lets the held one go
      // too, or on a loaded machine nothing could ever show the answer.
      let release = () => {};
      const released = new Promise<void>((done) => (release = done));
      let asked = 0;
      let held = 0;
      await page.route("**/v1/sessions/*/history*", async (route) => {
        const first = asked++ === 0;
        const reply = await route.fetch();
        const body = await reply.text();
        const withoutAnswer = !first && !JSON.stringify(JSON.parse(body)).includes("Свежий ответ");
        if (withoutAnswer && held++ === 0) await released;
        await route.fulfill({ response: reply, body });
        if (withoutAnswer) release();
      });
      await page.fill(".composer__field", "ответь свежо");
      await page.press(".composer__field", "Enter");
      const answer = page.locator(".msg--assistant:not(.msg--pending) .markdown");
      await expect.poll(() => answer.textContent(), { timeout: 30_000 }).toContain("Свежий ответ");
      expect(held).toBeGreaterThanOrEqual(1);
      release();
      // The send ends after its reload has been handed over.
      await expect.poll(() => fieldValue(page)).toBe("");
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      expect(await answer.count()).toBe(1);
      expect(await answer.textContent()).toContain("Свежий ответ");
    } finally {
      await close();
    }
  });
});
