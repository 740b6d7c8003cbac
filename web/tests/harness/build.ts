// Builds the API harness page into HARNESS_DIR once per browser test run.
import { build } from "vite";
import { HARNESS_DIR, WEB_ROOT } from "../rig";
import { join } from "node:path";

export default async function setup(): Promise<void> {
  await build({
    root: join(WEB_ROOT, "tests", "harness"),
    base: "/",
    logLevel: "warn",
    configFile: false,
    build: { outDir: HARNESS_DIR, emptyOutDir: true, modulePreload: false },
  });
}
