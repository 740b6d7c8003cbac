// Request URLs, credentials and error texts. Every call to the core goes
// through here; no request has a time limit and none is retried.

import { type ApiConnection, currentConnection } from "./connection";

export function apiUrl(path: string, conn: ApiConnection | null | undefined): string {
  return conn ? `${conn.baseUrl}${path}` : `/api${path}`;
}

export function authHeaders(conn: ApiConnection | null | undefined): Record<string, string> {
  return conn && conn.token !== "" ? { Authorization: `Bearer ${conn.token}` } : {};
}

// Browsers cannot set headers on an event source, so its token goes into the
// query; the core accepts it there on its event routes only.
export function eventStreamUrl(path: string, conn: ApiConnection | null | undefined): string {
  const url = apiUrl(path, conn);
  if (!conn || conn.token === "") return url;
  return `${url}${url.includes("?") ? "&" : "?"}token=${encodeURIComponent(conn.token)}`;
}

export interface RandomSource {
  randomUUID?: () => string;
  getRandomValues?: (bytes: Uint8Array) => Uint8Array;
}

// randomUUID exists only in secure contexts; a core paired over plain http on
// the local network serves the page without one, hence the byte fallback.
export function newCommandId(
  source: RandomSource | null = (globalThis.crypto as RandomSource | undefined) ?? null,
  random: () => number = Math.random,
): string {
  if (typeof source?.randomUUID === "function") return source.randomUUID();
  const bytes = new Uint8Array(16);
  if (typeof source?.getRandomValues === "function") {
    source.getRandomValues(bytes);
  } else {
    for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(random() * 256);
  }
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function errorMember(body: unknown): { code?: string; message?: string } {
  if (typeof body !== "object" || body === null) return {};
  const error = (body as { error?: unknown }).error;
  if (typeof error !== "object" || error === null) return {};
  const { code, message } = error as { code?: unknown; message?: unknown };
  return {
    code: typeof code === "string" ? code : undefined,
    message: typeof message === "string" ? message : undefined,
  };
}

// The text of a failed reply: "<status> <statusText>", or the core's own
// "<code>: <message>" when the body is its error envelope.
export function failureText(status: number, statusText: string, bodyText: string): string {
  let body: unknown;
  try {
    body = JSON.parse(bodyText);
  } catch {
    return `${status} ${statusText}`;
  }
  const { code, message } = errorMember(body);
  if (message === undefined) return `${status} ${statusText}`;
  return code === undefined ? message : `${code}: ${message}`;
}

export async function failedReply(reply: Response): Promise<Error> {
  let bodyText = "";
  try {
    bodyText = await reply.text();
  } catch {
    // the status line alone then
  }
  return new Error(failureText(reply.status, reply.statusText, bodyText));
}

// For a reply that was read without failing but still means "no".
export function errorText(body: unknown, fallback = "ошибка"): string {
  if (typeof body === "object" && body !== null) {
    const { code, message } = errorMember(body);
    if (message !== undefined && code !== undefined) return `${message} (${code})`;
    if (message !== undefined) return message;
    if (code !== undefined) return code;
    return fallback;
  }
  if (typeof body === "string" && body.trim() !== "") return body.trim();
  return fallback;
}

export interface RequestOptions {
  method?: string;
  body?: BodyInit | null;
  headers?: Record<string, string>;
  signal?: AbortSignal;
}

export const CORE_UNREACHABLE = "нет связи с ядром";

// A fetch that reaches no core fails with the browser's own words ("Failed
// to fetch"); the user is told what that means here.
export async function reach(url: string, init: RequestInit): Promise<Response> {
  try {
    return await fetch(url, init);
  } catch (e) {
    if (init.signal?.aborted) throw e;
    throw new Error(CORE_UNREACHABLE, { cause: e });
  }
}

export async function requestJson<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
  const { conn } = currentConnection();
  // Content-Type on every request, GET and DELETE too: the core's
  // cross-origin layer expects the preflight this causes.
  const headers = { "Content-Type": "application/json", ...authHeaders(conn), ...options.headers };
  const reply = await reach(apiUrl(path, conn), { ...options, headers });
  if (!reply.ok) throw await failedReply(reply);
  return readJson<T>(reply);
}

export async function readJson<T>(reply: Response): Promise<T> {
  const text = await reply.text();
  try {
    return JSON.parse(text) as T;
  } catch {
    throw new Error(`ответ ядра не JSON: ${reply.status} ${reply.statusText}`);
  }
}
