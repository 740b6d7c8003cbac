// What the dock and the dashboard cost on the page's one thread: one tick of
// the sub-agent clock with 50 running sub-agents, and one filter change of
// the dashboard over 1,000 tickets from the real core, each from the state
// change to the redrawn DOM (and to the finished layout), in headless
// Chromium. Run through bench/web_client.sh.

import type { Page } from "playwright-core";
import { it } from "vitest";
import buildHarness from "../tests/harness/build";
import { HARNESS_DIR, injected, newContext, startBrowser, startCore, writeTicket } from "../tests/rig";

const RUNS = Number(process.env.BRELK_BENCH_RUNS ?? 41);
const TICKETS = 1000;
const AGENTS = 50;

interface Timing {
  dom: number;
  layout: number;
}

function summary(label: string, times: Timing[]): string {
  const at = (values: number[], q: number) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) * q)];
  const dom = times.map((t) => t.dom);
  const layout = times.map((t) => t.layout);
  return `  ${label.padEnd(34)} median ${at(dom, 0.5).toFixed(2)} ms (p90 ${at(dom, 0.9).toFixed(2)}), with layout ${at(layout, 0.5).toFixed(2)} ms`;
}

const KINDS = ["perf", "bug", "ux", "docs", "infra"];
const STATUSES = ["open", "closed", "done", "open", "wontfix"];

function ticketText(i: number): string {
  return [
    `# Тикет ${i}`,
    `status: ${STATUSES[i % STATUSES.length]}`,
    `kind: ${KINDS[i % KINDS.length]}`,
    `target: tools/${i % 13}`,
    `weight: ${(i % 7) + 1},${i % 10}`,
    `hits: ${i % 6}`,
    "",
    "## Симптом",
    "",
    `медленно отвечает на запрос номер ${i} при большом логе`,
    "",
  ].join("\n");
}

it("dock clock tick and dashboard filter change", async () => {
  await buildHarness();
  const core = await startCore({ webDir: HARNESS_DIR });
  const browser = await startBrowser();
  const now = Math.floor(Date.now() / 1000);
  try {
    for (let i = 0; i < TICKETS; i++) {
      await writeTicket(core, `t-${String(i).padStart(4, "0")}.md`, ticketText(i), now - i * 3600);
    }
    const context = await newContext(browser, injected(core));
    const page: Page = await context.newPage();

    await page.goto(`${core.url}/bench.html?view=agents&n=${AGENTS}`);
    await page.waitForFunction((n) => (window as unknown as { rows(): number }).rows() === n, AGENTS);
    const ticks: Timing[] = [];
    for (let i = 0; i < RUNS; i++) ticks.push(await page.evaluate(() => (window as unknown as { tick(): Timing }).tick()));

    await page.goto(`${core.url}/bench.html?view=dash`);
    await page.waitForFunction((n) => (window as unknown as { cards(): number }).cards() === n, TICKETS);
    const changes: Record<string, Timing[]> = {};
    const steps: Array<[string, string, string]> = [
      ["статус → открытые", "статус", "open"],
      ["статус → все", "статус", "all"],
      ["kind → bug", "kind", "bug"],
      ["kind → любой", "kind", ""],
    ];
    for (let i = 0; i < RUNS; i++) {
      for (const [name, label, value] of steps) {
        const t = await page.evaluate(
          ([l, v]) => (window as unknown as { choose(l: string, v: string): Timing }).choose(l, v),
          [label, value] as const,
        );
        (changes[name] ??= []).push(t);
      }
    }
    const lines = [
      `dock and dashboard, headless Chromium, ${RUNS} runs each:`,
      summary(`clock tick, ${AGENTS} running sub-agents`, ticks),
      ...Object.entries(changes).map(([name, times]) => summary(`${TICKETS} tickets, ${name}`, times)),
    ];
    console.log(lines.join("\n"));
    await context.close();
  } finally {
    await browser.close();
    await core.stop();
  }
}, 300_000);
