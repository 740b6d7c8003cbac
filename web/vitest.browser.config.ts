import { defineConfig } from "vitest/config";

// The client built into dist/, served by the real core, driven in Chromium.
// One file at a time: each starts its own core and browser.
export default defineConfig({
  test: {
    include: ["tests/**/*.browser.test.ts"],
    environment: "node",
    globalSetup: ["tests/harness/build.ts"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // Under load a page may take seconds to redraw; a poll that gives up
    // after vitest's default second fails a page that is only slow.
    expect: { poll: { timeout: 10_000 } },
  },
});
