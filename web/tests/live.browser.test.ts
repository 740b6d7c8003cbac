// The open-session hook on a page of its own, against the real core:
// switching sessions while replies are in flight never shows the old one,
// and a session the core has only as a transcript is followed live.

import type { Browser, Page, Route } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { type Core, HARNESS_DIR, callCore, injected, newContext, startBrowser, startCore, writeTranscript } from "./rig";

let core: Core;
let browser: Browser;

beforeAll(async () => {
  core = await startCore({ webDir: HARNESS_DIR });
  browser = await startBrowser();
});

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

const A = "7a1e0c55-0000-4000-8000-00000000000a";
const B = "7a1e0c55-0000-4000-8000-00000000000b";

interface Shown {
  active: string | null;
  msgs: string[];
  live: number;
  running: boolean;
  approval: string | null;
  errors: string[];
}

const shown = async (page: Page): Promise<Shown> => JSON.parse((await page.textContent("#state")) ?? "{}");
const setActive = (page: Page, id: string | null) =>
  page.evaluate((value) => (window as unknown as { setActive(v: string | null): void }).setActive(value), id);

it("switching sessions with replies in flight never shows the old session's state", async () => {
  for (const [id, text] of [[A, "из A"], [B, "из B"]]) {
    await writeTranscript(core, id, [{ kind: "user", ts: 1765700003, text, source: "surface", parts: [] }]);
  }
  const context = await newContext(browser, injected(core));
  const page = await context.newPage();
  try {
    // A's first history reply is held back until B is open.
    let releaseA = () => {};
    const heldA = new Promise<void>((done) => (releaseA = done));
    let heldOnce = false;
    let aStreams = 0;
    await page.route(`**/v1/sessions/${A}/history*`, async (route: Route) => {
      if (!heldOnce) {
        heldOnce = true;
        await heldA;
      }
      await route.continue();
    });
    await page.route(`**/v1/sessions/${A}/events?*`, async (route: Route) => {
      aStreams++;
      await route.fulfill({ status: 204, body: "" });
    });
    // B is in a run, with an approval waiting.
    await page.route(`**/v1/sessions/${B}/events?*`, async (route: Route) => {
      const events = [
        { seq: 1, session_id: B, run_id: "rb", type: "run.started" },
        { seq: 2, session_id: B, run_id: "rb", type: "assistant.delta", kind: "content", text: "B пишет" },
        { seq: 3, session_id: B, run_id: "rb", type: "approval.requested", approval_id: "ap-b", command: "x", cwd: "/" },
      ];
      await route.fulfill({
        status: 200,
        headers: { "Content-Type": "text/event-stream" },
        body: `retry: 60000\n\n${events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join("")}`,
      });
    });
    await page.goto(`${core.url}/live.html`);
    await page.waitForFunction(() => document.title === "ready");

    // The hook asks for A only once the page has drawn A as active.
    const askedA = page.waitForRequest((r) => r.url().includes(`/v1/sessions/${A}/history`));
    await setActive(page, A);
    await askedA;
    await setActive(page, B);
    await expect
      .poll(() => shown(page))
      .toMatchObject({ active: B, msgs: ["из B"], live: 1, running: true, approval: "ap-b" });

    const answeredA = page.waitForResponse((r) => r.url().includes(`/v1/sessions/${A}/history`));
    releaseA();
    await answeredA;
    // Whatever A's late reply would do has had its turn on the page by now.
    await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
    expect(await shown(page)).toMatchObject({ active: B, msgs: ["из B"], live: 1, approval: "ap-b" });
    expect(aStreams).toBe(0);

    // Leaving the running session clears its run and its approval: in every
    // state drawn for A, not only in the last one.
    await page.evaluate(() => {
      const state = document.getElementById("state")!;
      const drawn: string[] = [];
      Object.assign(window, { drawn });
      new MutationObserver(() => drawn.push(state.textContent ?? "")).observe(state, { childList: true, characterData: true, subtree: true });
    });
    await setActive(page, A);
    await expect.poll(() => shown(page)).toMatchObject({ active: A, msgs: ["из A"] });
    const drawn = (await page.evaluate(() => (window as unknown as { drawn: string[] }).drawn)).map((t) => JSON.parse(t) as Shown);
    const onA = drawn.filter((d) => d.active === A);
    expect(onA.length).toBeGreaterThan(0);
    for (const state of onA) {
      expect(state).toMatchObject({ running: false, approval: null, live: 0 });
      expect(state.msgs).not.toContain("из B");
    }
    expect((await shown(page)).errors).toEqual([]);
  } finally {
    await context.close();
  }
});

it("follows live a session that the core knew only as a transcript when it was opened", async () => {
  // Nothing on this page lists sessions: the core learns of this one only
  // from what the hook asks.
  const id = "7a1e0c55-0000-4000-8000-00000000000c";
  await writeTranscript(core, id, [{ kind: "user", ts: 1765700003, text: "с диска", source: "cli", parts: [] }]);
  const context = await newContext(browser, injected(core));
  const page = await context.newPage();
  try {
    // The record's lookup is held: a stream opened meanwhile would find the
    // session unknown.
    let release = () => {};
    const held = new Promise<void>((done) => (release = done));
    let lookedUp = () => {};
    const lookup = new Promise<void>((done) => (lookedUp = done));
    await page.route(`**/v1/sessions/${id}`, async (route: Route) => {
      lookedUp();
      await held;
      await route.continue();
    });
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === `/v1/sessions/${id}/events`);
    await page.goto(`${core.url}/live.html`);
    await page.waitForFunction(() => document.title === "ready");
    await setActive(page, id);
    await lookup;
    await expect.poll(async () => (await shown(page)).msgs).toEqual(["с диска"]);
    release();
    expect((await answered).status()).toBe(200);
    const ingested = await callCore(core, "POST", `/v1/sessions/${id}/ingest`, {
      events: [{ type: "tool.started", run_id: "r-disk", call_id: "c1", name: "run", args: '{"command":"make"}' }],
    });
    expect(ingested.body).toEqual({ accepted: 1 });
    await expect.poll(() => shown(page)).toMatchObject({ active: id, live: 1, errors: [] });
  } finally {
    await context.close();
  }
});
