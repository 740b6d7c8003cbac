// Prints what the session rail costs with many sessions: first paint and the
// time until all 2,000 rows are drawn, on a cold browser profile against the
// real core, and the time from the last key press in the search field to the
// drawn hit list, split into the pause, the core's search and the drawing. Run
// through bench/web_client.sh.

import { it } from "vitest";
import { injected, newContext, startBrowser, startCore, writeTranscript } from "../tests/rig";

const RUNS = Number(process.env.BRELK_BENCH_RUNS ?? 7);
const SESSIONS = 2000;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

it("session rail with 2,000 sessions", async () => {
  const core = await startCore();
  const paints: number[] = [];
  const listed: number[] = [];
  const replies: number[] = [];
  const firstRows: number[] = [];
  const keyToHits: number[] = [];
  const replyToHits: number[] = [];
  const roundTrips: number[] = [];
  try {
    for (let i = 0; i < SESSIONS; i++) {
      const id = `3b9f0c1e-5a6d-4e7f-8a9b-${String(i).padStart(12, "0")}`;
      const word = i === 1234 ? "единорог" : "обычное";
      await writeTranscript(core, id, [
        { kind: "user", ts: 1765700001 + i, text: `Сессия ${i}: ${word} дело`, source: "cli", parts: [] },
        { kind: "assistant", ts: 1765700002 + i, text: `ответ ${i}`, tool_calls: [], reasoning: null },
      ]);
    }
    for (let run = 0; run < RUNS; run++) {
      const browser = await startBrowser();
      try {
        const context = await newContext(browser, injected(core), { viewport: { width: 1400, height: 900 } });
        const page = await context.newPage();
        await page.addInitScript(() => {
          const w = window as unknown as Record<string, number>;
          const watch = new MutationObserver(() => {
            if (document.querySelector(".rail__row") === null) return;
            watch.disconnect();
            requestAnimationFrame(() => (w.firstRows = performance.now()));
          });
          watch.observe(document, { childList: true, subtree: true });
        });
        await page.goto(`${core.url}/`);
        await page.waitForFunction((n) => document.querySelectorAll(".rail__row").length === n, SESSIONS, {
          timeout: 60_000,
          polling: "raf",
        });
        const figures = await page.evaluate(() => ({
          paint: performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? NaN,
          listed: performance.now(),
          firstRows: (window as unknown as Record<string, number>).firstRows,
          reply: (performance.getEntriesByType("resource") as PerformanceResourceTiming[]).find((e) =>
            new URL(e.name).pathname.endsWith("/v1/sessions"),
          )?.responseEnd ?? NaN,
        }));
        replies.push(figures.reply);
        firstRows.push(figures.firstRows);
        paints.push(figures.paint);
        listed.push(figures.listed);

        // From the key's press to the frame that shows the hit.
        await page.focus(".rail__query");
        await page.evaluate(() => {
          const w = window as unknown as Record<string, number>;
          // Letters off the US layout arrive as input events without keydown.
          document.addEventListener("input", () => (w.pressed = performance.now()), true);
          const observer = new PerformanceObserver((list) => {
            for (const entry of list.getEntries()) {
              if (!entry.name.includes("/v1/search")) continue;
              w.asked = entry.startTime;
              w.replied = (entry as PerformanceResourceTiming).responseEnd;
            }
          });
          observer.observe({ type: "resource", buffered: false });
          const watch = new MutationObserver(() => {
            if (document.querySelector(".rail__hit") === null) return;
            watch.disconnect();
            requestAnimationFrame(() => requestAnimationFrame(() => (w.drawn = performance.now())));
          });
          watch.observe(document.querySelector(".rail")!, { childList: true, subtree: true });
        });
        await page.keyboard.type("единорог");
        await page.waitForFunction(() => (window as unknown as Record<string, number>).drawn !== undefined);
        // The last key starts the pause, so the time is measured from it.
        const times = await page.evaluate(() => {
          const w = window as unknown as Record<string, number>;
          return { pressed: w.pressed, asked: w.asked, replied: w.replied, drawn: w.drawn };
        });
        keyToHits.push(times.drawn - times.pressed);
        roundTrips.push(times.replied - times.asked);
        replyToHits.push(times.drawn - times.replied);
      } finally {
        await browser.close();
      }
    }
  } finally {
    await core.stop();
  }
  console.log(
    [
      `session rail, ${SESSIONS} sessions, cold profile, median of ${RUNS} loads from the core on 127.0.0.1:`,
      `  first contentful paint        ${median(paints).toFixed(1)} ms`,
      `  session list reply in         ${median(replies).toFixed(1)} ms`,
      `  first rows drawn              ${median(firstRows).toFixed(1)} ms`,
      `  all ${SESSIONS} rows drawn         ${median(listed).toFixed(1)} ms`,
      "search, one word typed, one hit among them:",
      `  last key to hit list drawn    ${median(keyToHits).toFixed(1)} ms (the 300 ms pause included)`,
      `  search request to its reply   ${median(roundTrips).toFixed(1)} ms`,
      `  reply to hit list drawn       ${median(replyToHits).toFixed(1)} ms`,
    ].join("\n"),
  );
}, 600_000);
