import { defineConfig } from "vitest/config";

// Pure functions only; the browser tests have their own config.
export default defineConfig({
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
