// What the feed costs the page's main thread: opening a 2,000-message
// session until the feed is painted, beside the same text as a static page
// in the same rounds, and a 10,000-delta answer streamed at a steady pace
// (main-thread busy time, long tasks, dropped frames). The history comes
// from the real core; the deltas from a local event server that the page's
// stream request is redirected to. Run through bench/web_client.sh.

import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { mkdtemp, readdir, rm, symlink, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import MarkdownIt from "markdown-it";
import type { Browser, Page } from "playwright-core";
import { it } from "vitest";
import { type Core, DIST_DIR, injected, newContext, serveDirectory, startBrowser, startCore, writeTranscript } from "../tests/rig";

const RUNS = Number(process.env.BRELK_BENCH_RUNS ?? 7);
const TURNS = 500; // four messages each
const DELTAS = 10_000;
const DELTAS_PER_TICK = 10;
const TICK_MS = 10;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

interface Turn {
  ask: string;
  reasoning: string;
  command: string;
  result: string;
  answer: string;
}

function turn(t: number): Turn {
  return {
    ask: `Задача ${t}: посчитай **сумму** и объясни`,
    reasoning: "Нужно запустить расчёт и проверить вывод.",
    command: `python3 calc.py --case ${t}`,
    result: `result ${t}\nok`,
    answer: `Готово. Сумма $\\sum_{i=1}^{${t}} i = ${(t * (t + 1)) / 2}$.\n\n- пункт один\n- пункт два\n\n\`\`\`py\nprint(${t})\n\`\`\``,
  };
}

function bigSession(): object[] {
  const records: object[] = [];
  for (let t = 0; t < TURNS; t++) {
    const ts = 1765700000 + t * 10;
    const { ask, reasoning, command, result, answer } = turn(t);
    records.push({ kind: "user", ts, text: ask, source: "surface", parts: [] });
    records.push({
      kind: "assistant",
      ts: ts + 1,
      text: null,
      tool_calls: [{ id: `c${t}`, name: "run", args: JSON.stringify({ command }) }],
      reasoning,
    });
    records.push({
      kind: "tool_result", ts: ts + 2, call_id: `c${t}`, tool: "run", argv: [], exit: 0, bytes: 40, ms: 120,
      body: { t: "inline", text: result }, parts: [],
    });
    records.push({ kind: "assistant", ts: ts + 3, text: answer, tool_calls: [], reasoning: null });
  }
  return records;
}

// The same text as one page of plain HTML with the client's stylesheet:
// every message, its Markdown rendered ahead of time, nothing typeset.
async function staticPage(): Promise<{ url: string; stop(): Promise<void> }> {
  const md = new MarkdownIt({ html: false, linkify: true, breaks: true });
  const esc = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  const styles = (await readdir(join(DIST_DIR, "assets"))).filter((f) => f.endsWith(".css"));
  const body: string[] = [];
  for (let t = 0; t < TURNS; t++) {
    const { ask, reasoning, command, result, answer } = turn(t);
    body.push(
      `<article class="msg msg--user"><header class="msg__head"><span class="who">you</span></header><div class="markdown">${md.render(ask)}</div></article>`,
      `<article class="msg"><header class="msg__head"><span class="who">brelk</span></header><p>${esc(reasoning)}</p><pre class="code">${esc(command)}</pre></article>`,
      `<article class="msg"><pre class="code">${esc(result)}</pre></article>`,
      `<article class="msg msg--assistant"><header class="msg__head"><span class="who">brelk</span></header><div class="markdown">${md.render(answer)}</div></article>`,
    );
  }
  const html = [
    '<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>static</title>',
    ...styles.map((f) => `<link rel="stylesheet" href="/assets/${f}">`),
    "</head><body>",
    ...body,
    "</body></html>",
  ].join("\n");
  const dir = await mkdtemp(join(tmpdir(), "brelk-static-"));
  await writeFile(join(dir, "index.html"), html);
  await symlink(join(DIST_DIR, "assets"), join(dir, "assets"));
  const server = await serveDirectory(dir);
  return {
    url: `${server.url}/`,
    async stop() {
      await server.stop();
      await rm(dir, { recursive: true, force: true });
    },
  };
}

interface Opened {
  painted: number;
  elements: number;
  heapMb: number;
  longTasks: number;
  longMs: number;
}

const afterPaint = () => new Promise<number>((done) => requestAnimationFrame(() => setTimeout(() => done(performance.now()))));

// Navigation until `ready` holds, then the next frame: the page's clock,
// its elements, and its JS heap after a collection.
async function openToPaint(page: Page, url: string, ready: () => boolean): Promise<Opened> {
  await page.goto(url);
  await page.waitForFunction(ready, undefined, { polling: "raf", timeout: 120_000 });
  const painted = await page.evaluate(afterPaint);
  const elements = await page.evaluate(() => document.getElementsByTagName("*").length);
  const long = await page.evaluate(() => (window as unknown as { __long: number[] }).__long);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  return { painted, elements, heapMb: usedSize / 1e6, longTasks: long.length, longMs: long.reduce((a, b) => a + b, 0) };
}

async function freshPage(core: Core, browser: Browser): Promise<Page> {
  const context = await newContext(browser, injected(core));
  await context.addInitScript(() => {
    const w = window as unknown as { __long: number[] };
    w.__long = [];
    new PerformanceObserver((list) => list.getEntries().forEach((e) => w.__long.push(e.duration))).observe({
      type: "longtask",
      buffered: true,
    });
  });
  return context.newPage();
}

// A new browser each time: a cold profile with nothing cached.
async function coldOpen(core: Core, url: string, ready: () => boolean): Promise<Opened> {
  const browser = await startBrowser();
  try {
    return await openToPaint(await freshPage(core, browser), url, ready);
  } finally {
    await browser.close();
  }
}

// The feed shows the session's last answer and sits at its bottom.
function feedAtEnd(): boolean {
  const feed = document.querySelector(".feed");
  const answers = feed?.querySelectorAll(".msg--assistant .markdown");
  const last = answers?.[answers.length - 1];
  return (
    feed !== null &&
    feed !== undefined &&
    last !== undefined &&
    (last.textContent ?? "").includes("print(499)") &&
    feed.scrollHeight - feed.scrollTop - feed.clientHeight <= 48
  );
}

const staticLoaded = () => document.readyState === "complete";

// An event server that streams one answer at a steady pace, with the
// cross-origin header an event source needs.
async function deltaServer(sessionId: string) {
  const server = createServer((request, reply) => {
    reply.writeHead(200, {
      "Content-Type": "text/event-stream",
      "Access-Control-Allow-Origin": "*",
      "Cache-Control": "no-cache",
    });
    let seq = 1;
    const send = (event: object) => reply.write(`data: ${JSON.stringify({ seq: seq++, session_id: sessionId, run_id: "r", ...event })}\n\n`);
    send({ type: "run.started" });
    let sent = 0;
    const timer = setInterval(() => {
      for (let i = 0; i < DELTAS_PER_TICK && sent < DELTAS; i++, sent++) {
        const piece = sent % 200 === 199 ? "\n\n" : sent % 50 === 49 ? " $x_{" + sent + "}$ " : `слово${sent % 7} `;
        send({ type: "assistant.delta", kind: "content", text: piece });
      }
      if (sent >= DELTAS) {
        clearInterval(timer);
        send({ type: "assistant.completed" });
      }
    }, TICK_MS);
    request.on("close", () => clearInterval(timer));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  return { url: `http://127.0.0.1:${port}/`, stop: () => new Promise<void>((done) => server.close(() => done())) };
}

async function streamAnswer(core: Core, id: string) {
  const events = await deltaServer(id);
  const browser = await startBrowser();
  try {
    const context = await newContext(browser, injected(core));
    const page: Page = await context.newPage();
    await page.route(`**/v1/sessions/${id}/events?*`, (route) =>
      route.fulfill({ status: 307, headers: { Location: events.url, "Access-Control-Allow-Origin": "*" } }),
    );
    await page.goto(`${core.url}/?session=${id}`);
    await page.waitForSelector(".feed .msg--user");
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const busy = async () => {
      const { metrics } = await cdp.send("Performance.getMetrics");
      return metrics.find((m) => m.name === "TaskDuration")?.value ?? 0;
    };
    await page.evaluate(() => {
      const w = window as unknown as { __frames: number[]; __long: number[]; __stop: boolean };
      w.__frames = [];
      w.__long = [];
      w.__stop = false;
      new PerformanceObserver((list) => list.getEntries().forEach((e) => w.__long.push(e.duration))).observe({
        type: "longtask",
      });
      const frame = (t: number) => {
        w.__frames.push(t);
        if (!w.__stop) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    const before = await busy();
    const started = Date.now();
    await page.waitForFunction(
      (n) => (document.querySelector(".msg--pending .step")?.textContent ?? "").split("слово").length > n,
      DELTAS * 0.8,
      { timeout: 300_000, polling: 200 },
    );
    await page.waitForFunction(
      (n) => (document.querySelector(".msg--pending .step")?.textContent ?? "").split("слово").length - 1 >= n,
      DELTAS - DELTAS / 50 - DELTAS / 200,
      { timeout: 300_000, polling: 200 },
    );
    const wall = Date.now() - started;
    const after = await busy();
    const { frames, long } = await page.evaluate(() => {
      const w = window as unknown as { __frames: number[]; __long: number[]; __stop: boolean };
      w.__stop = true;
      return { frames: w.__frames, long: w.__long };
    });
    let dropped = 0;
    for (let i = 1; i < frames.length; i++) dropped += Math.max(0, Math.round((frames[i] - frames[i - 1]) / 16.7) - 1);
    return {
      wall,
      busyMs: (after - before) * 1000,
      longTasks: long.length,
      longMs: long.reduce((a, b) => a + b, 0),
      longest: long.length ? Math.max(...long) : 0,
      frames: frames.length,
      dropped,
    };
  } finally {
    await browser.close();
    await events.stop();
  }
}

const row = (what: string, o: Opened[]) =>
  `  ${what.padEnd(13)} ${median(o.map((x) => x.painted)).toFixed(0).padStart(6)} ms ${String(median(o.map((x) => x.elements))).padStart(7)} ${median(o.map((x) => x.heapMb)).toFixed(1).padStart(8)} MB   ${median(o.map((x) => x.longTasks))}, ${median(o.map((x) => x.longMs)).toFixed(0)} ms`;

it("long session's first paint beside a static page", async () => {
  const core = await startCore();
  const page = await staticPage();
  try {
    const big = "b16c5a1e-0000-4000-8000-000000002000";
    await writeTranscript(core, big, bigSession());
    const opens: Opened[] = [];
    const statics: Opened[] = [];
    // Interleaved, so a change in the machine's load falls on both alike.
    for (let run = 0; run < RUNS; run++) {
      opens.push(await coldOpen(core, `${core.url}/?session=${big}&nostream`, feedAtEnd));
      statics.push(await coldOpen(core, page.url, staticLoaded));
    }
    const ratio = median(opens.map((o) => o.painted)) / median(statics.map((o) => o.painted));
    console.log(
      [
        `session of ${TURNS * 4} messages (${TURNS} answers with math and code), cold profile, median of ${RUNS} interleaved rounds:`,
        "                 painted   elements   JS heap   long tasks",
        row("web client", opens),
        row("static page", statics),
        `  ratio of paint times ${ratio.toFixed(2)}`,
      ].join("\n"),
    );
  } finally {
    await page.stop();
    await core.stop();
  }
}, 600_000);

it("answer streamed into the feed", async () => {
  const core = await startCore();
  const lines: string[] = [];
  try {
    const live = "b16c5a1e-0000-4000-8000-000000010000";
    await writeTranscript(core, live, [{ kind: "user", ts: 1765700000, text: "пиши длинно", source: "surface", parts: [] }]);
    const s = await streamAnswer(core, live);
    lines.push(
      `answer of ${DELTAS} deltas, ${DELTAS_PER_TICK} every ${TICK_MS} ms (${Math.round((DELTAS / DELTAS_PER_TICK) * TICK_MS / 1000)} s of streaming at least):`,
      `  wall time until all shown   ${s.wall} ms`,
      `  main thread busy            ${s.busyMs.toFixed(0)} ms (${((s.busyMs / s.wall) * 100).toFixed(0)} % of the wall time)`,
      `  long tasks (> 50 ms)        ${s.longTasks}, ${s.longMs.toFixed(0)} ms in all, longest ${s.longest.toFixed(0)} ms`,
      `  frames                      ${s.frames} drawn, ${s.dropped} dropped`,
    );
  } finally {
    await core.stop();
  }
  console.log(lines.join("\n"));
}, 600_000);
