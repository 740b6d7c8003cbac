// The browser rig: the real core (`brelk serve` on 127.0.0.1:0 with a data
// directory of its own), the scripted model server behind it, and Debian's
// Chromium driven headless through playwright-core. Every service is started
// here and ended by its pid.

import { type ChildProcess, spawn } from "node:child_process";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm, utimes, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { crc32, deflateSync } from "node:zlib";
import { type Browser, type BrowserContext, type BrowserContextOptions, type Page, chromium } from "playwright-core";

export const WEB_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const REPO_ROOT = resolve(WEB_ROOT, "..");
export const DIST_DIR = join(WEB_ROOT, "dist");
export const HARNESS_DIR = join(WEB_ROOT, "node_modules", ".brelk-harness");

const BUILD_DIR = process.env.BRELK_BUILD_DIR ? resolve(process.env.BRELK_BUILD_DIR) : join(REPO_ROOT, "build");
const CHROMIUM = process.env.BRELK_CHROMIUM ?? "/usr/bin/chromium";

// Without the networking flags Chromium keeps calling out to hosts this
// machine cannot reach; the page under test must not depend on any of them.
const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export const TEST_MODEL = "vendor/test-model-web";

function sleep(ms: number): Promise<void> {
  return new Promise((done) => setTimeout(done, ms));
}

interface Started {
  child: ChildProcess;
  stderr: () => string;
  exited: Promise<number | null>;
}

function start(program: string, args: string[], env: NodeJS.ProcessEnv): Started {
  if (!existsSync(program)) throw new Error(`${program} is not built (BRELK_BUILD_DIR=${BUILD_DIR})`);
  const child = spawn(program, args, { env, stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  child.stderr?.setEncoding("utf8");
  child.stderr?.on("data", (chunk: string) => {
    err += chunk;
  });
  const exited = new Promise<number | null>((done) => child.on("exit", (code) => done(code)));
  return { child, stderr: () => err, exited };
}

async function stop(started: Started): Promise<void> {
  const { child, exited } = started;
  if (child.exitCode !== null || child.signalCode !== null || child.pid === undefined) return;
  process.kill(child.pid, "SIGTERM");
  const ended = await Promise.race([exited.then(() => true), sleep(10_000).then(() => false)]);
  if (!ended) {
    process.kill(child.pid, "SIGKILL");
    await exited;
  }
}

// A sanitizer's report in what a program of the build wrote to stderr
// (scripts/test runs this suite on its sanitizer build): it fails the test
// whose program made it, also when it came at the program's end.
const SANITIZER_REPORT = /ERROR: (Address|Leak)Sanitizer|: runtime error: |WARNING: ThreadSanitizer/;

function refuseSanitizerReport(program: string, stderr: string): void {
  if (SANITIZER_REPORT.test(stderr)) throw new Error(`${program}: a sanitizer reported a fault\n${stderr}`);
}

// Waits for a file that its writer may have written only in part.
async function waitFor<T>(what: string, started: Started, read: () => Promise<T | undefined>): Promise<T> {
  const deadline = Date.now() + 30_000;
  for (;;) {
    const value = await read().catch(() => undefined);
    if (value !== undefined) return value;
    if (started.child.exitCode !== null) {
      throw new Error(`${what}: the process ended with ${started.child.exitCode}\n${started.stderr()}`);
    }
    if (Date.now() > deadline) throw new Error(`${what}: not there after 30 s\n${started.stderr()}`);
    await sleep(25);
  }
}

export interface CoreOptions {
  /** The client files the core serves; the built client by default. */
  webDir?: string;
  /** Replies of the scripted model server, in order. */
  script?: unknown[];
  /** Further lines of the core's config.toml, such as "max_attachment_bytes = 64". */
  config?: string[];
}

export interface Core {
  url: string;
  token: string;
  dataDir: string;
  pid: number;
  /** The core's config.toml, as the core edits it. */
  configPath: string;
  /** The file that holds the core's API token. */
  tokenFile: string;
  /** The environment the core runs with: its configuration, data directory and model key. */
  env: NodeJS.ProcessEnv;
  /** The requests the model server was sent, one object per request. */
  modelRequests(): Promise<Array<Record<string, unknown>>>;
  /** Kills the core (the model server and the data stay), as a crash would. */
  kill(): Promise<void>;
  /** Starts a killed core again on its address, with its data and token. */
  startAgain(): Promise<void>;
  stop(): Promise<void>;
}

export async function startCore(options: CoreOptions = {}): Promise<Core> {
  const dir = await mkdtemp(join(tmpdir(), "brelk-web-"));
  const home = join(dir, "home");
  const dataDir = join(dir, "data");
  await mkdir(home, { recursive: true });
  await mkdir(dataDir, { recursive: true });
  const scriptPath = join(dir, "script.json");
  await writeFile(scriptPath, JSON.stringify(options.script ?? []));

  const env: NodeJS.ProcessEnv = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    LANG: "C.UTF-8",
  };

  const modelLog = join(dir, "model.log");
  const modelPortFile = join(dir, "model.port");
  const model = start(
    join(BUILD_DIR, "brelk-test-model-server"),
    ["--script", scriptPath, "--port-file", modelPortFile, "--log", modelLog],
    env,
  );
  let core: Started | undefined;
  try {
    const modelPort = await waitFor("model server port", model, async () => {
      const text = await readFile(modelPortFile, "utf8");
      return /^\d+\n$/.test(text) ? Number(text) : undefined;
    });

    const configPath = join(dir, "config.toml");
    await writeFile(
      configPath,
      [
        `base_url = "http://127.0.0.1:${modelPort}/v1"`,
        `model = "${TEST_MODEL}"`,
        `key_env = "BRELK_TEST_KEY"`,
        ...(options.config ?? []),
        "",
      ].join("\n"),
    );

    const readyPath = join(dir, "ready.json");
    const coreEnv: NodeJS.ProcessEnv = { ...env, BRELK_CONFIG: configPath, BRELK_DATA_DIR: dataDir, BRELK_TEST_KEY: "sk-test" };
    // Every core started, a killed one's stderr included.
    const cores: Started[] = [];
    const serve = async (listen: string) => {
      await rm(readyPath, { force: true });
      const serving = start(join(BUILD_DIR, "brelk"), ["serve", "--listen", listen, "--data-dir", dataDir], {
        ...coreEnv,
        BRELK_READY_FILE: readyPath,
        BRELK_WEB_DIR: options.webDir ?? DIST_DIR,
      });
      core = serving;
      cores.push(serving);
      // The ready file is one plain write: a reader may catch it half-written.
      const ready = await waitFor("ready file", serving, async () => {
        const value = JSON.parse(await readFile(readyPath, "utf8")) as { url?: unknown; token_file?: unknown };
        return typeof value.url === "string" && typeof value.token_file === "string" ? value : undefined;
      });
      return { serving, ready };
    };
    const first = await serve("127.0.0.1:0");
    let started = first.serving;
    const ready = first.ready;
    const token = (await readFile(String(ready.token_file), "utf8")).trim();
    return {
      url: String(ready.url),
      token,
      dataDir,
      pid: started.child.pid!,
      configPath,
      tokenFile: String(ready.token_file),
      env: coreEnv,
      async modelRequests() {
        const text = await readFile(modelLog, "utf8").catch(() => "");
        return text
          .split("\n")
          .filter((line) => line !== "")
          .map((line) => JSON.parse(line) as Record<string, unknown>);
      },
      async kill() {
        if (started.child.pid !== undefined && started.child.exitCode === null) process.kill(started.child.pid, "SIGKILL");
        await started.exited;
      },
      async startAgain() {
        started = (await serve(new URL(String(ready.url)).host)).serving;
      },
      async stop() {
        await stop(started);
        await stop(model);
        await rm(dir, { recursive: true, force: true });
        for (const c of cores) refuseSanitizerReport("brelk serve", c.stderr());
        refuseSanitizerReport("brelk-test-model-server", model.stderr());
      },
    };
  } catch (e) {
    if (core) await stop(core);
    await stop(model);
    await rm(dir, { recursive: true, force: true });
    throw e;
  }
}

// Opens a pairing invitation on the core and answers its code.
export async function openInvitation(core: Core): Promise<string> {
  const result = await runBrelk(core, ["pair", "--endpoint", core.url, "--token-file", core.tokenFile]);
  const code = /Код пейринга: (\S+)/.exec(result.stdout)?.[1];
  if (result.code !== 0 || code === undefined) {
    throw new Error(`brelk pair ended with ${result.code}\n${result.stdout}${result.stderr}`);
  }
  return code;
}

export async function startBrowser(): Promise<Browser> {
  // launch() gives every browser a fresh, empty profile of its own.
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
}

export type PageConnection =
  | { kind: "injected"; baseUrl: string; token: string }
  | { kind: "stored"; baseUrl: string; token: string }
  | { kind: "none" };

// A context whose pages see the given connection before any of their own
// scripts run: injected as the desktop shell does, or already stored.
export async function newContext(
  browser: Browser,
  connection: PageConnection,
  options: BrowserContextOptions = {},
): Promise<BrowserContext> {
  const context = await browser.newContext(options);
  if (connection.kind === "injected") {
    await context.addInitScript(
      (conn) => {
        (window as unknown as { __BRELK__: unknown }).__BRELK__ = { ...conn, shell: true, remote: false };
      },
      { baseUrl: connection.baseUrl, token: connection.token },
    );
  } else if (connection.kind === "stored") {
    await context.addInitScript(
      (text) => {
        if (!localStorage.getItem("brelk-connection")) localStorage.setItem("brelk-connection", text);
      },
      JSON.stringify({ baseUrl: connection.baseUrl, token: connection.token }),
    );
  }
  return context;
}

export function injected(core: Core, token: string = core.token): PageConnection {
  return { kind: "injected", baseUrl: core.url, token };
}

export interface StaticServer {
  url: string;
  stop(): Promise<void>;
}

const CONTENT_TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

// The client's files from a second origin on 127.0.0.1, so that the page and
// the core it calls are cross-origin, as in the desktop shell's window.
export async function serveDirectory(dir: string): Promise<StaticServer> {
  const server = createServer(async (request, reply) => {
    const path = new URL(request.url ?? "/", "http://x").pathname;
    const file = path === "/" ? "/index.html" : path;
    if (file.includes("..")) {
      reply.writeHead(400).end();
      return;
    }
    try {
      const body = await readFile(join(dir, file));
      const type = CONTENT_TYPES[file.slice(file.lastIndexOf("."))] ?? "application/octet-stream";
      reply.writeHead(200, { "Content-Type": type }).end(body);
    } catch {
      reply.writeHead(404).end();
    }
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    stop: () => new Promise<void>((done) => server.close(() => done())),
  };
}

export interface CoreReply {
  status: number;
  // The parsed JSON of the reply, null for an empty one.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  body: any;
}

// One request to the core's API with its token, as a client sends it.
export async function callCore(core: Core, method: string, path: string, body?: unknown): Promise<CoreReply> {
  const reply = await fetch(`${core.url}${path}`, {
    method,
    headers: { Authorization: `Bearer ${core.token}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await reply.text();
  return { status: reply.status, body: text === "" ? null : JSON.parse(text) };
}

// Whether the core already has a route: the router answers a path it lacks
// with 404 and the bare "not found", which no handler's own 404 uses.
export async function coreHasRoute(core: Core, method: string, path: string): Promise<boolean> {
  const reply = await fetch(`${core.url}${path}`, {
    method,
    headers: { Authorization: `Bearer ${core.token}`, "Content-Type": "application/json" },
    body: method === "GET" ? undefined : "{}",
  });
  if (reply.status !== 404) return true;
  const body = await reply.json().catch(() => null);
  return body?.error?.message !== "not found";
}

// A session is listed once its transcript holds input, so listing tests wait for
// the message route as well as the listing.
export async function coreHasSessions(core: Core): Promise<boolean> {
  const probe = "/v1/sessions/00000000-0000-4000-8000-000000000000";
  return (await coreHasRoute(core, "GET", "/v1/sessions")) && (await coreHasRoute(core, "POST", `${probe}/messages`));
}

// Session ids for transcripts a test writes: `prefix` (the first 24
// characters of a UUID) and a counter, so each file's ids stay apart.
export function sessionIds(prefix: string): () => string {
  let made = 0;
  return () => `${prefix}${String(++made).padStart(12, "0")}`;
}

// A session's transcript written straight into the core's sessions
// directory, as a run would have left it, after its opening meta record
// (whose fields `meta` may change, a parent for a sub-agent's transcript).
export async function writeTranscript(core: Core, id: string, records: object[], meta: object = {}): Promise<void> {
  const dir = join(core.dataDir, "sessions");
  await mkdir(dir, { recursive: true });
  const lines = [{ kind: "meta", ts: 1765700000, model: "", parent: "", ...meta }, ...records];
  await writeFile(join(dir, `${id}.jsonl`), lines.map((r) => `${JSON.stringify(r)}\n`).join(""));
}

export interface CommandResult {
  code: number | null;
  stdout: string;
  stderr: string;
}

// One `brelk` command beside the running core, with the core's configuration
// and data directory, reporting to the core as a surface (as the core's own
// children do; without `asChild`, as a command typed in another terminal);
// ended by its pid if it outlives `timeoutMs`.
export async function runBrelk(core: Core, args: string[], timeoutMs = 60_000, asChild = true): Promise<CommandResult> {
  const program = join(BUILD_DIR, "brelk");
  if (!existsSync(program)) throw new Error(`${program} is not built (BRELK_BUILD_DIR=${BUILD_DIR})`);
  const surface = asChild ? { BRELK_SURFACE_URL: core.url, BRELK_SURFACE_TOKEN: core.token } : {};
  const child = spawn(program, args, {
    env: { ...core.env, ...surface },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stdout = "";
  let stderr = "";
  child.stdout?.setEncoding("utf8").on("data", (chunk: string) => (stdout += chunk));
  child.stderr?.setEncoding("utf8").on("data", (chunk: string) => (stderr += chunk));
  const exited = new Promise<number | null>((done) => child.on("close", (code) => done(code)));
  const timer = setTimeout(() => {
    if (child.pid !== undefined && child.exitCode === null) process.kill(child.pid, "SIGKILL");
  }, timeoutMs);
  const code = await exited;
  clearTimeout(timer);
  refuseSanitizerReport(`brelk ${args.join(" ")}`, stderr);
  return { code, stdout, stderr };
}

// A ticket file in the core's tickets directory, changed at `mtime` (Unix seconds).
export async function writeTicket(core: Core, file: string, text: string, mtime?: number): Promise<void> {
  const dir = join(core.dataDir, "tickets");
  await mkdir(dir, { recursive: true });
  const path = join(dir, file);
  await writeFile(path, text);
  if (mtime !== undefined) await utimes(path, mtime, mtime);
}

// A small PNG of one colour, so the browser has a real picture to decode.
export function png(width: number, height: number): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const rows = Buffer.alloc(height * (1 + width * 3), 0x7f);
  for (let y = 0; y < height; y++) rows[y * (1 + width * 3)] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// A screenshot of the page as a person would see it, written only when
// BRELK_WEB_SHOTS names a directory to look at them in.
export async function lookAt(page: Page, name: string): Promise<void> {
  const dir = process.env.BRELK_WEB_SHOTS;
  if (!dir) return;
  await mkdir(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`) });
}
