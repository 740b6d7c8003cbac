import { type IncomingMessage, type Server, type ServerResponse, createServer } from "node:http";
import type { AddressInfo, Socket } from "node:net";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import type { StorageLike } from "./connection";
import { checkPairingInput, claimPairing, needsPairing, readPairHost, rememberPairHost } from "./pairing";

describe("checkPairingInput", () => {
  it.each([
    [{ baseUrl: "", code: "123456", name: "" }, "адрес ядра: нужен http(s)://хост:порт"],
    [{ baseUrl: "ftp://core:7420", code: "123456", name: "" }, "адрес ядра: нужен http(s)://хост:порт"],
    [{ baseUrl: "http://exa mple:7420", code: "", name: "" }, "адрес ядра: нужен http(s)://хост:порт"],
    [{ baseUrl: "core:7420", code: "   ", name: "x" }, "введи код пейринга"],
    [{ baseUrl: "core:7420", code: "123-456", name: "" }, null],
  ])("%j", (input, expected) => {
    expect(checkPairingInput(input)).toBe(expected);
  });
});

describe("needsPairing", () => {
  it.each([
    ["proxy", false, true],
    ["proxy", true, false],
    ["stored", false, false],
    ["injected", false, false],
  ] as const)("%s with the proxy allowed %s", (source, allowed, expected) => {
    expect(needsPairing(source, allowed)).toBe(expected);
  });
});

describe("remembered address", () => {
  it("is read back, and a refusing storage gives an empty address", () => {
    const map = new Map<string, string>();
    const storage: StorageLike = {
      getItem: (k) => map.get(k) ?? null,
      setItem: (k, v) => void map.set(k, v),
      removeItem: (k) => void map.delete(k),
    };
    expect(readPairHost(storage)).toBe("");
    rememberPairHost("http://10.0.0.2:7420", storage);
    expect(map.get("brelk-pair-host")).toBe("http://10.0.0.2:7420");
    expect(readPairHost(storage)).toBe("http://10.0.0.2:7420");
    const refusing: StorageLike = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
      removeItem: () => undefined,
    };
    expect(readPairHost(refusing)).toBe("");
    expect(() => rememberPairHost("http://x", refusing)).not.toThrow();
  });
});

// A real HTTP server on 127.0.0.1 whose answer each case sets.
interface Seen {
  url: string;
  headers: IncomingMessage["headers"];
  body: string;
}

let server: Server;
let base: string;
let answer: (request: IncomingMessage, reply: ServerResponse) => void = () => undefined;
const seen: Seen[] = [];
const sockets = new Set<Socket>();

beforeAll(async () => {
  server = createServer((request, reply) => {
    let body = "";
    request.setEncoding("utf8");
    request.on("data", (chunk: string) => (body += chunk));
    request.on("end", () => {
      seen.push({ url: request.url ?? "", headers: request.headers, body });
      answer(request, reply);
    });
  });
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  base = `127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(async () => {
  for (const socket of sockets) socket.destroy();
  await new Promise<void>((done) => server.close(() => done()));
});

function json(status: number, value: unknown, statusText?: string) {
  return (_: IncomingMessage, reply: ServerResponse) => {
    reply.writeHead(status, statusText, { "Content-Type": "application/json" }).end(JSON.stringify(value));
  };
}

describe("claimPairing against a real listener", () => {
  it("posts the trimmed code and name without credentials to the normalised address", async () => {
    seen.length = 0;
    answer = json(200, { token: ` ${"a".repeat(64)} `, client_id: " 4f1c " });
    const result = await claimPairing({ baseUrl: ` ${base}/ `, code: " 123-456 ", name: "  ноутбук " });
    expect(result).toEqual({ ok: true, conn: { baseUrl: `http://${base}`, token: "a".repeat(64) }, clientId: "4f1c" });
    expect(seen).toHaveLength(1);
    expect(seen[0].url).toBe("/v1/pair/claim");
    expect(seen[0].headers["content-type"]).toBe("application/json");
    expect(seen[0].headers.authorization).toBeUndefined();
    expect(JSON.parse(seen[0].body)).toEqual({ code: "123-456", name: "ноутбук" });
  });

  it("keeps the address's path and sends an empty device name as empty text", async () => {
    seen.length = 0;
    answer = json(200, { token: "t", client_id: "c" });
    await claimPairing({ baseUrl: `http://${base}/core/`, code: "1", name: "" });
    expect(seen[0].url).toBe("/core/v1/pair/claim");
    expect(JSON.parse(seen[0].body)).toEqual({ code: "1", name: "" });
  });

  it.each([
    [
      "the core's refusal",
      json(401, { error: { code: "pairing", message: "код неверный" } }),
      "код неверный (pairing)",
    ],
    [
      "a page that is not JSON",
      (_: IncomingMessage, reply: ServerResponse) => reply.writeHead(404, "Nope").end("<html>"),
      "404 Nope",
    ],
    ["a 2xx reply without client_id", json(200, { token: "t", client_id: "  " }), "ядро ответило без token/client_id"],
    ["a 2xx reply that is not JSON", (_: IncomingMessage, r: ServerResponse) => r.end("ok"), "ядро ответило без token/client_id"],
  ])("%s", async (_, reply, expected) => {
    answer = reply;
    expect(await claimPairing({ baseUrl: base, code: "1", name: "" })).toEqual({ ok: false, error: expected });
  });

  it("a listener that never answers ends in the time-out text", async () => {
    answer = () => undefined;
    const result = await claimPairing({ baseUrl: base, code: "1", name: "" }, undefined, 200);
    expect(result.ok).toBe(false);
    expect(!result.ok && result.error).toMatch(new RegExp(`^ядро не ответило за 15 с \\(http://${base}\\): .+`));
  });

  it("a reply whose head came in time may take longer with its body", async () => {
    // Only the claim's own timer is faked: the head then surely beats it, and
    // the time that passes while the body is held back is ours to set.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      let release = () => undefined as void;
      const bodyHeld = new Promise<void>((done) => (release = done));
      answer = (_, reply) => {
        reply.writeHead(200, { "Content-Type": "application/json" });
        reply.write('{"token":"t",');
        void bodyHeld.then(() => reply.end('"client_id":"c"}'));
      };
      let headArrived = () => undefined as void;
      const head = new Promise<void>((done) => (headArrived = done));
      const send: typeof fetch = async (...args) => {
        const reply = await fetch(...args);
        headArrived();
        return reply;
      };
      const claim = claimPairing({ baseUrl: base, code: "1", name: "" }, send, 1000);
      await head;
      await new Promise((done) => setImmediate(done));
      vi.advanceTimersByTime(5000);
      release();
      expect(await claim).toEqual({ ok: true, conn: { baseUrl: `http://${base}`, token: "t" }, clientId: "c" });
    } finally {
      vi.useRealTimers();
    }
  });

  it("no listener at all is a failed connection, not a time-out", async () => {
    const closed = createServer();
    await new Promise<void>((done) => closed.listen(0, "127.0.0.1", done));
    const port = (closed.address() as AddressInfo).port;
    await new Promise<void>((done) => closed.close(() => done()));
    const result = await claimPairing({ baseUrl: `127.0.0.1:${port}`, code: "1", name: "" });
    expect(!result.ok && result.error).toMatch(new RegExp(`^нет связи с ядром \\(http://127.0.0.1:${port}\\): .+`));
  });

  it("bad input sends nothing", async () => {
    seen.length = 0;
    expect(await claimPairing({ baseUrl: base, code: " ", name: "" })).toEqual({ ok: false, error: "введи код пейринга" });
    expect(seen).toHaveLength(0);
  });
});
