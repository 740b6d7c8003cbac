// The development server: the one place where a page without a connection
// keeps calling "/api" on its own origin, forwarded to a real core.

import { request as httpRequest } from "node:http";
import type { AddressInfo } from "node:net";
import type { Browser, Request } from "playwright-core";
import { type ViteDevServer, createServer } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { join } from "node:path";
import { type Core, TEST_MODEL, WEB_ROOT, newContext, startBrowser, startCore } from "./rig";

let core: Core;
let browser: Browser;
let dev: ViteDevServer;
let devUrl: string;

beforeAll(async () => {
  core = await startCore();
  browser = await startBrowser();
  // The configuration file reads these when the server is created.
  process.env.BRELK_DEV_CORE = core.url;
  process.env.BRELK_DEV_TOKEN = core.token;
  dev = await createServer({
    root: WEB_ROOT,
    configFile: join(WEB_ROOT, "vite.config.ts"),
    logLevel: "warn",
    server: { host: "127.0.0.1", port: 0, strictPort: false, hmr: false },
  });
  await dev.listen();
  devUrl = `http://127.0.0.1:${(dev.httpServer!.address() as AddressInfo).port}`;
});

afterAll(async () => {
  await dev?.close();
  await browser?.close();
  await core?.stop();
  delete process.env.BRELK_DEV_CORE;
  delete process.env.BRELK_DEV_TOKEN;
});

describe("the development server", () => {
  it("shows the application without a connection and answers /api through the core with its own token", async () => {
    const context = await newContext(browser, { kind: "none" });
    const page = await context.newPage();
    const requests: Request[] = [];
    page.on("request", (r) => requests.push(r));
    try {
      await page.goto(`${devUrl}/?settings`);
      await page.waitForSelector(".app .rail", { timeout: 45_000 });
      expect(await page.$(".pair-page")).toBeNull();
      await expect.poll(() => page.textContent(".sb--model-full"), { timeout: 20_000 }).toBe(TEST_MODEL);
      const model = requests.find((r) => r.url() === `${devUrl}/api/v1/model`)!;
      expect((await model.allHeaders()).authorization).toBeUndefined();
      await page.waitForSelector(".conn");
      expect(await page.textContent(".conn__where div")).toBe("локальный /api");
      expect(await page.textContent(".conn__where small")).toBe("адрес и токен подставляет dev-сервер (vite)");
      expect(await page.$(".conn__off, .conn__note, .conn__actions")).toBeNull();
    } finally {
      await context.close();
    }
  });

  it.each([
    ["no page at all", {}, 200],
    ["the page itself", { origin: "self", "sec-fetch-site": "same-origin" }, 200],
    ["another port of the same host", { origin: "http://127.0.0.1:1", "sec-fetch-site": "same-site" }, 404],
    ["another site", { origin: "http://example.test", "sec-fetch-site": "cross-site" }, 404],
    ["another site, without fetch metadata", { origin: "http://example.test" }, 404],
    ["an opaque origin", { origin: "null" }, 404],
  ] as const)("forwards a request from %s with the token only when it is not another site's", async (_, sent, status) => {
    const headers: Record<string, string> = { ...sent };
    if (headers.origin === "self") headers.origin = devUrl;
    const reply = await new Promise<number>((done, fail) => {
      const request = httpRequest(`${devUrl}/api/v1/model`, { headers }, (response) => {
        response.resume();
        done(response.statusCode ?? 0);
      });
      request.on("error", fail);
      request.end();
    });
    expect(reply).toBe(status);
  });
});
