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
  },
});
