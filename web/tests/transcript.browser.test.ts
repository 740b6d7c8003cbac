// The open session in the feed, against the real core: its history from a
// transcript in the core's sessions directory, and live events. Until the
// core runs models through its API, live events come from an intercepted
// stream in the browser; everything else the page asks goes to the core.

import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import type { Browser, Page, Request, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  type Core,
  coreHasRoute,
  injected,
  newContext,
  png,
  sessionIds,
  startBrowser,
  startCore,
  writeTranscript,
} from "./rig";

let core: Core;
let browser: Browser;

beforeAll(async () => {
  core = await startCore();
  browser = await startBrowser();
});

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

const newId = sessionIds("5d0c6a9e-1f2b-4c3d-8e4f-");

const sessionsDir = () => join(core.dataDir, "sessions");

const writeSession = (id: string, records: object[]) => writeTranscript(core, id, records);

async function openSession(id: string, before?: (page: Page) => Promise<void>, query = "") {
  const context = await newContext(browser, injected(core));
  const page = await context.newPage();
  if (before) await before(page);
  await page.goto(`${core.url}/?session=${id}${query}`);
  await page.waitForSelector(".app");
  return { page, close: () => context.close() };
}

const sse = (events: object[], retryMs = 100) =>
  `retry: ${retryMs}\n\n` + events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join("");

// Serves the session's event stream from the given answers, one per
// connection the page's event source makes; past the last, 204 ends it.
async function scriptStream(page: Page, id: string, answers: Array<() => Promise<string>>) {
  let connections = 0;
  const afters: string[] = [];
  await page.route(`**/v1/sessions/${id}/events?*`, async (route: Route) => {
    afters.push(new URL(route.request().url()).searchParams.get("after") ?? "");
    const answer = answers[connections++];
    if (!answer) return route.fulfill({ status: 204, body: "" });
    const body = await answer();
    await route.fulfill({ status: 200, headers: { "Content-Type": "text/event-stream" }, body });
  });
  return { afters, connections: () => connections };
}

function gate() {
  let open = () => {};
  const opened = new Promise<void>((done) => (open = done));
  return { open, opened };
}

const ev = (id: string, seq: number, type: string, fields: object = {}) => ({
  seq,
  session_id: id,
  run_id: "r-1",
  type,
  ...fields,
});

// A session whose model ran a failing command and took three pictures.
async function shotSession(): Promise<{ id: string; parts: Array<{ path: string }> }> {
  const id = newId();
  const out = join(sessionsDir(), `${id}.out`);
  await mkdir(out, { recursive: true });
  const names = ["out.png", "b.png", "c.png"];
  for (const name of names) await writeFile(join(out, name), png(2, 2));
  const parts = names.map((name) => ({
    kind: "image",
    path: join(out, name),
    mime: "image/png",
    bytes: 80,
    width: 2,
    height: 2,
  }));
  await writeSession(id, [
    { kind: "user", ts: 1765700003, text: "Посчитай <b>это</b>\nвторая строка", source: "cli", parts: [] },
    {
      kind: "assistant",
      ts: 1765700004,
      text: null,
      tool_calls: [
        { id: "c1", name: "run", args: JSON.stringify({ command: `echo ${"x".repeat(90)}` }) },
        { id: "c2", name: "shot", args: "{}" },
      ],
      reasoning: "думаю",
    },
    {
      kind: "tool_result", ts: 1765700005, call_id: "c1", tool: "run", argv: [], exit: 2, bytes: 3, ms: 15,
      body: { t: "inline", text: "bad" }, parts: [],
    },
    {
      kind: "tool_result", ts: 1765700006, call_id: "c2", tool: "shot", argv: [], exit: 0, bytes: 9, ms: 20,
      body: { t: "inline", text: "out.png: 2x2" }, parts,
    },
    { kind: "assistant", ts: 1765700008, text: "Ответ: $x^2$, цены $5 и $10.", tool_calls: [], reasoning: null },
    {
      kind: "usage", ts: 1765700007, model: "m", in_tok: 1000, cached_tok: 250, out_tok: 40, cost_micro: 1234,
      upstream_id: "", fingerprint: "", finish_reason: "stop", reason_tok: 0, encrypted_reasoning: false, est_tok: 0,
    },
  ]);
  return { id, parts };
}

describe("history in the feed", () => {
  it("shows the user, the folded steps, the answer with math and usage", async () => {
    const { id, parts } = await shotSession();
    const { page, close } = await openSession(id);
    try {
      await page.waitForSelector(".msg--user");
      expect((await page.textContent(".msg--user .markdown"))?.trim()).toBe("Посчитай <b>это</b>\nвторая строка");
      expect(await page.$$eval(".msg--user .markdown br", (l) => l.length)).toBe(1);
      expect(await page.textContent(".msg--user .msg__source")).toBe("cli");
      expect(await page.textContent(".steps__label")).toBe("2 шага · 1 рассужд.");
      expect(await page.textContent(".steps__ms")).toBe("35ms");
      const answer = ".msg--assistant:not(.msg--pending)";
      expect(await page.$$eval(`${answer} .math`, (l) => l.length)).toBe(1);
      expect(await page.textContent(`${answer} .markdown`)).toContain("цены $5 и $10.");
      expect(await page.textContent(`${answer} .usage`)).toBe("25%750/40$0.0012");
      expect(await page.$(".msg--empty, .hello")).toBeNull();

      await page.click(".steps__head");
      expect(await page.getAttribute(".steps__head", "aria-expanded")).toBe("true");
      const cards = await page.$$(".tool");
      expect(cards).toHaveLength(2);
      expect(await cards[0].getAttribute("data-state")).toBe("error");
      expect(await cards[0].$eval(".tool__arg", (e) => e.textContent)).toBe(`echo ${"x".repeat(75)}…`);
      expect(await cards[0].$eval(".tool__meta", (e) => e.textContent)).toContain("exit 2");
      expect(await cards[0].$eval(".tool__head", (e) => e.getAttribute("aria-expanded"))).toBe("false");
      // The shot opens by itself and is labelled by its files.
      expect(await cards[1].$eval(".tool__head", (e) => e.getAttribute("aria-expanded"))).toBe("true");
      expect(await cards[1].$eval(".tool__arg", (e) => e.textContent)).toBe("out.png, b.png, c.png");
      expect(await cards[1].$$eval(".tool__paths li", (l) => l.map((e) => e.getAttribute("title")))).toEqual(
        parts.map((p) => p.path),
      );
      await cards[0].$eval(".tool__head", (e) => (e as HTMLElement).click());
      expect(await cards[0].$eval(".tool__out", (e) => e.textContent)).toBe("bad");

    } finally {
      await close();
    }
  });

  it("an opened fold shows each card's state mark and a step's reasoning in the one fold, in both themes", async () => {
    const id = newId();
    await writeSession(id, [
      { kind: "user", ts: 1765700003, text: "посмотри", source: "surface", parts: [] },
      { kind: "assistant", ts: 1765700004, text: null, tool_calls: [{ id: "c1", name: "run", args: '{"command":"ls"}' }], reasoning: "сначала ls" },
      {
        kind: "tool_result", ts: 1765700005, call_id: "c1", tool: "run", argv: [], exit: 0, bytes: 5, ms: 9,
        body: { t: "inline", text: "a.txt" }, parts: [],
      },
      { kind: "assistant", ts: 1765700006, text: "Там a.txt.", tool_calls: [], reasoning: null },
      { kind: "user", ts: 1765700007, text: "а итог?", source: "surface", parts: [] },
      { kind: "assistant", ts: 1765700008, text: "Итог ясен.", tool_calls: [], reasoning: "взвешиваю" },
    ]);
    for (const theme of ["light", "dark"]) {
      const { page, close } = await openSession(id, undefined, `&theme=${theme}`);
      try {
        await page.waitForSelector(".steps__head");
        expect(await page.$$eval(".steps__label", (l) => l.map((e) => e.textContent))).toEqual(["1 шаг · 1 рассужд.", "рассуждение"]);
        for (const head of await page.$$(".steps__head")) await head.click();
        // The mark, in the colour the look gives success marks (not the idle one, which hardly shows).
        const mark = await page.$eval(".steps__body .tool", (card) => {
          const colour = (value: string) => {
            const probe = document.createElement("span");
            probe.style.color = value;
            card.appendChild(probe);
            const css = getComputedStyle(probe).color;
            probe.remove();
            return css;
          };
          const sign = card.querySelector(".tool__mark") as HTMLElement;
          return {
            state: card.getAttribute("data-state"),
            text: sign.textContent,
            ok: getComputedStyle(sign).color === colour("var(--ok)"),
            idle: getComputedStyle(sign).color === colour("var(--hair)"),
          };
        });
        expect(mark, theme).toEqual({ state: "ok", text: "✓", ok: true, idle: false });
        // Each step's reasoning shows as the fold opens: no second disclosure inside it.
        expect(await page.$$eval(".steps__body .reasoning__body", (l) => l.map((e) => e.textContent))).toEqual(["сначала ls", "взвешиваю"]);
        expect(await page.$$(".steps__body details")).toHaveLength(0);
        expect(await page.isVisible(".steps__body .reasoning__body")).toBe(true);
      } finally {
        await close();
      }
    }
  });

  it("loads the pictures with the token into object URLs and shows them in the lightbox", async (ctx) => {
    const { id, parts } = await shotSession();
    const route = `/v1/sessions/${id}/file?path=${encodeURIComponent(parts[0].path)}`;
    if (!(await coreHasRoute(core, "GET", route))) ctx.skip("the core does not serve session files yet");
    const { page, close } = await openSession(id);
    try {
      await page.click(".steps__head");
      // The pictures come with the token, into object URLs.
      // The dock shows the same pictures in the shot's tool window; these are the feed's.
      await expect
        .poll(() => page.$$eval(".feed .shot img", (l) => l.map((e) => (e as HTMLImageElement).src.slice(0, 5))))
        .toEqual(["blob:", "blob:", "blob:"]);
      await expect.poll(() => page.$$eval(".feed .shot img", (l) => l.map((e) => (e as HTMLImageElement).naturalWidth))).toEqual([2, 2, 2]);
      await page.click(".feed .shot");
      await page.waitForSelector(".lightbox[role=dialog][aria-modal=true] .lightbox__img");
      expect(await page.evaluate(() => getComputedStyle(document.body).overflow)).toBe("hidden");
      expect(await page.textContent(".lightbox__name")).toBe("out.png");
      expect(await page.textContent(".lightbox__dim")).toBe("2×2 · 1/3");
      await expect.poll(() => page.textContent(".lightbox__file")).toBe("файл");
      expect(await page.getAttribute(".lightbox__file", "download")).toBe("out.png");
      await page.keyboard.press("ArrowLeft");
      expect(await page.textContent(".lightbox__name")).toBe("c.png");
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("ArrowRight");
      expect(await page.textContent(".lightbox__dim")).toBe("2×2 · 2/3");
      await page.click(".lightbox__img");
      expect(await page.$(".lightbox")).not.toBeNull();
      await page.keyboard.press("Escape");
      expect(await page.$(".lightbox")).toBeNull();
      expect(await page.evaluate(() => getComputedStyle(document.body).overflow)).not.toBe("hidden");
    } finally {
      await close();
    }
  });

  it("shows the empty-session text for a session without messages", async () => {
    const id = newId();
    await writeSession(id, []);
    const { page, close } = await openSession(id);
    try {
      await expect.poll(() => page.textContent(".feed .msg--system")).toBe("сессия пуста — напиши первое сообщение.");
    } finally {
      await close();
    }
  });
});

describe("live events", () => {
  it("draws the pending stream, keeps it over a reconnect without doubling, and reloads at the end", async () => {
    const id = newId();
    await writeSession(id, [{ kind: "user", ts: 1765700003, text: "начни", source: "surface", parts: [] }]);
    const second = gate();
    const checked = gate();
    const first = [
      ev(id, 1, "run.started"),
      ev(id, 2, "assistant.delta", { kind: "reasoning", text: "думаю" }),
      ev(id, 3, "tool.started", { call_id: "c9", name: "run", args: '{"command":"ls"}' }),
      ev(id, 4, "usage", { in_tok: 10, out_tok: 2 }),
      ev(id, 5, "assistant.delta", { kind: "content", text: "Пишу" }),
    ];
    const more = [
      ev(id, 6, "tool.completed", { call_id: "c9", name: "run", exit: 0, preview: "a.txt", ms: 7 }),
      ev(id, 7, "assistant.delta", { kind: "content", text: " дальше" }),
    ];
    let stream!: Awaited<ReturnType<typeof scriptStream>>;
    const { page, close } = await openSession(id, async (p) => {
      stream = await scriptStream(p, id, [
        async () => sse(first),
        // The core replays everything after the cursor the stream was opened with.
        async () => {
          await second.opened;
          return sse([...first, ...more]);
        },
        async () => {
          await checked.opened;
          return sse([...first, ...more, ev(id, 8, "run.finished", { status: "error", error: "boom" })]);
        },
      ]);
    });
    try {
      await page.waitForSelector(".msg--pending .tool[data-state=running]");
      expect(await page.textContent(".msg--pending .msg__head")).toContain("стрим");
      expect(await page.textContent(".topbar .chip")).toContain("работает");
      second.open();
      await page.waitForSelector(".msg--pending .tool[data-state=ok]");
      await expect.poll(async () => (await page.textContent(".msg--pending .markdown"))?.trim()).toBe("Пишу дальше");
      expect(await page.$$(".msg--pending .tool")).toHaveLength(1);
      expect(await page.$$(".msg--pending .step")).toHaveLength(2);
      expect(await page.textContent(".msg--pending .reasoning__body")).toBe("думаю");
      expect(stream.afters[0]).toBe(stream.afters[1]);
      checked.open();
      await expect.poll(() => page.textContent(".msg--error .msg__main")).toBe("error: boom");
      await expect.poll(() => page.$(".msg--pending")).toBeNull();
      expect(await page.textContent(".topbar .chip")).toContain("idle");
      // The failure is the page's error line, last and dismissable.
      expect(await page.$$eval(".feed article", (l) => l.map((e) => e.className))).toEqual([
        "msg msg--user",
        "msg msg--error",
      ]);
      await page.click(".msg--error .msg__dismiss");
      await expect.poll(() => page.$(".msg--error")).toBeNull();
    } finally {
      await close();
    }
  });

  it("shows no error card for a stop the user asked for", async () => {
    const id = newId();
    await writeSession(id, [{ kind: "user", ts: 1765700003, text: "начни", source: "surface", parts: [] }]);
    let histories = 0;
    const { page, close } = await openSession(id, async (p) => {
      p.on("response", (r) => {
        if (r.url().includes(`/v1/sessions/${id}/history`)) histories++;
      });
      await scriptStream(p, id, [
        async () =>
          sse([
            ev(id, 1, "run.started"),
            ev(id, 2, "assistant.delta", { text: "часть" }),
            ev(id, 3, "run.finished", { status: "cancelled", error: "cancelled" }),
          ]),
      ]);
    });
    try {
      // The first load and the one after the run.
      await expect.poll(() => histories).toBe(2);
      await expect.poll(() => page.$(".msg--pending")).toBeNull();
      await page.waitForSelector(".msg--user");
      expect(await page.$(".msg--error")).toBeNull();
    } finally {
      await close();
    }
  });

  it("shows a requested approval; the real core's refusal keeps the card and says why", async () => {
    const id = newId();
    await writeSession(id, [{ kind: "user", ts: 1765700003, text: "поставь", source: "surface", parts: [] }]);
    const { page, close } = await openSession(id, async (p) => {
      await scriptStream(p, id, [
        async () => sse([ev(id, 1, "approval.requested", { approval_id: "ap-1", command: "apt install x", cwd: "/tmp" })]),
      ]);
    });
    try {
      await page.waitForSelector(".msg--approval");
      expect(await page.textContent(".msg--approval pre")).toBe("apt install x\ncwd /tmp");
      const decided = page.waitForResponse((r) => r.url().endsWith(`/v1/sessions/${id}/approvals/ap-1`));
      await page.click(".approval__actions button:first-child");
      expect((await decided).status()).toBe(410);
      await expect.poll(() => page.textContent(".msg--error .msg__main")).toBe("gone: approval is no longer pending");
      expect(await page.$(".msg--approval")).not.toBeNull();
    } finally {
      await close();
    }
  });
});

describe("live events from the core", () => {
  async function ingest(id: string, events: object[]): Promise<void> {
    const reply = await fetch(`${core.url}/v1/sessions/${id}/ingest`, {
      method: "POST",
      headers: { Authorization: `Bearer ${core.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ events }),
    });
    expect(reply.status, await reply.text()).toBeLessThan(300);
  }

  // What the core sent on a stream, up to `count` events; the connection is
  // then dropped, as a network cut would. `answered` is called once the core
  // has answered, and so is subscribed.
  async function firstEvents(url: string, count: number, answered: () => void): Promise<string> {
    const abort = new AbortController();
    const reply = await fetch(url, { signal: abort.signal });
    answered();
    const reader = reply.body!.getReader();
    const decoder = new TextDecoder();
    let text = "";
    while ((text.match(/^data:/gm) ?? []).length < count) {
      const { value, done } = await reader.read();
      if (done) break;
      text += decoder.decode(value, { stream: true });
    }
    abort.abort();
    return text;
  }

  it("keeps the streamed text and the one card when the stream is cut mid-run and comes back", async (ctx) => {
    if (!(await coreHasRoute(core, "POST", `/v1/sessions/${newId()}/ingest`))) {
      ctx.skip("the core takes no mirrored events yet");
    }
    const id = newId();
    await writeSession(id, [{ kind: "user", ts: 1765700003, text: "начни", source: "surface", parts: [] }]);
    // A live delta is never kept, so one that reaches the core before a
    // stream is subscribed is lost: every ingest waits for the core's answer
    // to the stream it is meant for.
    const streams: string[] = [];
    let answers = 0;
    const { page, close } = await openSession(id, async (p) => {
      // The first connection carries the core's first two events and is cut;
      // the browser's own reconnect then goes to the core as it is.
      let reconnect: Request | undefined;
      p.on("response", (r) => {
        if (r.request() === reconnect) answers++;
      });
      await p.route(`**/v1/sessions/${id}/events?*`, async (route: Route) => {
        streams.push(route.request().url());
        if (streams.length > 1) {
          reconnect = route.request();
          return route.continue();
        }
        const body = await firstEvents(route.request().url(), 2, () => answers++);
        await route.fulfill({
          status: 200,
          headers: { "Content-Type": "text/event-stream", "Access-Control-Allow-Origin": "*" },
          body: `retry: 50\n\n${body}`,
        });
      });
    });
    try {
      await expect.poll(() => answers).toBe(1);
      await page.waitForSelector(".msg--user");
      await ingest(id, [
        { type: "tool.started", run_id: "r-1", call_id: "c1", name: "run", args: '{"command":"make"}' },
        { type: "assistant.delta", run_id: "r-1", kind: "content", text: "Часть" },
      ]);
      await page.waitForSelector(".msg--pending .tool[data-state=running]");
      await expect.poll(() => answers).toBe(2);
      // A kept event first: the card shown done proves the new stream is the core's.
      await ingest(id, [{ type: "tool.completed", run_id: "r-1", call_id: "c1", name: "run", exit: 0, preview: "ok", ms: 5 }]);
      await page.waitForSelector(".msg--pending .tool[data-state=ok]");
      await ingest(id, [{ type: "assistant.delta", run_id: "r-1", kind: "content", text: " дальше" }]);
      await expect.poll(async () => (await page.textContent(".msg--pending .step .markdown"))?.trim()).toBe("Часть дальше");
      expect(await page.$$(".msg--pending .tool")).toHaveLength(1);
      // The reconnect asks from the same cursor; nothing already shown comes twice.
      expect(streams[1]).toBe(streams[0]);
    } finally {
      await close();
    }
  });
});
