// Prints what a user of the web client waits for and downloads: first paint
// and time until the root view shows the core's model, each on a cold
// browser profile against the real core, and the size of dist raw and with
// Brotli. Run through bench/web_client.sh.

import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { it } from "vitest";
import { DIST_DIR, TEST_MODEL, injected, newContext, startBrowser, startCore } from "../tests/rig";

const RUNS = Number(process.env.BRELK_BENCH_RUNS ?? 7);

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function distSizes(): Promise<Array<[string, number, number, number]>> {
  const groups = new Map<string, [number, number, number]>();
  const add = (group: string, raw: number, brotli: number) => {
    const [files, r, b] = groups.get(group) ?? [0, 0, 0];
    groups.set(group, [files + 1, r + raw, b + brotli]);
  };
  const walk = async (dir: string): Promise<void> => {
    for (const entry of await readdir(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) {
        await walk(path);
        continue;
      }
      const bytes = await readFile(path);
      const brotli = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
      const name = entry.name;
      const group = /\.js$/.test(name)
        ? "script"
        : /\.css$/.test(name)
          ? "stylesheet"
          : /^KaTeX_/.test(name)
            ? "KaTeX fonts"
            : /^jetbrains-mono/.test(name)
              ? "JetBrains Mono fonts"
              : "other";
      add(group, bytes.length, brotli);
      add("all of dist", bytes.length, brotli);
    }
  };
  await walk(DIST_DIR);
  return [...groups].map(([group, [files, raw, brotli]]) => [group, files, raw, brotli]);
}

it("web client load", async () => {
  const core = await startCore();
  const paints: number[] = [];
  const ready: number[] = [];
  try {
    for (let run = 0; run < RUNS; run++) {
      // A new browser each time: a cold profile with nothing cached.
      const browser = await startBrowser();
      try {
        const context = await newContext(browser, injected(core));
        const page = await context.newPage();
        await page.goto(`${core.url}/`);
        await page.waitForFunction(
          (model) => document.querySelector(".hello [data-fact=model]")?.textContent === model,
          TEST_MODEL,
        );
        const figures = await page.evaluate(() => ({
          paint: performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? NaN,
          ready: performance.now(),
        }));
        paints.push(figures.paint);
        ready.push(figures.ready);
      } finally {
        await browser.close();
      }
    }
  } finally {
    await core.stop();
  }
  const lines = [
    `web client, cold profile, median of ${RUNS} loads from the core on 127.0.0.1:`,
    `  first contentful paint   ${median(paints).toFixed(1)} ms`,
    `  root view with model     ${median(ready).toFixed(1)} ms`,
    "dist (files, raw bytes, Brotli q11 bytes):",
  ];
  for (const [group, files, raw, brotli] of await distSizes()) {
    lines.push(`  ${group.padEnd(22)} ${String(files).padStart(3)} ${String(raw).padStart(10)} ${String(brotli).padStart(10)}`);
  }
  console.log(lines.join("\n"));
}, 300_000);
