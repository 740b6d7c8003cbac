// Claiming a device token from a core on another machine. The claim is the
// one request of the client that goes to a core other than the current one,
// so it builds its own URL and sends no credentials.

import { type ApiConnection, type ConnectionSource, type StorageLike, normalizeBaseUrl, pageStorage, parseClaimReply } from "./connection";
import { errorText } from "./request";
import { errorMessage } from "./useSessions";

export interface PairingInput {
  baseUrl: string;
  code: string;
  name: string;
}

export type ClaimResult = { ok: false; error: string } | { ok: true; conn: ApiConnection; clientId: string };

export const PAIR_HOST_KEY = "brelk-pair-host";

// From sending the claim until the reply's head; reading the body is not limited.
export const CLAIM_TIMEOUT_MS = 15_000;

export const DEFAULT_DEVICE_NAME = "браузер";

export function checkPairingInput(input: PairingInput): string | null {
  if (normalizeBaseUrl(input.baseUrl) === null) return "адрес ядра: нужен http(s)://хост:порт";
  if (input.code.trim() === "") return "введи код пейринга";
  return null;
}

export async function claimPairing(
  input: PairingInput,
  send: typeof fetch = globalThis.fetch.bind(globalThis),
  timeoutMs: number = CLAIM_TIMEOUT_MS,
): Promise<ClaimResult> {
  const invalid = checkPairingInput(input);
  if (invalid !== null) return { ok: false, error: invalid };
  const base = normalizeBaseUrl(input.baseUrl)!;

  const abort = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    abort.abort();
  }, timeoutMs);
  let reply: Response;
  try {
    reply = await send(`${base}/v1/pair/claim`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code: input.code.trim(), name: input.name.trim() }),
      signal: abort.signal,
      credentials: "omit",
    });
  } catch (e) {
    const reason = timedOut ? "ядро не ответило за 15 с" : "нет связи с ядром";
    return { ok: false, error: `${reason} (${base}): ${errorMessage(e)}` };
  } finally {
    clearTimeout(timer);
  }

  let body: unknown;
  try {
    body = JSON.parse(await reply.text());
  } catch {
    body = null;
  }
  if (!reply.ok) return { ok: false, error: errorText(body, `${reply.status} ${reply.statusText}`) };
  const claimed = parseClaimReply(body);
  if (!claimed) return { ok: false, error: "ядро ответило без token/client_id" };
  return { ok: true, conn: { baseUrl: base, token: claimed.token }, clientId: claimed.clientId };
}

export function readPairHost(storage: StorageLike | null = pageStorage()): string {
  try {
    return storage?.getItem(PAIR_HOST_KEY) ?? "";
  } catch {
    return "";
  }
}

export function rememberPairHost(baseUrl: string, storage: StorageLike | null = pageStorage()): void {
  try {
    storage?.setItem(PAIR_HOST_KEY, baseUrl);
  } catch {
    // refused storage: the next form starts empty
  }
}

// The page needs a core before it can show anything: without an injected or
// stored connection the production client offers the pairing form instead of
// calling "/api", which only the development server answers.
export function needsPairing(source: ConnectionSource, proxyAllowed: boolean): boolean {
  return source === "proxy" && !proxyAllowed;
}
