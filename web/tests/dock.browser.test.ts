// The dock against the real core: the context gauge from the core's context
// report, and the sub-agent family made by real detached runs of `brelk run`
// beside the server, reported to it as the core's own children are.

import { existsSync } from "node:fs";
import { mkdir, rm, writeFile } from "node:fs/promises";
import { join } from "node:path";
import type { Browser, Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { shortTokens } from "../src/gaugeView";
import { type Core, injected, newContext, png, runBrelk, startBrowser, startCore, writeTranscript } from "./rig";

let core: Core;
let browser: Browser;
let gateDir: string;

// The one sub-agent that stays running waits in its tool for this file.
const gateFile = () => join(gateDir, "go");

beforeAll(async () => {
  gateDir = join(process.env.TMPDIR ?? "/tmp", `brelk-dock-gate-${process.pid}`);
  await rm(gateDir, { recursive: true, force: true });
  await mkdir(gateDir, { recursive: true });
  // Detached runs take the model's replies in the order they are started.
  core = await startCore({
    script: [
      { kind: "text", content: ["готово C"] },
      { kind: "text", content: ["готово C2"] },
      { kind: "text", content: ["готово G2"] },
      {
        kind: "tool_calls",
        calls: [{ name: "run", arguments: { command: `while [ ! -e ${gateFile()} ]; do sleep 0.05; done; echo ok` } }],
      },
      { kind: "text", content: ["готово G"] },
    ],
  });
  browser = await startBrowser();
});

afterAll(async () => {
  // Lets a sub-agent still waiting finish before the core goes.
  if (gateDir) await writeFile(gateFile(), "").catch(() => {});
  await browser?.close();
  await core?.stop();
  if (gateDir) await rm(gateDir, { recursive: true, force: true });
});

const WIDE = { width: 1400, height: 900 };
const NARROW = { width: 1000, height: 900 };

async function open(query: string, viewport = WIDE, before?: (page: Page) => Promise<unknown>) {
  const context = await newContext(browser, injected(core), { viewport });
  const page = await context.newPage();
  if (before) await before(page);
  await page.goto(`${core.url}/${query}`);
  await page.waitForSelector(".app");
  return { page, close: () => context.close() };
}

async function coreGet<T>(path: string): Promise<T> {
  const reply = await fetch(`${core.url}${path}`, { headers: { Authorization: `Bearer ${core.token}` } });
  expect(reply.status).toBe(200);
  return (await reply.json()) as T;
}

const texts = (locator: Locator) => locator.evaluateAll((els) => els.map((e) => (e.textContent ?? "").trim()));

describe("context gauge", () => {
  it("draws the core's report of a session with tool calls and an image", async () => {
    const id = "3c0e0a11-0000-4000-8000-0000000000c1";
    const out = join(core.dataDir, "sessions", `${id}.out`);
    await mkdir(out, { recursive: true });
    await writeFile(join(out, "shot.png"), png(4, 4));
    const image = { kind: "image", path: join(out, "shot.png"), mime: "image/png", bytes: 80, width: 4, height: 4 };
    await writeTranscript(core, id, [
      { kind: "user", ts: 1765700003, text: "сними экран и посчитай файлы", source: "surface", parts: [image] },
      {
        kind: "assistant", ts: 1765700004, text: null, reasoning: null,
        tool_calls: [{ id: "c1", name: "run", args: JSON.stringify({ command: "ls -la /tmp" }) }],
      },
      {
        kind: "tool_result", ts: 1765700005, call_id: "c1", tool: "run", argv: [], exit: 0, bytes: 40, ms: 12,
        body: { t: "inline", text: "a.txt\nb.txt\nc.txt\n".repeat(20) }, parts: [],
      },
      { kind: "assistant", ts: 1765700006, text: "Файлов три.", tool_calls: [], reasoning: null },
    ]);
    const report = await coreGet<{ breakdown: Record<string, number>; limit: number }>(`/v1/sessions/${id}/context`);
    expect(Object.keys(report)).toEqual(["breakdown", "limit"]);
    const b = report.breakdown;
    expect(b.total).toBe(b.system + b.messages + b.tool_calls + b.tool_results + b.images);
    expect(b.images).toBeGreaterThan(0);
    expect(b.tool_calls).toBeGreaterThan(0);
    expect(b.tool_results).toBeGreaterThan(0);

    const { page, close } = await open(`?session=${id}`);
    try {
      const gauge = page.locator("aside.dock:not(.dock--sheet) .context");
      const limit = report.limit > 0 ? report.limit : 1_000_000;
      await expect.poll(() => gauge.locator(".context__total").textContent()).toBe(
        `${shortTokens(b.total)} / ${shortTokens(limit)}`,
      );
      expect(await gauge.locator(".context__pct").textContent()).toBe(`${Math.round(Math.min(100, (b.total / limit) * 100))}%`);
      const kinds = await gauge.locator(".context__bar .context__seg").evaluateAll((els) => els.map((e) => e.getAttribute("data-kind")));
      const expected = (
        [
          ["system", b.system], ["messages", b.messages], ["toolCalls", b.tool_calls], ["toolResults", b.tool_results],
          ["images", b.images],
        ] as const
      ).filter(([, v]) => v > 0).map(([k]) => k);
      expect(kinds).toEqual([...expected, "free"]);
      const legend = await texts(gauge.locator(".context__entry"));
      expect(legend).toContain(`картинки ${shortTokens(b.images)}`);
      expect(legend.at(-1)).toBe(`свободно ${shortTokens(Math.max(0, limit - b.total))}`);
      expect(await gauge.locator('.context__entry[data-kind="images"]').getAttribute("title")).toBe(
        `${b.images.toLocaleString("ru-RU")} токенов`,
      );
      expect(await gauge.locator(".context__foot").textContent()).toBe(
        `${b.messages_count} сообщ. · ${b.tool_calls_count} вызовов`,
      );
      // Head, bar, legend and foot: no line of its own for the limit.
      expect(await gauge.evaluate((el) => [...el.children].map((c) => c.className))).toEqual([
        "context__head", "context__bar", "context__legend", "context__foot",
      ]);
      // The dock's tool tab lists the call; its window stays shut without media.
      await page.getByRole("tab", { name: /тулы/ }).first().click();
      const win = page.locator("aside.dock:not(.dock--sheet) .win");
      await expect.poll(() => win.count()).toBe(1);
      expect(await win.locator(".win__name").textContent()).toBe("run");
      expect(await win.locator(".win__body").count()).toBe(0);
    } finally {
      await close();
    }
  });

  it("keeps an overfull window at 100 percent, cut at the bar's frame, and reads a limit of 0 as a million", async () => {
    const id = "3c0e0a11-0000-4000-8000-0000000000c2";
    await writeTranscript(core, id, [{ kind: "user", ts: 1765700003, text: "много", source: "surface", parts: [] }]);
    const breakdowns = [
      {
        breakdown: {
          total: 150_000, system: 10_000, messages: 100_000, tool_calls: 20_000, tool_results: 20_000, images: 0,
          messages_count: 12, tool_calls_count: 4,
        },
        limit: 100_000,
      },
    ];
    const { page, close } = await open(`?session=${id}`, WIDE, (p) =>
      p.route(`**/v1/sessions/${id}/context`, (route) =>
        route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(breakdowns[0]) }),
      ),
    );
    try {
      const gauge = page.locator("aside.dock:not(.dock--sheet) .context");
      await expect.poll(() => gauge.locator(".context__total").textContent()).toBe("150k / 100k");
      expect(await gauge.locator(".context__pct").textContent()).toBe("100%");
      expect(await texts(gauge.locator(".context__entry"))).toEqual([
        "системный промпт 10k", "сообщения 100k", "вызовы тулов 20k", "результаты тулов 20k", "свободно 0",
      ]);
      expect(await gauge.locator('[data-kind="images"]').count()).toBe(0);
      expect(await gauge.locator(".context__bar").getAttribute("title")).toBe(
        "системный промпт 10000 · сообщения 100000 · вызовы тулов 20000 · результаты тулов 20000",
      );
      // The segments reach past the bar; what is past its frame is not drawn.
      const cut = await gauge.locator(".context__bar").evaluate((bar) => {
        const frame = bar.getBoundingClientRect();
        const segs = [...bar.querySelectorAll(".context__seg")].map((s) => s.getBoundingClientRect());
        const last = segs.at(-2)!;
        return {
          overflow: getComputedStyle(bar).overflow,
          height: frame.height,
          pastFrame: last.right > frame.right,
          barWithinGauge: frame.right <= bar.parentElement!.getBoundingClientRect().right,
        };
      });
      expect(cut).toEqual({ overflow: "hidden", height: 22, pastFrame: true, barWithinGauge: true });
      expect(await gauge.locator(".context__foot").textContent()).toBe("12 сообщ. · 4 вызовов");
    } finally {
      await close();
    }

    breakdowns[0] = { breakdown: { ...breakdowns[0].breakdown, total: 20_000 }, limit: 0 };
    const again = await open(`?session=${id}`, WIDE, (p) =>
      p.route(`**/v1/sessions/${id}/context`, (route) =>
        route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(breakdowns[0]) }),
      ),
    );
    try {
      const total = again.page.locator("aside.dock:not(.dock--sheet) .context__total");
      await expect.poll(() => total.textContent()).toBe("20k / 1000k");
    } finally {
      await again.close();
    }
  });

  it("shows no gauge without a session and \"нет данных\" until a report comes", async () => {
    const id = "3c0e0a11-0000-4000-8000-0000000000c3";
    await writeTranscript(core, id, [{ kind: "user", ts: 1765700003, text: "привет", source: "surface", parts: [] }]);
    const greeting = await open("?tab=windows");
    try {
      await greeting.page.waitForSelector(".hello");
      expect(await greeting.page.locator("aside.dock .context").count()).toBe(0);
      expect(await greeting.page.locator("aside.dock .agents__empty").first().textContent()).toBe("сессия не выбрана.");
    } finally {
      await greeting.close();
    }
    const { page, close } = await open(`?session=${id}`, WIDE, (p) =>
      p.route(`**/v1/sessions/${id}/context`, (route) => route.fulfill({ status: 500, body: "{}" })),
    );
    try {
      const head = page.locator("aside.dock:not(.dock--sheet) .context__head");
      await expect.poll(() => head.textContent()).toBe("окнонет данных");
      await page.getByRole("tab", { name: "окна" }).first().click();
      const none = page.locator("aside.dock:not(.dock--sheet) .agents__empty");
      expect(await none.innerText()).toBe(
        "подагентов нет.\nкогда агент запустит дочернюю сессию, она появится здесь и её можно будет открыть.",
      );
      await page.getByRole("tab", { name: /тулы/ }).first().click();
      expect(await page.locator("aside.dock:not(.dock--sheet) .dock__empty").textContent()).toBe(
        "в этой сессии тулы ещё не звались.",
      );
      expect(await page.getByRole("tab", { name: /тулы/ }).first().textContent()).toBe("тулы 0");
    } finally {
      await close();
    }
  });
});

describe("context gauge across sessions", () => {
  it("never shows a session's report over another one reached by the back step", async () => {
    const parent = "3c0e0a11-0000-4000-8000-0000000000c4";
    const child = "3c0e0a11-0000-4000-8000-0000000000c5";
    await writeTranscript(core, parent, [{ kind: "user", ts: 1765700003, text: "родитель", source: "surface", parts: [] }]);
    await writeTranscript(core, child, [{ kind: "user", ts: 1765700004, text: "ребёнок", source: "surface", parts: [] }], {
      parent,
    });
    await expect.poll(async () => (await coreGet<{ sessions: Listed[] }>("/v1/sessions")).sessions.some((s) => s.id === child)).toBe(true);
    // The parent's report never comes; the child's does.
    let releaseParent = () => {};
    const parentHeld = new Promise<void>((done) => (releaseParent = done));
    const { page, close } = await open(`?session=${parent}&tab=windows`, WIDE, async (p) => {
      await p.route(`**/v1/sessions/${parent}/context`, async (route) => {
        await parentHeld;
        await route.abort().catch(() => {});
      });
      await p.route(`**/v1/sessions/${child}/context`, (route) =>
        route.fulfill({
          status: 200,
          contentType: "application/json",
          body: JSON.stringify({ breakdown: { total: 150_000, messages: 150_000 }, limit: 100_000 }),
        }),
      );
    });
    try {
      const dock = page.locator("aside.dock:not(.dock--sheet)");
      const head = dock.locator(".context__head");
      await expect.poll(() => head.textContent()).toBe("окнонет данных");
      await dock.locator(`.agents__row[data-id="${child}"]`).click();
      await expect.poll(() => dock.locator(".context__total").textContent()).toBe("150k / 100k");

      await page.goBack();
      await expect.poll(() => dock.locator(".agents__heading").textContent()).toBe("подагенты этой сессии");
      expect(new URL(page.url()).searchParams.get("session")).toBe(parent);
      expect(await head.textContent()).toBe("окнонет данных");

      // Forward again: the child's own report is its to show.
      await page.goForward();
      await expect.poll(() => dock.locator(".context__total").textContent()).toBe("150k / 100k");
    } finally {
      releaseParent();
      await close();
    }
  });
});

describe("tool windows", () => {
  it("count the running calls, open by themselves on media, and keep a window opened by hand across updates", async () => {
    const id = "3c0e0a11-0000-4000-8000-0000000000d1";
    const out = join(core.dataDir, "sessions", `${id}.out`);
    await mkdir(out, { recursive: true });
    await writeFile(join(out, "screen.png"), png(3, 3));
    await writeTranscript(core, id, [{ kind: "user", ts: 1765700003, text: "сними экран", source: "surface", parts: [] }]);
    const ev = (seq: number, type: string, fields: object = {}) => ({ seq, session_id: id, run_id: "r-1", type, ...fields });
    const first = [
      ev(1, "run.started"),
      ev(2, "tool.started", { call_id: "k1", name: "run", args: JSON.stringify({ command: "make all" }) }),
      ev(3, "tool.started", { call_id: "k2", name: "shot", args: "{}" }),
    ];
    const image = { kind: "image", path: join(out, "screen.png"), mime: "image/png", bytes: 80, width: 3, height: 3 };
    const more = [
      ev(4, "tool.completed", { call_id: "k1", name: "run", exit: 0, preview: "собрано", ms: 1200 }),
      ev(5, "tool.completed", { call_id: "k2", name: "shot", exit: 0, preview: "screen.png: 3x3", parts: [image], ms: 20 }),
    ];
    const sse = (events: object[]) => `retry: 100\n\n${events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join("")}`;
    let release = () => {};
    const released = new Promise<void>((done) => (release = done));
    let connections = 0;
    const { page, close } = await open(`?session=${id}`, WIDE, (p) =>
      p.route(`**/v1/sessions/${id}/events?*`, async (route) => {
        const n = connections++;
        if (n > 1) return route.fulfill({ status: 204, body: "" });
        // The core replays everything after the cursor the stream was opened with.
        if (n === 1) await released;
        await route.fulfill({
          status: 200,
          headers: { "Content-Type": "text/event-stream" },
          body: sse(n === 0 ? first : [...first, ...more]),
        });
      }),
    );
    try {
      const dock = page.locator("aside.dock:not(.dock--sheet)");
      const tab = dock.getByRole("tab", { name: /тулы/ });
      expect(await tab.getAttribute("aria-selected")).toBe("true");
      await expect.poll(() => tab.textContent()).toBe("тулы 2 2");
      expect(await tab.locator(".dock__running").textContent()).toBe("2");
      const windows = dock.locator(".win");
      expect(await windows.evaluateAll((els) => els.map((e) => [e.getAttribute("data-state"), e.getAttribute("data-open")]))).toEqual([
        ["running", "false"],
        ["running", "false"],
      ]);
      const make = windows.nth(0);
      const shot = windows.nth(1);
      expect(await make.locator(".win__label").textContent()).toBe("make all");
      expect(await make.locator(".win__state").textContent()).toBe("идёт");
      await make.locator(".win__bar").click();
      expect(await make.locator(".tool__args").textContent()).toBe("commandmake all");

      release();
      await expect.poll(() => tab.textContent()).toBe("тулы 2");
      expect(await tab.locator(".dock__running").count()).toBe(0);
      expect(await make.getAttribute("data-open")).toBe("true");
      expect(await make.locator(".win__state").textContent()).toBe("1.2s");
      expect(await make.locator(".tool__out").textContent()).toBe("собрано");
      // The picture opens its window by itself, which then lists the file instead of arguments.
      expect(await shot.getAttribute("data-open")).toBe("true");
      expect(await shot.locator(".win__label").textContent()).toBe("screen.png");
      expect(await shot.locator(".tool__paths li").getAttribute("title")).toBe(image.path);
      await expect.poll(() => shot.locator(".shot img").getAttribute("src")).toMatch(/^blob:/);
      await shot.locator(".win__bar").click();
      expect(await shot.locator(".win__body").count()).toBe(0);
    } finally {
      await close();
    }
  });
});

interface Listed {
  id: string;
  state?: string;
  done?: string;
  started_at?: number;
  updated_at?: number;
}

async function listed(id: string): Promise<Listed | undefined> {
  const reply = await coreGet<{ sessions: Listed[] }>("/v1/sessions");
  return reply.sessions.find((s) => s.id === id);
}

// A detached sub-agent of `parent`; answers its id and the pid it runs as.
async function detached(parent: string, task: string): Promise<{ id: string; pid: number }> {
  const r = await runBrelk(core, ["run", "--detach", "--new", "--parent", parent, task]);
  expect(r.code, r.stderr).toBe(0);
  const pid = Number(/pid (\d+)/.exec(r.stderr)?.[1]);
  expect(pid).toBeGreaterThan(0);
  return { id: r.stdout.trim().split("\n")[0], pid };
}

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Checks `ready` again until it holds (for the fixtures, where expect.poll cannot run).
async function until(what: string, ready: () => Promise<boolean> | boolean): Promise<void> {
  const deadline = Date.now() + 30_000;
  while (!(await ready())) {
    if (Date.now() > deadline) throw new Error(`${what}: not so after 30 s`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

async function finished(child: { id: string; pid: number }): Promise<void> {
  await until(`${child.id} exited`, () => !alive(child.pid));
  await until(`${child.id} listed as done`, async () => (await listed(child.id))?.done === "ok");
}

const ABANDONED = "3c0e0a11-0000-4000-8000-0000000000f9";

describe("sub-agent family", () => {
  // P, a top-level session, with C and C2 under it; G2 and G under C. All
  // but G have finished; G waits in its tool for the gate file.
  const family: Record<string, { id: string; pid: number }> = {};
  beforeAll(async () => {
    const P = "3c0e0a11-0000-4000-8000-0000000000f0";
    await writeTranscript(core, P, [{ kind: "user", ts: 1765700003, text: "родитель", source: "surface", parts: [] }]);
    family.C = await detached(P, "задача C");
    await finished(family.C);
    family.C2 = await detached(P, "задача C2");
    await finished(family.C2);
    family.G2 = await detached(family.C.id, "задача G2");
    await finished(family.G2);
    family.G = await detached(family.C.id, "задача G");
    await until("G running", async () => (await listed(family.G.id))?.state === "running");
    // A sub-agent that was started and never finished: no end time, so its
    // worked time is read against the panel's clock.
    await writeFile(
      join(core.dataDir, "sessions", `${ABANDONED}.jsonl`),
      [
        { kind: "meta", ts: 1765700000, model: "", parent: family.C.id },
        { kind: "user", ts: 1765700003, text: "брошенная", source: "surface", parts: [] },
      ].map((r) => `${JSON.stringify(r)}\n`).join(""),
    );
    await until("the abandoned sub-agent listed", async () => (await listed(ABANDONED)) !== undefined);
  }, 120_000);

  it("shows a running sub-agent as running with no stop: its run is not the core's to stop", async () => {
    const { G } = family;
    const context = await newContext(browser, injected(core), { viewport: WIDE });
    const page = await context.newPage();
    try {
      // The page reads whether a run goes on from the session's record, after its history.
      const record = page.waitForResponse((r) => new URL(r.url()).pathname === `/v1/sessions/${G.id}` && r.request().method() === "GET");
      await page.goto(`${core.url}/?session=${G.id}`);
      expect((await (await record).json()).state).toBe("running");
      await expect.poll(() => page.textContent(".topbar .chip")).toContain("работает");
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      expect(await page.locator(".topbar__stop").count()).toBe(0);
    } finally {
      await context.close();
    }
  });

  it("roots a grandchild's tree at its parent, follows live states, and its clock runs only while one runs", async () => {
    const { G, G2 } = family;
    // The page's clock is Playwright's, so a jump in time shows whether the panel redraws.
    const context = await newContext(browser, injected(core), { viewport: WIDE });
    await context.clock.install();
    const page = await context.newPage();
    try {
      await page.goto(`${core.url}/?session=${G.id}&tab=windows`);
      const dock = page.locator("aside.dock:not(.dock--sheet)");
      const rows = dock.locator(".agents__row");
      await expect.poll(() => rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-id")))).toEqual(
        expect.arrayContaining([G.id, G2.id, ABANDONED]),
      );
      expect(await rows.count()).toBe(3);
      expect(await dock.locator(".agents__heading").textContent()).toBe("рабочая группа");
      expect(await dock.locator(".agents__count").textContent()).toBe("1 работает · 3");
      const xRow = dock.locator(`.agents__row[data-id="${ABANDONED}"]`);
      expect(await xRow.locator(".agents__state").getAttribute("data-kind")).toBe("err");
      expect(await xRow.locator(".agents__worked").getAttribute("title")).toBe("заняло");
      const gRow = dock.locator(`.agents__row[data-id="${G.id}"]`);
      const g2Row = dock.locator(`.agents__row[data-id="${G2.id}"]`);
      expect(await gRow.getAttribute("aria-current")).toBe("true");
      expect(await g2Row.getAttribute("aria-current")).toBeNull();
      expect(await gRow.locator(".agents__title").textContent()).toBe("задача G");
      expect(await gRow.locator(".agents__status").textContent()).toMatch(/^работает · \d+ шаг/);
      expect(await gRow.locator(".agents__state").getAttribute("data-kind")).toBe("run");
      expect(await g2Row.locator(".agents__status").textContent()).toBe("готов · 1 шаг");
      expect(await gRow.locator(".agents__worked").getAttribute("title")).toBe("работает");

      // Running: the clock ticks, the worked time grows and the ages are
      // recomputed. The whole minutes are read against the listed times: G
      // may have started more than a minute before the page's clock did.
      const minutesSince = (at: number) => page.evaluate((t) => Math.floor((Date.now() / 1000 - t) / 60), at);
      const shownAgainst = async (text: Promise<string | null>, pattern: RegExp, at: number) => {
        const shown = pattern.exec((await text) ?? "")?.[1];
        const wanted = await minutesSince(at);
        return shown === String(wanted) && wanted >= 2 ? "as listed" : `${shown} against ${wanted}`;
      };
      const gStarted = (await listed(G.id))!.started_at!;
      const g2Updated = (await listed(G2.id))!.updated_at!;
      await context.clock.fastForward("02:00");
      await expect.poll(() => shownAgainst(gRow.locator(".agents__worked").textContent(), /^(\d+)м \d\dс$/, gStarted)).toBe("as listed");
      await expect.poll(() => shownAgainst(g2Row.locator(".agents__ago").textContent(), /^(\d+) мин$/, g2Updated)).toBe("as listed");
      const xBefore = await xRow.locator(".agents__worked").textContent();
      await context.clock.fastForward("10:00");
      await expect.poll(() => xRow.locator(".agents__worked").textContent()).not.toBe(xBefore);

      await writeFile(gateFile(), "");
      await finished(G);
      await expect.poll(() => gRow.locator(".agents__status").textContent(), { timeout: 30_000 }).toBe("готов · 2 шага");
      await expect.poll(() => dock.locator(".agents__count").textContent()).toBe("3");
      expect(await gRow.locator(".agents__state").getAttribute("data-kind")).toBe("ok");

      // Nothing runs: the clock stands still, so a jump leaves the worked time
      // that is read against it as it was, whatever else is redrawn.
      const worked = xRow.locator(".agents__worked");
      const before = await worked.textContent();
      await context.clock.fastForward("10:00");
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done(null))));
      expect(await worked.textContent()).toBe(before);
    } finally {
      await context.close();
    }
    expect(existsSync(gateFile())).toBe(true);
  });

  it("opens a picked sub-agent as a new entry with the sheet left open, and \"← назад\" returns to its parent", async () => {
    const { C, C2, G, G2 } = family;

    const { page, close } = await open(`?session=${C.id}&dock=1&tab=windows`, NARROW);
    try {
      const sheet = page.locator("aside.dock--sheet");
      expect(await sheet.getAttribute("data-open")).toBe("true");
      expect(await page.locator("aside.dock:not(.dock--sheet)").isVisible()).toBe(false);
      const rows = sheet.locator(".agents__row");
      // Rooted at C's parent: C with its children right below it, and C's sibling.
      await expect.poll(() => rows.count()).toBe(5);
      const shape = await rows.evaluateAll((els) => els.map((e) => [e.getAttribute("data-id"), e.getAttribute("data-depth")]));
      const at = shape.findIndex(([id]) => id === C.id);
      expect(shape[at]).toEqual([C.id, null]);
      expect(shape.slice(at + 1, at + 4).map(([id, depth]) => [[G.id, G2.id, ABANDONED].includes(id!), depth])).toEqual([
        [true, "1"],
        [true, "1"],
        [true, "1"],
      ]);
      expect(shape.find(([id]) => id === C2.id)).toEqual([C2.id, null]);
      expect(await sheet.locator(".agents__heading").textContent()).toBe("рабочая группа");

      const entries = await page.evaluate(() => history.length);
      await sheet.locator(`.agents__row[data-id="${G.id}"]`).click();
      await expect.poll(() => new URL(page.url()).searchParams.get("session")).toBe(G.id);
      expect(await page.evaluate(() => history.length)).toBe(entries + 1);
      expect(await sheet.getAttribute("data-open")).toBe("true");
      await expect.poll(() => sheet.locator(`.agents__row[data-id="${G.id}"]`).getAttribute("aria-current")).toBe("true");
      // G's family is rooted at C: G and its siblings.
      await expect.poll(() => rows.count()).toBe(3);

      await sheet.getByRole("button", { name: "закрыть док" }).click();
      expect(await page.locator("aside.dock--sheet").count()).toBe(0);
      const back = page.locator(".topbar__back");
      expect(await back.getAttribute("title")).toBe("к «задача C»");
      await back.click();
      await expect.poll(() => new URL(page.url()).searchParams.get("session")).toBe(C.id);
    } finally {
      await close();
    }
  });
});
