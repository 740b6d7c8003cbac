// A run of the scripted model through the real core, watched in the feed.

import type { Browser } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { type Core, coreHasRoute, injected, newContext, startBrowser, startCore } from "./rig";

let core: Core;
let browser: Browser;

beforeAll(async () => {
  core = await startCore({
    script: [
      { kind: "tool_calls", reasoning: "гляну", calls: [{ name: "run", arguments: { command: "echo привет" } }] },
      { kind: "text", reasoning: "итог", content: "Ответ: $x^2$ и цены $5 и $10." },
    ],
  });
  browser = await startBrowser();
});

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

const call = (method: string, path: string, body?: object) =>
  fetch(`${core.url}${path}`, {
    method,
    headers: { Authorization: `Bearer ${core.token}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });

it("a scripted run ends as a fold of its steps and the answer with math", async (ctx) => {
  const probe = "/v1/sessions/00000000-0000-4000-8000-000000000000/messages";
  if (!(await coreHasRoute(core, "POST", probe))) ctx.skip("the core takes no messages yet");
  const made = await call("POST", "/v1/sessions", { command_id: crypto.randomUUID(), surface: "web" });
  const { id } = (await made.json()) as { id: string };
  const context = await newContext(browser, injected(core));
  const page = await context.newPage();
  try {
    await page.goto(`${core.url}/?session=${id}`);
    await page.waitForSelector(".feed .msg--system");
    const sent = await call("POST", `/v1/sessions/${id}/messages`, {
      command_id: crypto.randomUUID(),
      text: "посчитай",
      attachment_ids: [],
    });
    expect(sent.status, await sent.text()).toBeLessThan(300);
    await page.waitForSelector(".msg--assistant:not(.msg--pending) .math", { timeout: 30_000 });
    expect(await page.$(".msg--pending")).toBeNull();
    expect(await page.textContent(".msg--user .markdown")).toContain("посчитай");
    expect(await page.textContent(".steps__label")).toBe("1 шаг · 2 рассужд.");
    await page.click(".steps__head");
    expect(await page.getAttribute(".steps .tool", "data-state")).toBe("ok");
    expect(await page.$(".msg--error")).toBeNull();
  } finally {
    await context.close();
  }
});
