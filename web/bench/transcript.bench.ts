// What the feed costs the page's main thread: opening a 2,000-message
// session until the feed is painted, and a 10,000-delta answer streamed at
// a steady pace (main-thread busy time, long tasks, dropped frames). The
// history comes from the real core; the deltas from a local event server
// that the page's stream request is redirected to. Run through
// bench/web_client.sh.

import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import type { Page } from "playwright-core";
import { it } from "vitest";
import { type Core, injected, newContext, startBrowser, startCore, writeTranscript } from "../tests/rig";

const RUNS = Number(process.env.BRELK_BENCH_RUNS ?? 5);
const TURNS = 500; // four messages each
const DELTAS = 10_000;
const DELTAS_PER_TICK = 10;
const TICK_MS = 10;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function bigSession(): object[] {
  const records: object[] = [];
  for (let t = 0; t < TURNS; t++) {
    const ts = 1765700000 + t * 10;
    records.push({ kind: "user", ts, text: `Задача ${t}: посчитай **сумму** и объясни`, source: "surface", parts: [] });
    records.push({
      kind: "assistant",
      ts: ts + 1,
      text: null,
      tool_calls: [{ id: `c${t}`, name: "run", args: JSON.stringify({ command: `python3 calc.py --case ${t}` }) }],
      reasoning: "Нужно запустить расчёт и проверить вывод.",
    });
    records.push({
      kind: "tool_result", ts: ts + 2, call_id: `c${t}`, tool: "run", argv: [], exit: 0, bytes: 40, ms: 120,
      body: { t: "inline", text: `result ${t}\nok` }, parts: [],
    });
    records.push({
      kind: "assistant",
      ts: ts + 3,
      text: `Готово. Сумма $\\sum_{i=1}^{${t}} i = ${(t * (t + 1)) / 2}$.\n\n- пункт один\n- пункт два\n\n\`\`\`py\nprint(${t})\n\`\`\``,
      tool_calls: [],
      reasoning: null,
    });
  }
  return records;
}

async function openToPaint(core: Core, id: string): Promise<{ painted: number; longTasks: number; longMs: number }> {
  const browser = await startBrowser();
  try {
    const context = await newContext(browser, injected(core));
    await context.addInitScript(() => {
      const w = window as unknown as { __long: number[] };
      w.__long = [];
      new PerformanceObserver((list) => list.getEntries().forEach((e) => w.__long.push(e.duration))).observe({
        type: "longtask",
        buffered: true,
      });
    });
    const page = await context.newPage();
    await page.goto(`${core.url}/?session=${id}&nostream`);
    await page.waitForFunction((n) => document.querySelectorAll(".feed .msg--assistant").length >= n, TURNS, {
      polling: "raf",
      timeout: 120_000,
    });
    const painted = await page.evaluate(
      () => new Promise<number>((done) => requestAnimationFrame(() => setTimeout(() => done(performance.now())))),
    );
    const long = await page.evaluate(() => (window as unknown as { __long: number[] }).__long);
    return { painted, longTasks: long.length, longMs: long.reduce((a, b) => a + b, 0) };
  } finally {
    await browser.close();
  }
}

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

it("transcript feed on the main thread", async () => {
  const core = await startCore();
  const lines: string[] = [];
  try {
    const big = "b16c5a1e-0000-4000-8000-000000002000";
    await writeTranscript(core, big, bigSession());
    const opens = [];
    for (let run = 0; run < RUNS; run++) opens.push(await openToPaint(core, big));
    lines.push(
      `session of ${TURNS * 4} messages (${TURNS} answers with math and code), cold profile, median of ${RUNS}:`,
      `  navigation to painted feed  ${median(opens.map((o) => o.painted)).toFixed(0)} ms`,
      `  long tasks while opening    ${median(opens.map((o) => o.longTasks))}, ${median(opens.map((o) => o.longMs)).toFixed(0)} ms in all`,
    );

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
