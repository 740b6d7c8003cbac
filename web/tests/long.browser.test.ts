// A long session against the real core and the scripted model: once its
// run has ended, the page's status bar, rail and top bar all say so, also
// when the session list the page asked for during the run arrives after the
// run's end.

import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { type Core, callCore, injected, newContext, startBrowser, startCore } from "./rig";

const chunk = (delta: object, finish: string | null = null) =>
  `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
const USAGE = `data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } })}\n\n`;

// The turns made before the page opens; the page sends the last one.
const EARLIER = 149;
// Brackets keep one turn's text from being part of another's ("[1]" is not in "[12]").
const question = (n: number) => `вопрос [${n}]`;
const LATE_LIST = "вопрос со списком вдогонку";

// An answer to `userText` whose end is held until the test writes `gate`
// (once the page has shown the run going).
const heldAnswer = (userText: string, content: string, gate: string) => ({
  kind: "sse",
  user_text: userText,
  frames: [
    chunk({ role: "assistant", content: "" }),
    chunk({ content }),
    { text: chunk({}, "stop"), await_file: join(gates, gate) },
    USAGE,
    "data: [DONE]\n\n",
  ],
});

let core: Core;
let browser: Browser;
let gates: string;

beforeAll(async () => {
  gates = await mkdtemp(join(tmpdir(), "brelk-long-"));
  const earlier = Array.from({ length: EARLIER }, (_, i) => ({
    kind: "text",
    content: `ответ [${i + 1}]`,
    user_text: question(i + 1),
  }));
  core = await startCore({
    script: [
      ...earlier,
      heldAnswer(question(EARLIER + 1), "последний ответ", "end"),
      heldAnswer(LATE_LIST, "ответ вдогонку", "late-end"),
    ],
  });
  browser = await startBrowser();
});

afterAll(async () => {
  await browser?.close();
  await core?.stop();
  if (gates) await rm(gates, { recursive: true, force: true });
});

const call = (method: string, path: string, body?: object) => callCore(core, method, path, body);
const record = async (id: string) => (await call("GET", `/v1/sessions/${id}`)).body as Record<string, unknown>;
const questions = async (id: string) =>
  ((await call("GET", `/v1/sessions/${id}/history`)).body.messages as Array<Record<string, unknown>>).filter((m) => m.role === "user")
    .length;

// The open session as the status bar, its turn label, its rail row and the top bar show it.
const shown = async (page: Page) => ({
  bar: await page.textContent(".statusbar .sb--grow"),
  turn: await page.textContent(".statusbar .sb--opt:last-child"),
  rail: await page.textContent(".rail__row:has(.rail__item[aria-current=true]) .rail__meta"),
  chip: await page.textContent(".topbar .chip"),
});
const RUNNING = {
  bar: expect.stringMatching(/^web · running · /),
  turn: "ход идёт",
  rail: expect.stringMatching(/ · running$/),
  chip: expect.stringContaining("работает"),
};
const IDLE = {
  bar: expect.stringMatching(/^web · idle · /),
  turn: "простой",
  rail: expect.not.stringMatching(/running/),
  chip: expect.stringContaining("idle"),
};

it("shows a 150-turn session idle in the status bar, the rail and the top bar once its run has ended", async () => {
  const made = await call("POST", "/v1/sessions", { command_id: crypto.randomUUID(), surface: "web" });
  const id = made.body.id as string;
  for (let n = 1; n <= EARLIER; n++) {
    const sent = await call("POST", `/v1/sessions/${id}/messages`, { command_id: crypto.randomUUID(), text: question(n), attachment_ids: [] });
    expect(sent.status, JSON.stringify(sent.body)).toBeLessThan(300);
    await expect.poll(async () => (await record(id)).state, { timeout: 30_000 }).toBe("idle");
  }
  expect(await questions(id)).toBe(EARLIER);

  const context = await newContext(browser, injected(core), { viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  try {
    await page.goto(`${core.url}/?session=${id}`);
    await page.waitForSelector(`.msg--assistant .markdown p:text-is("ответ [${EARLIER}]")`, { timeout: 30_000 });
    await page.fill(".composer__field", question(EARLIER + 1));
    await page.press(".composer__field", "Enter");
    await expect.poll(() => shown(page), { timeout: 30_000 }).toEqual(RUNNING);

    await writeFile(join(gates, "end"), "");
    await expect.poll(async () => (await record(id)).state, { timeout: 30_000 }).toBe("idle");
    expect(await questions(id)).toBe(EARLIER + 1);
    await expect.poll(() => shown(page)).toEqual(IDLE);
    await page.waitForSelector('.msg--assistant:not(.msg--pending) .markdown p:text-is("последний ответ")');
    expect(await page.$(".msg--error")).toBeNull();
  } finally {
    await context.close();
  }
  // Each of the 149 runs before the page probes every tool of the tools
  // directory: on a sanitizer build on two processors that alone passes a
  // minute. Every wait above has its own guard.
}, 300_000);

it("keeps the run's end when the session list read during the run arrives after it", async () => {
  const made = await call("POST", "/v1/sessions", { command_id: crypto.randomUUID(), surface: "web" });
  const id = made.body.id as string;
  const context = await newContext(browser, injected(core), { viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  try {
    const listAtStart = page.waitForResponse((r) => new URL(r.url()).pathname === "/v1/sessions");
    await page.goto(`${core.url}/?session=${id}`);
    await listAtStart;
    await page.waitForSelector(".composer__field");

    // The list the send asks for is read from the core while the run goes
    // (its last frame is held) and handed to the page only once the page has
    // shown the run's end; a session of its own marks the moment the page took it.
    let release = () => {};
    const released = new Promise<void>((resolve) => (release = resolve));
    const probe = crypto.randomUUID();
    let listedState: unknown;
    await page.route(
      (u) => u.pathname === "/v1/sessions",
      async (route) => {
        if (route.request().method() !== "GET") return route.continue();
        const reply = await route.fetch();
        const body = (await reply.json()) as { sessions: Array<Record<string, unknown>> };
        listedState ??= body.sessions.find((s) => s.id === id)?.state ?? "absent";
        body.sessions.push({ id: probe, surface: "web", title: "проба списка", state: "idle", run_id: null });
        await released;
        await route.fulfill({ response: reply, body: JSON.stringify(body) });
      },
    );

    await page.fill(".composer__field", LATE_LIST);
    await page.press(".composer__field", "Enter");
    await expect.poll(() => shown(page), { timeout: 30_000 }).toEqual(RUNNING);
    await expect.poll(() => listedState, { timeout: 30_000 }).toBe("running");

    await writeFile(join(gates, "late-end"), "");
    await expect.poll(() => shown(page), { timeout: 30_000 }).toEqual(IDLE);
    release();
    await page.waitForSelector('.rail__title:text-is("проба списка")', { timeout: 30_000 });
    expect(await shown(page)).toEqual(IDLE);
  } finally {
    await context.close();
  }
});
