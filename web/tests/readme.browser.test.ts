// The README's "Running a task", followed as written right after its first
// steps: beside a running core whose newest session is the web page's.

import { readFile } from "node:fs/promises";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { type Core, REPO_ROOT, injected, newContext, runBrelk, startBrowser, startCore } from "./rig";

const WEB_ANSWER = "Ответ странице.";
const TASK_ANSWER = "Порядок поиска: BRELK_CONFIG, затем каталог настроек.";

let core: Core;
let browser: Browser;

beforeAll(async () => {
  core = await startCore({
    script: [
      { kind: "text", content: WEB_ANSWER, user_text: "из браузера" },
      { kind: "text", content: TASK_ANSWER, user_text: "config.toml" },
    ],
  });
  browser = await startBrowser();
});

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

// The commands the section shows, each its own indented line, split as a
// shell would split words and double-quoted text.
async function sectionCommands(): Promise<string[][]> {
  const readme = await readFile(join(REPO_ROOT, "README.md"), "utf8");
  const section = readme.split("\n## Running a task\n")[1]?.split("\n## ")[0] ?? "";
  return section
    .split("\n")
    .filter((line) => line.startsWith("    brelk "))
    .map((line) => (line.trim().match(/"[^"]*"|\S+/g) ?? []).map((word) => word.replace(/^"(.*)"$/, "$1")));
}

it("runs its task beside a core that holds the web page's session open", async () => {
  const context = await newContext(browser, injected(core));
  try {
    const page = await context.newPage();
    await page.goto(core.url);
    await page.waitForSelector(".composer__field");
    await page.fill(".composer__field", "задача из браузера");
    await page.press(".composer__field", "Enter");
    await page.waitForFunction(
      (text) => Array.from(document.querySelectorAll(".msg--assistant:not(.msg--pending)")).some((m) => m.textContent?.includes(text)),
      WEB_ANSWER,
      { timeout: 30_000 },
    );

    // Why the section names a session: the newest one is the page's, which
    // the core keeps open for writing.
    const plain = await runBrelk(core, ["run", "задача без сессии"], 60_000, false);
    expect(plain.code).toBe(1);
    expect(plain.stderr).toContain("is already open for writing");

    const commands = await sectionCommands();
    expect(commands.length).toBeGreaterThan(0);
    for (const [program, ...args] of commands) {
      expect(program).toBe("brelk");
      const ran = await runBrelk(core, args, 60_000, false);
      expect(ran.code, ran.stderr).toBe(0);
      expect(ran.stdout).toContain(TASK_ANSWER);
    }
  } finally {
    await context.close();
  }
});
