import { describe, expect, it } from "vitest";
import {
  type StorageLike,
  connectionLabel,
  connectionMode,
  normalizeBaseUrl,
  parseClaimReply,
  parseConnection,
  resolveConnection,
} from "./connection";

function storageWith(entries: Record<string, string>): StorageLike {
  const map = new Map(Object.entries(entries));
  return {
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => void map.set(key, value),
    removeItem: (key) => void map.delete(key),
  };
}

const refusing: StorageLike = {
  getItem: () => {
    throw new DOMException("denied", "SecurityError");
  },
  setItem: () => {
    throw new DOMException("denied", "SecurityError");
  },
  removeItem: () => {
    throw new DOMException("denied", "SecurityError");
  },
};

describe("normalizeBaseUrl", () => {
  it.each([
    ["  http://127.0.0.1:7420/  ", "http://127.0.0.1:7420"],
    ["127.0.0.1:7420", "http://127.0.0.1:7420"],
    ["localhost:7420/core//", "http://localhost:7420/core"],
    ["HTTPS://Core.Example:443/", "https://core.example"],
    ["http://core.example:80", "http://core.example"],
    ["https://core.example:8443/base/?q=1#frag", "https://core.example:8443/base"],
    ["http://user:secret@core.example:7420/x", "http://core.example:7420/x"],
    ["http://core.example///", "http://core.example"],
    ["core.example", "http://core.example"],
    ["[::1]:7420", "http://[::1]:7420"],
  ])("%j → %j", (input, expected) => {
    expect(normalizeBaseUrl(input)).toBe(expected);
  });

  it.each([[""], ["   "], ["ftp://core.example"], ["file:///etc/passwd"], ["javascript://x"], ["http://"], ["http://a b"]])(
    "%j is refused",
    (input) => {
      expect(normalizeBaseUrl(input)).toBeNull();
    },
  );
});

describe("parseConnection", () => {
  it.each([
    [{ baseUrl: " http://127.0.0.1:7420/ ", token: "  tok  " }, { baseUrl: "http://127.0.0.1:7420", token: "tok" }],
    [{ baseUrl: "127.0.0.1:1" }, { baseUrl: "http://127.0.0.1:1", token: "" }],
    [{ baseUrl: "http://h", token: 42 }, { baseUrl: "http://h", token: "" }],
    [{ baseUrl: "http://h", token: "", shell: true, remote: false }, { baseUrl: "http://h", token: "" }],
  ])("%j", (input, expected) => {
    expect(parseConnection(input)).toEqual(expected);
  });

  it.each([[null], [undefined], ["http://h"], [[]], [{}], [{ baseUrl: 7 }], [{ baseUrl: "ftp://h", token: "t" }], [{ baseUrl: "  " }]])(
    "%j is refused",
    (input) => {
      expect(parseConnection(input)).toBeNull();
    },
  );
});

describe("resolveConnection", () => {
  const stored = JSON.stringify({ baseUrl: "http://10.0.0.2:7420/", token: "s" });

  it.each([
    ["injected wins over stored", { baseUrl: "http://127.0.0.1:7420", token: "i" }, storageWith({ "brelk-connection": stored }), "injected", "http://127.0.0.1:7420"],
    ["a non-http injected value falls back to stored", { baseUrl: "ftp://x", token: "i" }, storageWith({ "brelk-connection": stored }), "stored", "http://10.0.0.2:7420"],
    ["nothing injected, stored", undefined, storageWith({ "brelk-connection": stored }), "stored", "http://10.0.0.2:7420"],
    ["bad JSON stored counts as nothing", undefined, storageWith({ "brelk-connection": "{not json" }), "proxy", undefined],
    ["stored value that does not parse", undefined, storageWith({ "brelk-connection": '{"baseUrl":"mailto:x"}' }), "proxy", undefined],
    ["no key", undefined, storageWith({}), "proxy", undefined],
    ["storage refused", undefined, refusing, "proxy", undefined],
    ["no storage at all", null, null, "proxy", undefined],
    ["a bad injected value and no storage", { baseUrl: "  " }, null, "proxy", undefined],
  ])("%s", (_name, injected, storage, source, baseUrl) => {
    const resolved = resolveConnection(injected, storage);
    expect(resolved.source).toBe(source);
    expect(resolved.conn?.baseUrl).toBe(baseUrl);
  });
});

describe("connectionLabel and connectionMode", () => {
  it.each([
    [null, "локальный /api"],
    [undefined, "локальный /api"],
    [{ baseUrl: "http://127.0.0.1:7420", token: "" }, "127.0.0.1:7420"],
    [{ baseUrl: "https://core.example", token: "" }, "core.example"],
    [{ baseUrl: "http://core.example:80/base", token: "" }, "core.example"],
    [{ baseUrl: "https://core.example:8443/base", token: "" }, "core.example:8443"],
    [{ baseUrl: "not a url", token: "" }, "not a url"],
  ])("%j → %j", (conn, label) => {
    expect(connectionLabel(conn)).toBe(label);
  });

  it.each([
    ["injected", "desktop"],
    ["stored", "web"],
    ["proxy", "web"],
  ] as const)("%s → %s", (source, mode) => {
    expect(connectionMode(source)).toBe(mode);
  });
});

describe("parseClaimReply", () => {
  it.each([
    [{ token: " t ", client_id: " c " }, { token: "t", clientId: "c" }],
    [{ token: "t", client_id: "  " }, null],
    [{ token: "", client_id: "c" }, null],
    [{ token: 1, client_id: "c" }, null],
    [{ token: "t" }, null],
    [null, null],
    ["t", null],
  ])("%j → %j", (body, expected) => {
    expect(parseClaimReply(body)).toEqual(expected);
  });
});
