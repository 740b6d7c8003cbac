// A page reloaded in the middle of an answer, against the real core: the
// scripted model holds the answer back at a gate the test opens, so the
// reload always falls mid-answer.

import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { type Core, injected, newContext, startBrowser, startCore } from "./rig";

const BEFORE = "Первая часть ответа. ";
const AFTER = "Вторая часть.";

const chunk = (delta: object, finish: string | null = null) =>
  `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;

let core: Core;
let browser: Browser;
let gateDir: string;

beforeAll(async () => {
  gateDir = await mkdtemp(join(tmpdir(), "brelk-gate-"));
  core = await startCore({
    script: [
      {
        kind: "sse",
        frames: [
          chunk({ role: "assistant", content: "" }),
          chunk({ content: BEFORE }),
          { text: chunk({ content: AFTER }), await_file: join(gateDir, "open") },
          chunk({}, "stop"),
          `data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } })}\n\n`,
          "data: [DONE]\n\n",
        ],
      },
    ],
  });
  browser = await startBrowser();
});

afterAll(async () => {
  if (gateDir) await writeFile(join(gateDir, "open"), "").catch(() => {});
  await browser?.close();
  await core?.stop();
  if (gateDir) await rm(gateDir, { recursive: true, force: true });
});

const call = (method: string, path: string, body?: object) =>
  fetch(`${core.url}${path}`, {
    method,
    headers: { Authorization: `Bearer ${core.token}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });

const times = (haystack: string, needle: string) => haystack.split(needle).length - 1;

const pendingShows = (page: Page, text: string) =>
  page.waitForFunction((t) => document.querySelector(".msg--pending")?.textContent?.includes(t) ?? false, text, {
    timeout: 30_000,
  });

it("a page reloaded mid-answer shows the answer so far, then the rest, each once", async () => {
  const made = await call("POST", "/v1/sessions", { command_id: crypto.randomUUID(), surface: "web" });
  const { id } = (await made.json()) as { id: string };
  const context = await newContext(browser, injected(core));
  const page = await context.newPage();
  try {
    await page.goto(`${core.url}/?session=${id}`);
    await page.waitForSelector(".feed .msg--system");
    const sent = await call("POST", `/v1/sessions/${id}/messages`, {
      command_id: crypto.randomUUID(),
      text: "расскажи",
      attachment_ids: [],
    });
    expect(sent.status, await sent.text()).toBeLessThan(300);
    await pendingShows(page, BEFORE.trim());

    await page.reload();
    await pendingShows(page, BEFORE.trim());
    expect(times((await page.textContent(".feed")) ?? "", BEFORE.trim())).toBe(1);

    await writeFile(join(gateDir, "open"), "");
    await page.waitForSelector(".msg--assistant:not(.msg--pending)", { timeout: 30_000 });
    await page.waitForFunction(() => document.querySelector(".msg--pending") === null, undefined, { timeout: 30_000 });
    const feed = (await page.textContent(".feed")) ?? "";
    expect(feed).toContain(BEFORE + AFTER);
    expect(times(feed, BEFORE.trim())).toBe(1);
    expect(times(feed, AFTER)).toBe(1);
  } finally {
    await context.close();
  }
});

// Each piece of this answer waits for a gate of its own, so a reload can be
// placed at every boundary between its deltas.
const PIECES = ["Стра", "ница ", "номер ", "49", " и ", "ещё ", "текст."];
const gate = (i: number) => join(gateDir, `piece-${i}`);

it("a page reloaded at any delta of an answer shows it whole, nothing twice", async () => {
  const stepped = await startCore({
    script: [
      {
        kind: "sse",
        frames: [
          chunk({ role: "assistant", content: "" }),
          ...PIECES.map((piece, i) => ({ text: chunk({ content: piece }), await_file: gate(i) })),
          { text: chunk({}, "stop"), await_file: gate(PIECES.length) },
          `data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } })}\n\n`,
          "data: [DONE]\n\n",
        ],
      },
    ],
  });
  const request = (method: string, path: string, body?: object) =>
    fetch(`${stepped.url}${path}`, {
      method,
      headers: { Authorization: `Bearer ${stepped.token}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  // What the core's history has of the answer in flight now.
  const runningText = async (id: string) => {
    const reply = (await (await request("GET", `/v1/sessions/${id}/history`)).json()) as { running?: { text: string } };
    return reply.running?.text ?? null;
  };
  const made = await request("POST", "/v1/sessions", { command_id: crypto.randomUUID(), surface: "web" });
  const { id } = (await made.json()) as { id: string };
  const context = await newContext(browser, injected(stepped));
  const page = await context.newPage();
  try {
    await page.goto(`${stepped.url}/?session=${id}`);
    await page.waitForSelector(".feed .msg--system");
    const sent = await request("POST", `/v1/sessions/${id}/messages`, {
      command_id: crypto.randomUUID(),
      text: "расскажи",
      attachment_ids: [],
    });
    expect(sent.status, await sent.text()).toBeLessThan(300);
    await expect.poll(() => runningText(id), { timeout: 30_000 }).toBe("");

    for (let k = 0; k < PIECES.length; k++) {
      const upTo = PIECES.slice(0, k + 1).join("");
      // The reload reads the history; before the page has it, the next
      // delta goes out, so the page's stream opens after it was sent.
      await page.route("**/v1/sessions/*/history*", async (route) => {
        const response = await route.fetch();
        await writeFile(gate(k), "");
        await expect.poll(() => runningText(id), { timeout: 30_000 }).toBe(upTo);
        await route.fulfill({ response });
      });
      await page.reload();
      await pendingShows(page, upTo.trim());
      await page.unrouteAll({ behavior: "wait" });
      expect(times((await page.textContent(".feed")) ?? "", upTo.trim())).toBe(1);
    }

    await writeFile(gate(PIECES.length), "");
    await page.waitForSelector(".msg--assistant:not(.msg--pending)", { timeout: 30_000 });
    await page.waitForFunction(() => document.querySelector(".msg--pending") === null, undefined, { timeout: 30_000 });
    const feed = (await page.textContent(".feed")) ?? "";
    expect(times(feed, PIECES.join(""))).toBe(1);
  } finally {
    await context.close();
    await stepped.stop();
  }
});
