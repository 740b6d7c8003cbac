// The API client in a real page on the real core: which URLs and headers go
// out, and what a failure reads like.

import type { Browser, BrowserContext, Page, Request } from "playwright-core";
import { type TestContext, afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  type Core,
  HARNESS_DIR,
  type PageConnection,
  TEST_MODEL,
  coreHasRoute,
  coreHasSessions,
  injected,
  newContext,
  serveDirectory,
  startBrowser,
  startCore,
} from "./rig";

let core: Core;
let browser: Browser;
// Routes of later server work: tests that need them run once the core has them.
let hasSessions = false;
let hasStop = false;
let hasUpload = false;

beforeAll(async () => {
  core = await startCore({ webDir: HARNESS_DIR });
  browser = await startBrowser();
  hasSessions = await coreHasSessions(core);
  const probe = "/v1/sessions/00000000-0000-4000-8000-000000000000";
  hasStop = await coreHasRoute(core, "POST", `${probe}/stop`);
  hasUpload = await coreHasRoute(core, "POST", `${probe}/attachments?filename=a&command_id=b`);
});

// Skips at run time, once the probe has asked the core.
function needsSessions(ctx: TestContext): void {
  if (!hasSessions) ctx.skip();
}
function needs(ctx: TestContext, present: boolean): void {
  if (!present) ctx.skip();
}

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

interface Harness {
  page: Page;
  context: BrowserContext;
  requests: Request[];
  /** Runs `body` in the page with the client's modules as `b`; resolves to its value or to "error: <message>". */
  call(body: string): Promise<unknown>;
}

async function openHarness(connection: PageConnection, origin: string = core.url): Promise<Harness> {
  const context = await newContext(browser, connection);
  const page = await context.newPage();
  const requests: Request[] = [];
  page.on("request", (r) => requests.push(r));
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => document.title === "ready");
  requests.length = 0;
  const call = (body: string) =>
    page.evaluate(async (source) => {
      const b = (window as unknown as { brelk: unknown }).brelk;
      try {
        return await new Function("b", `return (async () => { ${source} })();`)(b);
      } catch (e) {
        return `error: ${e instanceof Error ? e.message : String(e)}`;
      }
    }, body);
  return { page, context, requests, call };
}

function apiRequests(h: Harness): Request[] {
  return h.requests.filter((r) => r.url().includes("/v1/") && r.method() !== "OPTIONS");
}

async function waitForRequest(h: Harness, pathPart: string): Promise<Request> {
  const deadline = Date.now() + 10_000;
  for (;;) {
    const found = h.requests.find((r) => r.url().includes(pathPart));
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`no request to ${pathPart}`);
    await new Promise((done) => setTimeout(done, 20));
  }
}

describe("credentials and content type", () => {
  it("a GET carries the JSON content type and the bearer token, and the core answers it", async () => {
    const h = await openHarness(injected(core));
    try {
      expect(await h.call("return (await b.api.model()).model")).toBe(TEST_MODEL);
      const [request] = apiRequests(h);
      expect(request.url()).toBe(`${core.url}/v1/model`);
      const headers = await request.allHeaders();
      expect(headers["content-type"]).toBe("application/json");
      expect(headers["authorization"]).toBe(`Bearer ${core.token}`);
    } finally {
      await h.context.close();
    }
  });

  it("a DELETE carries the JSON content type too", async () => {
    const h = await openHarness(injected(core));
    try {
      await h.call("return await b.api.remove('s-1')");
      const request = await waitForRequest(h, "/v1/sessions/s-1");
      expect(request.method()).toBe("DELETE");
      expect((await request.allHeaders())["content-type"]).toBe("application/json");
    } finally {
      await h.context.close();
    }
  });

  it("an empty injected token sends no Authorization header, and the core's refusal becomes the error text", async () => {
    const h = await openHarness(injected(core, ""));
    try {
      expect(await h.call("return (await b.api.model()).model")).toBe("error: unauthorized: Bearer token required");
      const [request] = apiRequests(h);
      expect((await request.allHeaders())["authorization"]).toBeUndefined();
    } finally {
      await h.context.close();
    }
  });

  it("a wrong token is refused with the core's own code and message", async () => {
    const h = await openHarness(injected(core, "0".repeat(64)));
    try {
      expect(await h.call("return (await b.api.model()).model")).toBe("error: unauthorized: Bearer token required");
    } finally {
      await h.context.close();
    }
  });

  it("a stored connection is used when nothing is injected", async () => {
    const h = await openHarness({ kind: "stored", baseUrl: `${core.url}/`, token: ` ${core.token} ` });
    try {
      expect(await h.call("return b.currentConnection().source")).toBe("stored");
      expect(await h.call("return (await b.api.model()).model")).toBe(TEST_MODEL);
    } finally {
      await h.context.close();
    }
  });

  it("from another origin the core answers the preflight that the JSON content type causes", async () => {
    const pageServer = await serveDirectory(HARNESS_DIR);
    try {
      const h = await openHarness(injected(core), pageServer.url);
      try {
        expect(new URL(h.page.url()).origin).not.toBe(new URL(core.url).origin);
        expect(await h.call("return (await b.api.model()).model")).toBe(TEST_MODEL);
        expect(await h.call("return await b.api.putConfig({ nope: 1 })")).toBe(
          "error: invalid: неизвестный ключ настройки: nope",
        );
      } finally {
        await h.context.close();
      }
      // A refusal is readable across origins too.
      const refused = await openHarness(injected(core, "f".repeat(64)), pageServer.url);
      try {
        expect(await refused.call("return await b.api.model()")).toBe("error: unauthorized: Bearer token required");
      } finally {
        await refused.context.close();
      }
    } finally {
      await pageServer.stop();
    }
  });
});

describe("proxy mode", () => {
  it("calls /api on the page's own origin without credentials, and streams carry no token", async () => {
    const h = await openHarness({ kind: "none" });
    try {
      expect(await h.call("return b.currentConnection().source")).toBe("proxy");
      await h.call("return await b.api.sessions()");
      const list = await waitForRequest(h, "/v1/sessions");
      expect(list.url()).toBe(`${core.url}/api/v1/sessions`);
      expect((await list.allHeaders())["authorization"]).toBeUndefined();

      await h.call("window.closeStreams = [b.openSessionStream('s-1', 3, () => {}), b.openGlobalStream(() => {})]");
      const session = await waitForRequest(h, "/events?after=");
      const global = await waitForRequest(h, "/v1/events");
      expect(session.url()).toBe(`${core.url}/api/v1/sessions/s-1/events?after=3`);
      expect(global.url()).toBe(`${core.url}/api/v1/events`);
    } finally {
      await h.context.close();
    }
  });
});

describe("event stream URLs", () => {
  it("put the token after '&' on the session stream and after '?' on the global one", async () => {
    const h = await openHarness(injected(core));
    try {
      await h.call("window.closeStreams = [b.openSessionStream('s-1', 42, () => {}), b.openGlobalStream(() => {})]");
      const session = await waitForRequest(h, "/events?after=");
      const global = await waitForRequest(h, "/v1/events");
      expect(session.url()).toBe(`${core.url}/v1/sessions/s-1/events?after=42&token=${core.token}`);
      expect(global.url()).toBe(`${core.url}/v1/events?token=${core.token}`);
      expect((await session.allHeaders())["authorization"]).toBeUndefined();
    } finally {
      await h.context.close();
    }
  });

  it("carry no token for an empty one", async () => {
    const h = await openHarness(injected(core, ""));
    try {
      await h.call("window.closeStreams = [b.openSessionStream('s-1', 0, () => {})]");
      const session = await waitForRequest(h, "/events?after=");
      expect(session.url()).toBe(`${core.url}/v1/sessions/s-1/events?after=0`);
    } finally {
      await h.context.close();
    }
  });

  it("hand on parsed unnamed events, drop bad JSON and named events, and close", async () => {
    const h = await openHarness(injected(core));
    try {
      const frames = [
        'id: 1\ndata: {"seq":1,"type":"run.started","run_id":"r1"}\n\n',
        "data: {not json\n\n",
        'event: other\ndata: {"seq":2,"type":"named"}\n\n',
        'id: 3\ndata: {"seq":3,"type":"run.finished","status":"ok"}\n\n',
        'data: {"type":"session.updated","session":{"id":"s-9","state":"idle"}}\n\n',
        'data: {"type":"session.updated","session":{}}\n\n',
        'data: {"type":"notice"}\n\n',
      ].join("");
      await h.page.route("**/events?**", (route) =>
        route.fulfill({ status: 200, contentType: "text/event-stream", body: frames }),
      );
      const got = await h.call(`
        const seen = [], sessions = [];
        let closeOne, closeAll;
        await new Promise((done) => {
          const check = () => { if (seen.length >= 5 && sessions.length >= 1) done(); };
          closeOne = b.openSessionStream("s-1", 0, (e) => { seen.push(e.type); check(); });
          closeAll = b.openGlobalStream((s) => { sessions.push(s.id); check(); });
          setTimeout(done, 5000);
        });
        closeOne(); closeAll();
        return { seen, sessions };
      `);
      // The frames are served once; a reconnect would come seconds later.
      expect(got).toEqual({
        seen: ["run.started", "run.finished", "session.updated", "session.updated", "notice"],
        sessions: ["s-9"],
      });
    } finally {
      await h.context.close();
    }
  });
});

describe("error texts", () => {
  it("a 502 without a JSON body fails with the status and its text", async () => {
    const h = await openHarness(injected(core));
    try {
      await h.page.route("**/v1/model", (route) =>
        route.fulfill({ status: 502, contentType: "text/html", body: "<h1>upstream down</h1>" }),
      );
      expect(await h.call("return await b.api.model()")).toBe("error: 502 Bad Gateway");
    } finally {
      await h.context.close();
    }
  });

  it("a refused settings change fails with the core's code and message, and a good one answers the values", async () => {
    const h = await openHarness(injected(core));
    try {
      expect(await h.call("return await b.api.putConfig({ nope: 1 })")).toBe(
        "error: invalid: неизвестный ключ настройки: nope",
      );
      expect(await h.call("return (await b.api.putConfig({ max_turns: 7 })).values.max_turns")).toBe(7);
      expect(await h.call("return (await b.api.config()).values.model")).toBe(TEST_MODEL);
    } finally {
      await h.context.close();
    }
  });

  it("a 2xx reply that is not JSON fails with a clear text", async () => {
    const h = await openHarness(injected(core));
    try {
      await h.page.route("**/v1/model", (route) => route.fulfill({ status: 200, contentType: "text/plain", body: "ok" }));
      expect(await h.call("return await b.api.model()")).toBe("error: ответ ядра не JSON: 200 OK");
    } finally {
      await h.context.close();
    }
  });

  it("no reply at all fails with the words for a core out of reach, not the browser's", async () => {
    const h = await openHarness({ kind: "injected", baseUrl: "http://127.0.0.1:9", token: "t" });
    try {
      expect(await h.call("return await b.api.model()")).toBe("error: нет связи с ядром");
    } finally {
      await h.context.close();
    }
  });

  it("a stop with a run id that is not current fails with the core's conflict", async (ctx) => {
    needs(ctx, hasStop);
    const h = await openHarness(injected(core));
    try {
      const text = await h.call(`
        const s = await b.api.create();
        return await b.api.stop(s.id, "00000000-0000-4000-8000-000000000001");
      `);
      expect(text).toBe("error: conflict: run_id is not current");
    } finally {
      await h.context.close();
    }
  });
});

describe("paths, queries and bodies", () => {
  it("encode search text, provider and ticket names, and keep session ids as they are", async () => {
    const h = await openHarness(injected(core));
    try {
      await h.call(`
        await Promise.allSettled([
          b.api.search("a&b c/д"),
          b.api.search("x", 5),
          b.api.updateProvider("мой профиль", { model: "m" }),
          b.api.removeProvider("a/b"),
          b.api.activateProvider("p q"),
          b.api.ticket("t#1"),
          b.api.history("s-1", true),
          b.api.history("s-2"),
          b.api.context("s-3"),
          b.api.approve("s-4", "ap-1", false),
        ]);
      `);
      const urls = apiRequests(h).map((r) => `${r.method()} ${r.url().slice(core.url.length)}`);
      expect(urls.sort()).toEqual(
        [
          "GET /v1/search?q=a%26b%20c%2F%D0%B4&limit=30",
          "GET /v1/search?q=x&limit=5",
          "PUT /v1/providers/%D0%BC%D0%BE%D0%B9%20%D0%BF%D1%80%D0%BE%D1%84%D0%B8%D0%BB%D1%8C",
          "DELETE /v1/providers/a%2Fb",
          "POST /v1/providers/p%20q/activate",
          "GET /v1/tickets/t%231",
          "GET /v1/sessions/s-1/history?recall=1",
          "GET /v1/sessions/s-2/history",
          "GET /v1/sessions/s-3/context",
          "POST /v1/sessions/s-4/approvals/ap-1",
        ].sort(),
      );
      const approve = apiRequests(h).find((r) => r.url().includes("/approvals/"))!;
      expect(approve.postData()).toBe('{"allow":false}');
      const activate = apiRequests(h).find((r) => r.url().endsWith("/activate"))!;
      expect(activate.postData()).toBeNull();
    } finally {
      await h.context.close();
    }
  });

  it("create, send and stop carry fresh command ids and their fields", async () => {
    const h = await openHarness(injected(core));
    try {
      await h.call(`
        await Promise.allSettled([
          b.api.create(),
          b.api.create("tui"),
          b.api.send("s-1", "привет"),
          b.api.send("s-1", "с файлом", ["att-1"]),
          b.api.stop("s-1", "run-1"),
        ]);
      `);
      const bodies = apiRequests(h).map((r) => JSON.parse(r.postData() ?? "null") as Record<string, unknown>);
      const ids = bodies.map((body) => body.command_id);
      expect(new Set(ids).size).toBe(5);
      for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      const rest = bodies.map(({ command_id: _, ...fields }) => fields);
      expect(rest).toEqual(
        expect.arrayContaining([
          { surface: "web" },
          { surface: "tui" },
          { text: "привет", attachment_ids: [] },
          { text: "с файлом", attachment_ids: ["att-1"] },
          { run_id: "run-1" },
        ]),
      );
    } finally {
      await h.context.close();
    }
  });

  it("upload sends the bytes as they are, filename before command_id, a new command id each time", async () => {
    const h = await openHarness(injected(core));
    try {
      // Blob bodies are not in the request events; the route sees them.
      const bodies: number[][] = [];
      await h.page.route("**/attachments?**", async (route) => {
        bodies.push([...(route.request().postDataBuffer() ?? Buffer.alloc(0))]);
        await route.continue();
      });
      await h.call(`
        const file = new File([new Uint8Array([0, 255, 10, 13])], "снимок экрана & 1.png", { type: "image/png" });
        await Promise.allSettled([b.api.upload("s-1", file), b.api.upload("s-1", file)]);
      `);
      const uploads = apiRequests(h).filter((r) => r.url().includes("/attachments"));
      expect(uploads).toHaveLength(2);
      const ids = [];
      for (const upload of uploads) {
        const url = new URL(upload.url());
        expect(url.pathname).toBe("/v1/sessions/s-1/attachments");
        expect([...url.searchParams.keys()]).toEqual(["filename", "command_id"]);
        expect(url.search).toContain("filename=%D1%81%D0%BD%D0%B8%D0%BC%D0%BE%D0%BA%20%D1%8D%D0%BA%D1%80%D0%B0%D0%BD%D0%B0%20%26%201.png&");
        ids.push(url.searchParams.get("command_id"));
        const headers = await upload.allHeaders();
        expect(headers["content-type"]).toBe("application/octet-stream");
        expect(headers["authorization"]).toBe(`Bearer ${core.token}`);
      }
      expect(ids[0]).not.toBe(ids[1]);
      expect(bodies).toEqual([
        [0, 255, 10, 13],
        [0, 255, 10, 13],
      ]);
    } finally {
      await h.context.close();
    }
  });

  it("upload returns the core's attachment with its kind", async (ctx) => {
    needs(ctx, hasUpload);
    const h = await openHarness(injected(core));
    try {
      const got = await h.call(`
        const s = await b.api.create();
        const file = new File(["hello"], "note.txt", { type: "text/plain" });
        const a = await b.api.upload(s.id, file);
        return { kind: a.kind, mime: a.mime, name: a.name, bytes: a.bytes };
      `);
      expect(got).toMatchObject({ kind: "text", name: "note.txt", bytes: 5 });
    } finally {
      await h.context.close();
    }
  });

  it("sessions lists what create made", async (ctx) => {
    needsSessions(ctx);
    const h = await openHarness(injected(core));
    try {
      const got = await h.call(`
        const s = await b.api.create();
        // Listed once its transcript holds input: the run of a first message writes it.
        await b.api.send(s.id, "привет");
        for (let i = 0; i < 200; i++) {
          const list = await b.api.sessions();
          if (list.some((x) => x.id === s.id)) return s.surface === "web";
          await new Promise((done) => setTimeout(done, 50));
        }
        return false;
      `);
      expect(got).toBe(true);
    } finally {
      await h.context.close();
    }
  });
});
