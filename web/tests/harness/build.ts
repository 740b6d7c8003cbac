// Builds the harness pages into HARNESS_DIR once per browser test run.
import { build } from "vite";
import { HARNESS_DIR, WEB_ROOT } from "../rig";
import { join } from "node:path";

export default async function setup(): Promise<void> {
  const root = join(WEB_ROOT, "tests", "harness");
  await build({
    root,
    base: "/",
    logLevel: "warn",
    configFile: false,
    build: {
      outDir: HARNESS_DIR,
      emptyOutDir: true,
      modulePreload: false,
      rolldownOptions: {
        input: { index: join(root, "index.html"), live: join(root, "live.html"), bench: join(root, "bench.html") },
      },
    },
  });
}
