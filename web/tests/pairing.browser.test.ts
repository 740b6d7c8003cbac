// Pairing against real cores: the built client served by one core, paired
// with a second one through a code that `brelk pair` opened there.

import { type Server, type Socket, createServer } from "node:net";
import type { AddressInfo } from "node:net";
import type { Browser, Page, Request } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Core, type PageConnection, newContext, openInvitation, startBrowser, startCore } from "./rig";

let own: Core;
let other: Core;
let browser: Browser;

beforeAll(async () => {
  [own, other] = await Promise.all([startCore(), startCore()]);
  browser = await startBrowser();
});

afterAll(async () => {
  await browser?.close();
  await Promise.all([own?.stop(), other?.stop()]);
});

function hostOf(core: Core): string {
  return new URL(core.url).host;
}

// A code of the same shape that is surely not the invitation's.
function wrongCode(code: string): string {
  return code.replace(/\d$/, (d) => String((Number(d) + 1) % 10));
}

async function openPage(connection: PageConnection, before?: (page: Page) => Promise<void>, query = "") {
  const context = await newContext(browser, connection);
  const page = await context.newPage();
  const requests: Request[] = [];
  page.on("request", (r) => requests.push(r));
  if (before) await before(page);
  await page.goto(`${own.url}/${query}`);
  return { page, requests, close: () => context.close() };
}

async function fillPairing(page: Page, address: string, code: string) {
  await page.fill(".pair input[name=address]", address);
  await page.fill(".pair input[name=code]", code);
  await page.click(".pair__submit");
}

function stored(page: Page, key: string): Promise<string | null> {
  return page.evaluate((k) => localStorage.getItem(k), key);
}

describe("a plain browser without a connection", () => {
  it("gets the full-page form, pairs with another core and then shows the rail on it", async () => {
    const { page, requests, close } = await openPage({ kind: "none" });
    try {
      await page.waitForSelector(".pair-page .pair");
      expect(await page.$(".app")).toBeNull();
      // No call to "/api": nothing answers it on the core's own origin.
      expect(requests.filter((r) => new URL(r.url()).pathname.startsWith("/api"))).toHaveLength(0);
      const fields = await page.$$eval(".pair input", (list) =>
        (list as HTMLInputElement[]).map((i) => [i.name, i.value, i.placeholder, i.autocomplete]),
      );
      expect(fields).toEqual([
        ["address", "", "http://192.168.1.20:7420", "url"],
        ["code", "", "123-456", "one-time-code"],
        ["device", "браузер", "ноутбук", ""],
      ]);
      expect(await page.textContent(".pair__lead")).toBe(
        "Ядро на другой машине? Открой на нём приглашение — brelk pair — и введи адрес с кодом. Для локального ядра под прокси этот экран не нужен.",
      );
      expect(await page.textContent(".pair__submit")).toBe("подключиться");

      const code = await openInvitation(other);
      await fillPairing(page, `  ${other.url}/ `, code);
      await page.waitForSelector(".app .rail");

      const claims = requests.filter((r) => r.url() === `${other.url}/v1/pair/claim` && r.method() === "POST");
      expect(claims).toHaveLength(1);
      const headers = await claims[0].allHeaders();
      expect(headers.authorization).toBeUndefined();
      expect(headers["content-type"]).toBe("application/json");
      expect(claims[0].postDataJSON()).toEqual({ code, name: "браузер" });

      expect(await stored(page, "brelk-pair-host")).toBe(other.url);
      const connection = JSON.parse((await stored(page, "brelk-connection")) ?? "null");
      expect(connection).toEqual({ baseUrl: other.url, token: expect.stringMatching(/^[0-9a-f]{64}$/) });

      // After the reload the page talks to the paired core with its device token.
      await expect
        .poll(() => requests.some((r) => r.url() === `${other.url}/v1/sessions` && r.method() === "GET"))
        .toBe(true);
      const listing = requests.find((r) => r.url() === `${other.url}/v1/sessions` && r.method() === "GET")!;
      expect((await listing.allHeaders()).authorization).toBe(`Bearer ${connection.token}`);
      const model = await fetch(`${other.url}/v1/model`, { headers: { Authorization: `Bearer ${connection.token}` } });
      expect(model.status).toBe(200);

      await page.click(".settings__head");
      await expect.poll(() => page.textContent(".conn__where div")).toBe(`подключено к ${hostOf(other)}`);
      expect(await page.textContent(".conn__where small")).toBe("токен устройства из пейринга, живёт в этом браузере");

      // Disconnecting forgets the connection and comes back to the form, which
      // starts from the remembered address.
      await Promise.all([page.waitForEvent("load"), page.click(".conn__off")]);
      await page.waitForSelector(".pair-page .pair");
      expect(await stored(page, "brelk-connection")).toBeNull();
      expect(await page.inputValue(".pair input[name=address]")).toBe(other.url);
    } finally {
      await close();
    }
  });

  it("a wrong code shows the core's refusal, keeps the fields and stores nothing", async () => {
    const { page, close } = await openPage({ kind: "none" });
    try {
      await page.waitForSelector(".pair-page .pair");
      const code = await openInvitation(other);
      await fillPairing(page, other.url, wrongCode(code));
      await expect.poll(() => page.textContent(".pair__error")).toBe("код неверный (pairing)");
      expect(await page.getAttribute(".pair__error", "role")).toBe("alert");
      expect(await page.inputValue(".pair input[name=code]")).toBe(wrongCode(code));
      expect(await stored(page, "brelk-connection")).toBeNull();
      expect(await stored(page, "brelk-pair-host")).toBeNull();
      expect(await page.textContent(".pair__submit")).toBe("подключиться");
    } finally {
      await close();
    }
  });

  it("a browser that refuses to keep the connection says so instead of reloading into the form", async () => {
    const refuse = async (page: Page) => {
      await page.addInitScript(() => {
        Storage.prototype.setItem = () => {
          throw new DOMException("refused", "SecurityError");
        };
      });
    };
    const { page, requests, close } = await openPage({ kind: "none" }, refuse);
    try {
      await page.waitForSelector(".pair-page .pair");
      await page.evaluate(() => ((window as { unchanged?: boolean }).unchanged = true));
      await fillPairing(page, other.url, await openInvitation(other));
      await expect
        .poll(() => page.textContent(".pair__error"))
        .toBe("браузер не сохранил соединение: хранилище страницы недоступно");
      expect(requests.filter((r) => r.url() === `${other.url}/v1/pair/claim`)).toHaveLength(1);
      // Still the same page: no reload.
      expect(await page.evaluate(() => (window as { unchanged?: boolean }).unchanged)).toBe(true);
      expect(await stored(page, "brelk-connection")).toBeNull();
    } finally {
      await close();
    }
  });

  it("checks the input before any request", async () => {
    const { page, requests, close } = await openPage({ kind: "none" });
    try {
      await page.waitForSelector(".pair-page .pair");
      await fillPairing(page, "ftp://core:7420", "123456");
      await expect.poll(() => page.textContent(".pair__error")).toBe("адрес ядра: нужен http(s)://хост:порт");
      await fillPairing(page, other.url, "  ");
      await expect.poll(() => page.textContent(".pair__error")).toBe("введи код пейринга");
      expect(requests.filter((r) => r.url().includes("/v1/pair/claim"))).toHaveLength(0);
    } finally {
      await close();
    }
  });
});

describe("a core that never answers", () => {
  let silent: Server;
  let address: string;
  const sockets = new Set<Socket>();
  let requestLines = 0;

  beforeAll(async () => {
    silent = createServer((socket) => {
      sockets.add(socket);
      socket.setEncoding("utf8");
      socket.on("data", (chunk: string) => {
        requestLines += (chunk.match(/^(OPTIONS|POST) \/v1\/pair\/claim /gm) ?? []).length;
      });
      socket.on("close", () => sockets.delete(socket));
    });
    await new Promise<void>((done) => silent.listen(0, "127.0.0.1", done));
    address = `http://127.0.0.1:${(silent.address() as AddressInfo).port}`;
  });

  afterAll(async () => {
    for (const socket of sockets) socket.destroy();
    await new Promise<void>((done) => silent.close(() => done()));
  });

  it("keeps the form busy for one claim and then shows the 15 s text", async () => {
    const { page, close } = await openPage({ kind: "none" });
    try {
      await page.waitForSelector(".pair-page .pair");
      await fillPairing(page, address, "123-456");
      await expect.poll(() => page.textContent(".pair__submit")).toBe("подключаюсь…");
      expect(await page.getAttribute(".pair", "aria-busy")).toBe("true");
      const disabled = await page.$$eval(".pair input, .pair button", (list) =>
        list.map((e) => (e as HTMLInputElement).disabled),
      );
      expect(disabled).toEqual([true, true, true, true]);
      // Enter in the form while the claim runs sends nothing more.
      await page.evaluate(() => document.querySelector<HTMLFormElement>(".pair")!.requestSubmit());

      await page.waitForSelector(".pair__error", { timeout: 40_000 });
      expect(await page.textContent(".pair__error")).toMatch(
        new RegExp(`^ядро не ответило за 15 с \\(${address.replace(/\./g, "\\.")}\\): .+`),
      );
      expect(await page.getAttribute(".pair", "aria-busy")).toBe("false");
      expect(await page.textContent(".pair__submit")).toBe("подключиться");
      expect(requestLines).toBe(1);
    } finally {
      await close();
    }
  });
});

// The desktop window's page half: the shell's WebKit message handler is
// played by a script that records each command and answers as the shell does.
interface ShellCall {
  command: string;
  args: Record<string, unknown>;
}

function desktopWindow(
  core: Core,
  remote: boolean,
  refusals: Record<string, string> = {},
): (page: Page) => Promise<void> {
  return async (page) => {
    await page.addInitScript(
      ({ baseUrl, token, remote, refusals }) => {
        const calls: ShellCall[] = [];
        let held = true;
        Object.assign(window, {
          __BRELK__: { baseUrl, token, shell: true, remote },
          __BRELK_SHELL_KEY__: "window-key",
          shellCalls: calls,
          webkit: {
            messageHandlers: {
              brelk: {
                postMessage: async (m: { command: string; args: Record<string, unknown> }) => {
                  calls.push({ command: m.command, args: m.args });
                  if (refusals[m.command]) throw new Error(refusals[m.command]);
                  if (m.command === "clear_remote") held = false;
                  if (m.command === "reopen" && !held) throw new Error("нет соединения");
                  return null;
                },
              },
            },
          },
        });
      },
      { baseUrl: core.url, token: core.token, remote, refusals },
    );
  };
}

function shellCalls(page: Page): Promise<ShellCall[]> {
  return page.evaluate(() => (window as unknown as { shellCalls: ShellCall[] }).shellCalls);
}

describe("the desktop window's connection settings", () => {
  it("on its own core offers pairing, which hands the claimed token to the shell and reopens", async () => {
    const { page, close } = await openPage({ kind: "none" }, desktopWindow(own, false), "?settings");
    try {
      await page.waitForSelector(".conn");
      expect(await page.textContent(".conn__where div")).toBe(`подключено к ${hostOf(own)}`);
      expect(await page.textContent(".conn__where small")).toBe("своё ядро: поднято вместе с окном");
      await page.click("text=подключить чужое ядро…");
      await page.waitForSelector(".conn__pair .pair");
      expect(await page.$(".conn__pair >> text=отмена")).toBeNull();

      const code = await openInvitation(other);
      await fillPairing(page, other.url, code);
      await expect.poll(async () => (await shellCalls(page)).map((c) => c.command)).toEqual(["set_remote", "reopen"]);
      const [setRemote] = await shellCalls(page);
      expect(setRemote.args).toEqual({ baseUrl: other.url, token: expect.stringMatching(/^[0-9a-f]{64}$/) });
      expect(await stored(page, "brelk-pair-host")).toBe(other.url);
      expect(await stored(page, "brelk-connection")).toBeNull();
    } finally {
      await close();
    }
  });

  it.each([
    ["set_remote", "токен подозрительно короткий", ["set_remote"]],
    ["reopen", "окно не открылось", ["set_remote", "reopen"]],
  ])("a refused %s shows the shell's text in the form, and the address is remembered", async (command, text, sent) => {
    const { page, close } = await openPage({ kind: "none" }, desktopWindow(own, false, { [command]: text }), "?settings");
    try {
      await page.click("text=подключить чужое ядро…");
      const code = await openInvitation(other);
      await fillPairing(page, other.url, code);
      await expect.poll(() => page.textContent(".conn__pair .pair__error")).toBe(text);
      expect((await shellCalls(page)).map((c) => c.command)).toEqual(sent);
      expect(await stored(page, "brelk-pair-host")).toBe(other.url);
      expect(await page.textContent(".pair__submit")).toBe("подключиться");
    } finally {
      await close();
    }
  });

  it("on a paired core opens with the form, and going back clears and reopens, showing the shell's refusal", async () => {
    const { page, close } = await openPage({ kind: "none" }, desktopWindow(other, true), "?settings");
    try {
      await page.waitForSelector(".conn");
      expect(await page.textContent(".conn__where small")).toBe("чужое ядро: окно подключено пейрингом");
      await page.waitForSelector(".conn__pair .pair");
      await page.click(".conn__pair >> text=отмена");
      const back = page.locator("text=вернуться к своему ядру");
      expect(await back.getAttribute("title")).toBe("своё ядро поднимется при следующем запуске окна");
      await back.click();
      await expect.poll(async () => (await shellCalls(page)).map((c) => c.command)).toEqual(["clear_remote", "reopen"]);
      await expect.poll(() => page.locator("text=нет соединения").count()).toBeGreaterThan(0);
    } finally {
      await close();
    }
  });

  it("an injected connection without the shell's bridge only says where it changes", async () => {
    const { page, close } = await openPage({ kind: "injected", baseUrl: own.url, token: own.token }, undefined, "?settings");
    try {
      await page.waitForSelector(".conn");
      expect(await page.textContent(".conn__note")).toBe("меняется в оболочке");
      expect(await page.$(".conn__actions, .conn__pair")).toBeNull();
    } finally {
      await close();
    }
  });
});
