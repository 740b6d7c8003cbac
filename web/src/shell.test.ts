import { afterEach, describe, expect, it } from "vitest";
import { NO_SHELL_TEXT, isDesktopShell, shellCommand } from "./shell";

type Global = { webkit?: unknown; __BRELK_SHELL_KEY__?: unknown };

function installBridge(postMessage: (message: unknown) => Promise<unknown>): unknown[] {
  const sent: unknown[] = [];
  (globalThis as Global).__BRELK_SHELL_KEY__ = "k";
  (globalThis as Global).webkit = {
    messageHandlers: {
      brelk: {
        postMessage: (message: unknown) => {
          sent.push(message);
          return postMessage(message);
        },
      },
    },
  };
  return sent;
}

afterEach(() => {
  delete (globalThis as Global).webkit;
  delete (globalThis as Global).__BRELK_SHELL_KEY__;
});

const shellHandler = { messageHandlers: { brelk: { postMessage: () => Promise.resolve() } } };

describe("isDesktopShell", () => {
  it.each([
    ["no webkit object", undefined, "k", false],
    ["no handlers", {}, "k", false],
    ["another handler only", { messageHandlers: { other: { postMessage: () => Promise.resolve() } } }, "k", false],
    ["a handler without postMessage", { messageHandlers: { brelk: {} } }, "k", false],
    ["the handler without the key (a sub-frame)", shellHandler, undefined, false],
    ["the handler with an empty key", shellHandler, "", false],
    ["the handler with a key that is no string", shellHandler, 7, false],
    ["the shell's handler and key", shellHandler, "k", true],
  ])("%s → %s", (_name, webkit, key, expected) => {
    if (webkit !== undefined) (globalThis as Global).webkit = webkit;
    if (key !== undefined) (globalThis as Global).__BRELK_SHELL_KEY__ = key;
    expect(isDesktopShell()).toBe(expected);
  });
});

describe("shellCommand", () => {
  it("sends the name and arguments and resolves with the reply", async () => {
    const sent = installBridge(() => Promise.resolve({ base_url: "http://127.0.0.1:1", token: "t" }));
    await expect(shellCommand("connection")).resolves.toEqual({ base_url: "http://127.0.0.1:1", token: "t" });
    await expect(shellCommand("set_remote", { baseUrl: "http://h", token: "x" })).resolves.toEqual({
      base_url: "http://127.0.0.1:1",
      token: "t",
    });
    expect(sent).toEqual([
      { command: "connection", args: {}, key: "k" },
      { command: "set_remote", args: { baseUrl: "http://h", token: "x" }, key: "k" },
    ]);
  });

  it("resolves with null when the command answers null", async () => {
    installBridge(() => Promise.resolve(null));
    await expect(shellCommand("clear_remote")).resolves.toBeNull();
  });

  it.each([
    ["an Error", new Error("токен подозрительно короткий"), "токен подозрительно короткий"],
    ["a DOMException", new DOMException("нет соединения", "UnknownError"), "нет соединения"],
    ["a bare string", "состояние отравлено", "состояние отравлено"],
    ["nothing useful", undefined, "окно приложения не выполнило команду"],
  ])("a rejection with %s becomes an Error with the shell's text", async (_name, reason, text) => {
    installBridge(() => Promise.reject(reason));
    const error = await shellCommand("reopen").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe(text);
  });

  it("a bridge that throws at once is a rejection too", async () => {
    installBridge(() => {
      throw new Error("неизвестная команда окна: nope");
    });
    await expect(shellCommand("nope")).rejects.toThrow("неизвестная команда окна: nope");
  });

  it("outside the desktop window it rejects without sending anything", async () => {
    await expect(shellCommand("connection")).rejects.toThrow(NO_SHELL_TEXT);
  });
});
