// Which core the page talks to, and with which token.
//
// The desktop shell injects `__BRELK__` before any script runs; a pairing done
// in an ordinary browser leaves a stored connection; with neither, the page
// calls "/api" on its own origin and expects a proxy there. The choice is made
// once per page load.

export interface ApiConnection {
  baseUrl: string;
  token: string;
}

export type ConnectionSource = "injected" | "stored" | "proxy";

export interface ResolvedConnection {
  source: ConnectionSource;
  conn?: ApiConnection;
}

export type StorageLike = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export const STORED_CONNECTION_KEY = "brelk-connection";

const SCHEME_PREFIX = /^[a-z][a-z0-9+.-]*:\/\//i;

export function normalizeBaseUrl(text: string): string | null {
  let value = text.trim();
  if (value === "") return null;
  if (!SCHEME_PREFIX.test(value)) value = `http://${value}`;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  const path = url.pathname.replace(/\/+$/, "");
  // URL.host already leaves out the scheme's default port.
  return `${url.protocol}//${url.host}${path}`;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

export function parseConnection(value: unknown): ApiConnection | null {
  if (!isObject(value) || typeof value.baseUrl !== "string") return null;
  const baseUrl = normalizeBaseUrl(value.baseUrl);
  if (baseUrl === null) return null;
  const token = typeof value.token === "string" ? value.token.trim() : "";
  return { baseUrl, token };
}

// The page's local storage, or null where the browser refuses it (a sandboxed
// frame or disabled storage throws on the mere access).
export function pageStorage(): StorageLike | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readStoredConnection(storage: StorageLike | null = pageStorage()): ApiConnection | null {
  if (!storage) return null;
  try {
    const text = storage.getItem(STORED_CONNECTION_KEY);
    if (text === null) return null;
    return parseConnection(JSON.parse(text));
  } catch {
    return null;
  }
}

export function resolveConnection(injected: unknown, storage: StorageLike | null): ResolvedConnection {
  const fromShell = parseConnection(injected);
  if (fromShell) return { source: "injected", conn: fromShell };
  const stored = readStoredConnection(storage);
  if (stored) return { source: "stored", conn: stored };
  return { source: "proxy" };
}

let cached: ResolvedConnection | null = null;

export function currentConnection(): ResolvedConnection {
  if (!cached) {
    const injected = (globalThis as { __BRELK__?: unknown }).__BRELK__;
    cached = resolveConnection(injected, pageStorage());
  }
  return cached;
}

// False when the browser refused to keep it.
export function storeConnection(conn: ApiConnection): boolean {
  const storage = pageStorage();
  if (!storage) return false;
  try {
    storage.setItem(STORED_CONNECTION_KEY, JSON.stringify({ baseUrl: conn.baseUrl, token: conn.token }));
  } catch {
    return false;
  }
  cached = null;
  return true;
}

export function clearStoredConnection(): void {
  const storage = pageStorage();
  if (!storage) return;
  try {
    storage.removeItem(STORED_CONNECTION_KEY);
  } catch {
    return;
  }
  cached = null;
}

export function connectionMode(source: ConnectionSource): "desktop" | "web" {
  return source === "injected" ? "desktop" : "web";
}

export function connectionLabel(conn: ApiConnection | null | undefined): string {
  if (!conn) return "локальный /api";
  try {
    return new URL(conn.baseUrl).host;
  } catch {
    return conn.baseUrl;
  }
}

export function parseClaimReply(body: unknown): { token: string; clientId: string } | null {
  if (!isObject(body)) return null;
  const { token, client_id: clientId } = body;
  if (typeof token !== "string" || typeof clientId !== "string") return null;
  if (token.trim() === "" || clientId.trim() === "") return null;
  return { token: token.trim(), clientId: clientId.trim() };
}
