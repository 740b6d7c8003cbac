// A long session against the real core and the scripted model: once its
// run has ended, the page's status bar, rail and top bar all say so.

import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { type Core, callCore, injected, newContext, startBrowser, startCore } from "./rig";

const chunk = (delta: object, finish: string | null = null) =>
  `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
const USAGE = `data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } })}\n\n`;

// The turns made before the page opens; the page sends the last one.
const EARLIER = 149;
// Brackets keep one turn's text from being part of another's ("[1]" is not in "[12]").
const question = (n: number) => `вопрос [${n}]`;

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
      {
        kind: "sse",
        user_text: question(EARLIER + 1),
        frames: [
          chunk({ role: "assistant", content: "" }),
          chunk({ content: "последний ответ" }),
          // Held until the page has shown the run going.
          { text: chunk({}, "stop"), await_file: join(gates, "end") },
          USAGE,
          "data: [DONE]\n\n",
        ],
      },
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
    const shown = async () => ({
      bar: await page.textContent(".statusbar .sb--grow"),
      turn: await page.textContent(".statusbar .sb--opt:last-child"),
      rail: await page.textContent(".rail__row:has(.rail__item[aria-current=true]) .rail__meta"),
      chip: await page.textContent(".topbar .chip"),
    });

    await page.fill(".composer__field", question(EARLIER + 1));
    await page.press(".composer__field", "Enter");
    await expect
      .poll(shown, { timeout: 30_000 })
      .toEqual({
        bar: expect.stringMatching(/^web · running · /),
        turn: "ход идёт",
        rail: expect.stringMatching(/ · running$/),
        chip: expect.stringContaining("работает"),
      });

    await writeFile(join(gates, "end"), "");
    await expect.poll(async () => (await record(id)).state, { timeout: 30_000 }).toBe("idle");
    expect(await questions(id)).toBe(EARLIER + 1);
    await expect
      .poll(shown)
      .toEqual({
        bar: expect.stringMatching(/^web · idle · /),
        turn: "простой",
        rail: expect.not.stringMatching(/running/),
        chip: expect.stringContaining("idle"),
      });
    await page.waitForSelector('.msg--assistant:not(.msg--pending) .markdown p:text-is("последний ответ")');
    expect(await page.$(".msg--error")).toBeNull();
  } finally {
    await context.close();
  }
});
