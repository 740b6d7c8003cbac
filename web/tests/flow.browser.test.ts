// What a newcomer meets in the feed, against the real core and the scripted
// model: a stopped answer kept, a message sent during a run shown at once,
// tool commands as typed, a failed run's error after a reload and what it had
// streamed before it failed, a core that stops answering, and the model in use
// after a provider switch. Answers the tests must catch mid-way wait at gates
// the tests open.

import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Core, TEST_MODEL, callCore, injected, lookAt, newContext, startBrowser, startCore } from "./rig";

const chunk = (delta: object, finish: string | null = null) =>
  `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
const USAGE = `data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } })}\n\n`;

const CUT = "Половина ответа, дальше";
const CUT_OFF = "Начало ответа, который оборвётся";
const BEFORE_GAP = "До обрыва. ";
const IN_GAP = "Пока стрим лежал.";
const FIRST = "Отвечаю на первый вопрос.";
const HELD = "held-tool";
const STEP = "Сначала посмотрю.";

let core: Core;
let browser: Browser;
let gates: string;
const gate = (name: string) => join(gates, name);
const release = (name: string) => writeFile(gate(name), "");

beforeAll(async () => {
  gates = await mkdtemp(join(tmpdir(), "brelk-flow-"));
  core = await startCore({
    // Every reply is keyed to the text of its own test.
    script: [
      {
        kind: "sse",
        user_text: "начни и жди",
        frames: [chunk({ role: "assistant", content: "" }), { text: chunk({ content: CUT }), await_file: gate("cut") }],
        stall_ms: 100_000,
      },
      { kind: "text", content: "Второй ответ", user_text: "а теперь это" },
      {
        kind: "sse",
        user_text: "первый вопрос",
        frames: [
          chunk({ role: "assistant", content: "" }),
          chunk({ content: FIRST }),
          { text: chunk({}, "stop"), await_file: gate("first") },
          USAGE,
          "data: [DONE]\n\n",
        ],
      },
      {
        kind: "sse",
        user_text: "вдогонку",
        frames: [
          { text: chunk({ role: "assistant", content: "" }), await_file: gate("answer") },
          chunk({ content: "Ответ вдогонку" }, "stop"),
          USAGE,
          "data: [DONE]\n\n",
        ],
      },
      {
        kind: "sse",
        user_text: "переподключись",
        frames: [
          chunk({ role: "assistant", content: "" }),
          chunk({ content: BEFORE_GAP }),
          { text: chunk({ content: IN_GAP }), await_file: gate("gap") },
          { text: chunk({}, "stop"), await_file: gate("end") },
          USAGE,
          "data: [DONE]\n\n",
        ],
      },
      { kind: "tool_calls", calls: [{ name: "run", arguments: { command: "ls -la" } }], user_text: "покажи файлы" },
      // A command that runs until its gate opens, which only the cleanup does.
      {
        kind: "tool_calls",
        calls: [{ name: "run", arguments: { command: `while [ ! -e '${gate(HELD)}' ]; do sleep 0.05; done` } }],
        user_text: "долгая команда",
      },
      { kind: "text", content: "не дойдёт", user_text: "долгая команда" },
      {
        kind: "tool_calls",
        calls: [{ name: "run", arguments: { command: `while [ ! -e '${gate("tool-go")}' ]; do sleep 0.05; done; echo ok` } }],
        user_text: "команда и дальше",
      },
      {
        kind: "sse",
        user_text: "команда и дальше",
        frames: [
          { text: chunk({ role: "assistant", content: "" }), await_file: gate("after-tool") },
          chunk({ content: "Команда прошла" }, "stop"),
          USAGE,
          "data: [DONE]\n\n",
        ],
      },
      // A step with text and a call that runs until its gate opens; a message
      // sent meanwhile is answered at the next step.
      {
        kind: "sse",
        user_text: "шаг с командой",
        frames: [
          chunk({
            role: "assistant",
            content: STEP,
            tool_calls: [
              {
                index: 0,
                id: "call-step",
                type: "function",
                function: { name: "run", arguments: JSON.stringify({ command: `while [ ! -e '${gate("step-go")}' ]; do sleep 0.05; done` }) },
              },
            ],
          }),
          chunk({}, "tool_calls"),
          USAGE,
          "data: [DONE]\n\n",
        ],
      },
      { kind: "text", content: "Понял и это", user_text: "пока идёт команда" },
      // A call that runs until its gate opens, answered once it ends; the
      // second one's call waits at a gate of its own before it is sent.
      ...(["после старта", "до старта", "ответ позже"] as const).flatMap((order) => {
        const command = `while [ ! -e '${gate(`${order}-tool`)}' ]; do sleep 0.05; done; echo готово`;
        const call = chunk({
          role: "assistant",
          content: null,
          tool_calls: [{ index: 0, id: `call-${order === "до старта" ? "b" : "a"}`, type: "function", function: { name: "run", arguments: JSON.stringify({ command }) } }],
        });
        return [
          {
            kind: "sse",
            user_text: `история ${order}`,
            frames: [{ text: call, await_file: gate(`${order}-call`) }, chunk({}, "tool_calls"), USAGE, "data: [DONE]\n\n"],
          },
          { kind: "text", content: `Команда ${order} прошла`, user_text: `история ${order}` },
        ];
      }),
      { kind: "text", content: "Вот файлы", user_text: "покажи файлы" },
      // The core asks twice before it gives up.
      ...[1, 2].map(() => ({ kind: "status", status: 400, body: '{"error":{"message":"model not found"}}', user_text: "сломайся" })),
      ...[1, 2].map(() => ({ kind: "status", status: 500, body: '{"error":{"message":"upstream down"}}', user_text: "первая беда" })),
      ...[1, 2].map(() => ({ kind: "status", status: 401, body: '{"error":{"message":"bad key"}}', user_text: "вторая беда" })),
      // Closed after content with neither finish_reason nor [DONE]: a cut stream.
      {
        kind: "sse",
        user_text: "оборвись",
        frames: [chunk({ role: "assistant", content: "" }), chunk({ content: CUT_OFF })],
      },
      { kind: "text", content: "через второй", user_text: "через второй" },
      { kind: "text", content: "через третий", user_text: "через третий" },
    ],
  });
  browser = await startBrowser();
});

afterAll(async () => {
  // A command the stop failed to end goes before the core does.
  if (gates) await release(HELD).catch(() => {});
  await browser?.close();
  await core?.stop();
  if (gates) await rm(gates, { recursive: true, force: true });
});

const call = (method: string, path: string, body?: object) => callCore(core, method, path, body);

async function newSession(): Promise<string> {
  const made = await call("POST", "/v1/sessions", { command_id: crypto.randomUUID(), surface: "web" });
  return made.body.id as string;
}

async function openPage(query: string) {
  const context = await newContext(browser, injected(core), { viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  await page.goto(`${core.url}/${query}`);
  await page.waitForSelector(".app");
  return { page, close: () => context.close() };
}

async function send(page: Page, text: string) {
  await page.fill(".composer__field", text);
  await page.press(".composer__field", "Enter");
}

// The feed's articles in order, each as its class mark and text.
const feed = (page: Page) =>
  page.$$eval(".feed article", (list) =>
    list.map((e) => {
      const kind = ["msg--stopped", "msg--waiting", "msg--pending", "msg--user", "msg--assistant", "msg--error"].find((c) =>
        e.classList.contains(c),
      );
      return `${kind}: ${e.querySelector(".markdown, .msg__main")?.textContent?.trim() ?? ""}`;
    }),
  );

// Every tool call of the open session as the feed's cards and the dock's
// windows show it: state, mark and the word or time at the window's end.
// Folded steps are opened first, so their cards are on the page.
async function toolMarks(page: Page) {
  for (const head of await page.$$(".feed .steps__head[aria-expanded='false']")) await head.click();
  const cards = await page.$$eval(".feed .tool", (list) =>
    list.map((e) => `${e.getAttribute("data-state")} ${e.querySelector(".tool__mark")?.textContent ?? ""}`),
  );
  const windows = await page.$$eval("aside.dock:not(.dock--sheet) .win", (list) =>
    list.map((e) => ({
      state: e.getAttribute("data-state"),
      mark: e.querySelector(".win__mark")?.textContent ?? "",
      end: e.querySelector(".win__state")?.textContent ?? "",
    })),
  );
  const running = await page.$("aside.dock:not(.dock--sheet) .dock__running");
  return { cards, windows, running: running === null ? null : await running.textContent() };
}

// What toolMarks gives for one call while it runs, and once it ended as `state`.
const TOOL_RUNNING = { cards: ["running ●"], windows: [{ state: "running", mark: "●", end: "идёт" }], running: "1" };
const toolEnded = (state: string, mark: string) => ({
  cards: [`${state} ${mark}`],
  windows: [expect.objectContaining({ state, mark })],
  running: null,
});

const idle = (page: Page) =>
  expect.poll(() => page.textContent(".topbar .chip"), { timeout: 30_000 }).toContain("idle");

// Until an answer of the history (not the stream in flight) holds `text`.
const historyAnswer = (page: Page, text: string) =>
  page.waitForFunction(
    (t) => [...document.querySelectorAll(".msg--assistant:not(.msg--pending)")].some((e) => e.textContent?.includes(t)),
    text,
    { timeout: 30_000 },
  );

describe("the feed", () => {
  it("keeps what a stop cut off, marked as stopped, between its message and the next", async () => {
    const id = await newSession();
    const { page, close } = await openPage(`?session=${id}`);
    try {
      await page.waitForSelector(".feed .msg--system");
      await send(page, "начни и жди");
      await page.waitForSelector(".topbar__stop", { timeout: 30_000 });
      await release("cut");
      await page.waitForFunction((t) => document.querySelector(".msg--pending")?.textContent?.includes(t), CUT, {
        timeout: 30_000,
      });
      await page.click(".topbar__stop");
      await page.waitForSelector(".msg--stopped", { timeout: 30_000 });
      await idle(page);
      await page.waitForFunction(() => document.querySelector(".msg--pending") === null);
      expect(await page.textContent(".msg--stopped .msg__mark")).toBe("остановлено");
      expect(await page.$(".msg--error")).toBeNull();
      // The core keeps it: a reload shows it where it stood, once.
      await page.reload();
      await page.waitForSelector(".msg--stopped", { timeout: 30_000 });
      expect(await feed(page)).toEqual(["msg--user: начни и жди", `msg--stopped: ${CUT}`]);
      expect(await page.textContent(".msg--stopped .msg__mark")).toBe("остановлено");
      expect(await page.$(".msg--error")).toBeNull();

      await send(page, "а теперь это");
      await historyAnswer(page, "Второй ответ");
      const after = [
        "msg--user: начни и жди",
        `msg--stopped: ${CUT}`,
        "msg--user: а теперь это",
        "msg--assistant: Второй ответ",
      ];
      expect(await feed(page)).toEqual(after);
      // The stopped run closes as the transcript's other stops do.
      const done = await call("GET", `/v1/sessions/${id}`);
      expect(done.body.state).toBe("idle");
      await page.reload();
      await page.waitForSelector(".msg--stopped", { timeout: 30_000 });
      expect(await feed(page)).toEqual(after);
    } finally {
      await close();
    }
  });

  it("shows a message sent during a run at once as waiting, then where the run took it, answered", async () => {
    const id = await newSession();
    const { page, close } = await openPage(`?session=${id}`);
    try {
      await page.waitForSelector(".feed .msg--system");
      await send(page, "первый вопрос");
      await page.waitForSelector(".topbar__stop", { timeout: 30_000 });
      // Sent only once the first answer streams: a run that has not asked
      // the model yet would take both messages into its first request.
      await page.waitForFunction((t) => document.body.textContent?.includes(t) ?? false, FIRST, { timeout: 30_000 });
      await send(page, "вдогонку");
      // The run is held at its gate: the message can only be waiting.
      await page.waitForSelector(".msg--waiting", { timeout: 10_000 });
      expect(await page.textContent(".msg--waiting .msg__mark")).toBe("ждёт");
      expect((await page.textContent(".msg--waiting .markdown"))?.trim()).toBe("вдогонку");
      await expect.poll(() => page.inputValue(".composer__field")).toBe("");

      await release("first");
      // Taken in while the run still goes, and held before its answer: the
      // message stands in the feed where the run took it.
      await page.waitForFunction(() => document.querySelector(".msg--waiting") === null, undefined, { timeout: 30_000 });
      expect(await feed(page)).toEqual(["msg--user: первый вопрос", `msg--assistant: ${FIRST}`, "msg--user: вдогонку"]);
      expect(await page.$(".topbar__stop")).not.toBeNull();
      expect(await page.$(".msg--user .msg__source")).toBeNull();

      await release("answer");
      await historyAnswer(page, "Ответ вдогонку");
      await idle(page);
      const answered = [
        "msg--user: первый вопрос",
        `msg--assistant: ${FIRST}`,
        "msg--user: вдогонку",
        "msg--assistant: Ответ вдогонку",
      ];
      expect(await feed(page)).toEqual(answered);
      await page.reload();
      await page.waitForSelector(".msg--user", { timeout: 30_000 });
      expect(await feed(page)).toEqual(answered);
    } finally {
      await close();
    }
  });

  it("a session stream that breaks and comes back shows what streamed meanwhile, once", async () => {
    const id = await newSession();
    const sent = await call("POST", `/v1/sessions/${id}/messages`, {
      command_id: crypto.randomUUID(),
      text: "переподключись",
      attachment_ids: [],
    });
    expect(sent.status).toBeLessThan(300);
    const inFlight = (t: string) =>
      expect
        .poll(async () => String((await call("GET", `/v1/sessions/${id}/history`)).body.running?.text ?? ""), { timeout: 30_000 })
        .toContain(t);
    await inFlight(BEFORE_GAP.trim());

    const context = await newContext(browser, injected(core), { viewport: { width: 1440, height: 900 } });
    // The page's first session stream opens, brings nothing and ends when
    // the test says; the browser's own reconnection then reaches the core.
    let letGo = () => {};
    const broken = new Promise<void>((done) => (letGo = done));
    let streams = 0;
    await context.route(new RegExp(`/v1/sessions/${id}/events\\?`), async (route) => {
      if (streams++ > 0) return route.continue();
      await broken;
      await route.fulfill({ status: 200, headers: { "Content-Type": "text/event-stream" }, body: "retry: 20\n\n" });
    });
    const page = await context.newPage();
    try {
      await page.goto(`${core.url}/?session=${id}`);
      const pendingHas = (t: string) =>
        page.waitForFunction((x) => document.querySelector(".msg--pending")?.textContent?.includes(x) ?? false, t, {
          timeout: 30_000,
        });
      await pendingHas(BEFORE_GAP.trim());
      await release("gap");
      await inFlight(IN_GAP);
      letGo();
      await pendingHas(BEFORE_GAP + IN_GAP);
      expect(streams).toBeGreaterThanOrEqual(2);

      await release("end");
      await page.waitForFunction(() => document.querySelector(".msg--pending") === null, undefined, { timeout: 30_000 });
      const text = (await page.textContent(".feed")) ?? "";
      expect(text).toContain(BEFORE_GAP + IN_GAP);
      expect(text.split(IN_GAP).length - 1).toBe(1);
    } finally {
      await context.close();
    }
  });

  it("shows a tool's command as typed and its name readable on the open card", async () => {
    const id = await newSession();
    const sent = await call("POST", `/v1/sessions/${id}/messages`, {
      command_id: crypto.randomUUID(),
      text: "покажи файлы",
      attachment_ids: [],
    });
    expect(sent.status).toBeLessThan(300);
    const { page, close } = await openPage(`?session=${id}`);
    try {
      await page.waitForFunction(
        () => document.querySelector(".msg--assistant:not(.msg--pending)")?.textContent?.includes("Вот файлы"),
        undefined,
        { timeout: 30_000 },
      );
      await page.click(".steps__head");
      // What the reader sees, the stylesheet's text transforms included.
      expect(await page.innerText(".tool__arg")).toBe("ls -la");
      expect(await page.innerText(".tool__name")).toBe("run");
      await page.click(".tool__head");
      expect(await page.getAttribute(".tool__head", "aria-expanded")).toBe("true");
      expect(await page.innerText(".tool__args dd")).toBe("ls -la");
      // The pointer still rests on the head it opened.
      const [ink, ground] = await page.$eval(".tool__name", (name) => [
        getComputedStyle(name).color,
        getComputedStyle(name.closest(".tool__head")!).backgroundColor,
      ]);
      expect(ink).not.toBe(ground);
    } finally {
      await close();
    }
  });

  it("shows a tool a stop ended as stopped on its card and in the dock, live and after a reload", async () => {
    const id = await newSession();
    const { page, close } = await openPage(`?session=${id}&dock`);
    try {
      await page.waitForSelector(".feed .msg--system");
      await send(page, "долгая команда");
      // The call stands in the run's pending steps or, once the history holds
      // it, in its folded steps: either way its card says it runs.
      await expect.poll(() => toolMarks(page), { timeout: 30_000 }).toEqual(TOOL_RUNNING);

      await page.click(".topbar__stop");
      await idle(page);
      await page.waitForFunction(() => document.querySelector(".msg--pending") === null, undefined, { timeout: 30_000 });
      const stopped = async () => {
        await expect
          .poll(() => toolMarks(page), { timeout: 30_000 })
          .toEqual(toolEnded("stopped", "■"));
        const [window] = (await toolMarks(page)).windows;
        expect(window.end).not.toBe("идёт");
        expect(await page.$(".msg--error")).toBeNull();
      };
      await stopped();
      expect((await call("GET", `/v1/sessions/${id}`)).body.state).toBe("idle");

      // The core kept how the tool ended: a reload shows the same.
      await page.reload();
      await page.waitForSelector(".steps__head", { timeout: 30_000 });
      await stopped();
    } finally {
      await close();
    }
  });

  it("shows a finished step once when a message is sent while its run goes on", async () => {
    const id = await newSession();
    const { page, close } = await openPage(`?session=${id}`);
    try {
      await page.waitForSelector(".feed .msg--system");
      await send(page, "шаг с командой");
      await expect.poll(() => toolMarks(page), { timeout: 30_000 }).toEqual(TOOL_RUNNING);
      // The step is in the transcript before the message is sent, so the
      // send's history holds it beside what the stream showed of it.
      await expect
        .poll(async () => JSON.stringify((await call("GET", `/v1/sessions/${id}/history`)).body.messages), { timeout: 30_000 })
        .toContain(STEP);
      const shown = () =>
        page.$$eval(".feed .markdown", (list, t) => list.filter((e) => e.textContent?.includes(t)).length, STEP);
      expect(await shown()).toBe(1);
      await send(page, "пока идёт команда");
      await page.waitForSelector(".msg--waiting", { timeout: 10_000 });
      await expect.poll(() => page.inputValue(".composer__field")).toBe("");
      expect(await shown()).toBe(1);
      await expect.poll(() => toolMarks(page)).toEqual(TOOL_RUNNING);

      await release("step-go");
      await historyAnswer(page, "Понял и это");
      await idle(page);
      expect(await shown()).toBe(1);
      expect(await page.$(".msg--pending")).toBeNull();
    } finally {
      await release("step-go");
      await close();
    }
  });

  it("shows a tool that ends after a reload as ended while its run goes on", async () => {
    const id = await newSession();
    const { page, close } = await openPage(`?session=${id}&dock`);
    try {
      await page.waitForSelector(".feed .msg--system");
      await send(page, "команда и дальше");
      await expect.poll(() => toolMarks(page), { timeout: 30_000 }).toEqual(TOOL_RUNNING);
      // Reloaded while the tool runs, the page has its start only from the history.
      await page.reload();
      await page.waitForSelector(".app");
      await expect.poll(() => toolMarks(page), { timeout: 30_000 }).toEqual(TOOL_RUNNING);

      await release("tool-go");
      // The run waits for its next answer at a gate: the card says the tool ended meanwhile.
      await expect
        .poll(() => toolMarks(page), { timeout: 30_000 })
        .toEqual(toolEnded("ok", "✓"));
      expect(await page.$(".topbar__stop")).not.toBeNull();

      await release("after-tool");
      await historyAnswer(page, "Команда прошла");
      await idle(page);
      await expect
        .poll(() => toolMarks(page))
        .toEqual(toolEnded("ok", "✓"));
    } finally {
      await close();
    }
  });

  it("shows a failed run's error in the error line, which a reload does not bring back", async () => {
    const id = await newSession();
    const { page, close } = await openPage(`?session=${id}`);
    try {
      await page.waitForSelector(".feed .msg--system");
      await send(page, "сломайся");
      await page.waitForSelector(".msg--error", { timeout: 30_000 });
      // The card's body is the error line as the core gave it, the provider's reply whole.
      expect(await page.textContent(".msg--error .msg__main")).toBe(
        'error: HTTP 400 Bad Request: {"error":{"message":"model not found"}}',
      );
      await idle(page);

      // The history holds the transcript's messages alone.
      await page.reload();
      await page.waitForSelector(".msg--user");
      expect(await feed(page)).toEqual(["msg--user: сломайся"]);
    } finally {
      await close();
    }
  });
});

describe("a tool while it runs", () => {
  // The history reads the page makes after a send (its own reload, and the
  // one the run's message.applied asks for) are held here until released.
  // With `sendLate`, the send's reply waits until a read is held, so its
  // reload is asked after the one message.applied causes; `release(true)`
  // lets the last asked go first.
  async function holdHistory(page: Page, id: string, sendLate = false) {
    let holding = false;
    const held: Array<() => Promise<void>> = [];
    let readHeld = () => {};
    const firstRead = new Promise<void>((done) => (readHeld = done));
    await page.route(`**/v1/sessions/${id}/history*`, async (route) => {
      if (!holding) return route.continue();
      held.push(() => route.continue());
      readHeld();
    });
    if (sendLate)
      await page.route(`**/v1/sessions/${id}/messages`, async (route) => {
        const reply = await route.fetch();
        await firstRead;
        await route.fulfill({ response: reply });
      });
    return {
      hold: () => (holding = true),
      count: () => held.length,
      release: async (lastFirst = false) => {
        holding = false;
        const asked = held.splice(0);
        for (const go of lastFirst ? asked.reverse() : asked) await go();
      },
    };
  }
  const runningCall = (page: Page) =>
    page.evaluate(() => ({
      pending: [...document.querySelectorAll(".msg--pending .tool")].map((e) => e.getAttribute("data-state")),
      folds: document.querySelectorAll(".feed .steps").length,
    }));
  const coreRunning = async (id: string) => ((await call("GET", `/v1/sessions/${id}/history`)).body.running?.tools ?? []).length;

  it.each<[string, string, string, boolean]>([
    // Read by the core after the call started: the history's steps hold it.
    ["after", "", "после старта", false],
    // Read before the model has even sent the call.
    ["before", "", "до старта", false],
    // The send's reload, asked last, answered before the stream's read.
    ["after", ", the send's reload answered first", "ответ позже", true],
  ])("draws its card running in the pending answer with the history read %s the call starts%s", async (_when, _how, order, sendLate) => {
    const id = await newSession();
    const { page, close } = await openPage(`?session=${id}`);
    try {
      await page.waitForSelector(".feed .msg--system");
      const history = await holdHistory(page, id, sendLate);
      history.hold();
      await send(page, `история ${order}`);
      // The send's reload and the read that message.applied causes. Unless the
      // send's reply is held until that read, either may come first: the
      // event the stream brings while the send's reload is out waits for its
      // answer, and only then asks its own read.
      if (sendLate) await expect.poll(history.count, { timeout: 30_000 }).toBe(2);
      else await expect.poll(history.count, { timeout: 30_000 }).toBeGreaterThanOrEqual(1);
      if (order !== "до старта") {
        await release(`${order}-call`);
        await expect.poll(() => coreRunning(id), { timeout: 30_000 }).toBe(1);
        await history.release(sendLate);
      } else {
        await history.release();
        // The stream's events wait for that read; the run shows going once it is in.
        await page.waitForSelector(".topbar__stop", { timeout: 30_000 });
        await release(`${order}-call`);
      }
      await expect.poll(() => runningCall(page), { timeout: 30_000 }).toEqual({ pending: ["running"], folds: 0 });
      expect(await page.textContent(".msg--pending .tool .tool__mark")).toBe("●");

      await release(`${order}-tool`);
      await historyAnswer(page, `Команда ${order} прошла`);
      await idle(page);
      // Once the run is over, its call is one of the history's steps.
      await expect.poll(() => toolMarks(page)).toEqual(toolEnded("ok", "✓"));
    } finally {
      await close();
    }
  });
});

describe("failed runs", () => {
  it("say why in the page's error line, which a send clears; the history shows the messages alone", async () => {
    const id = await newSession();
    const { page, close } = await openPage(`?session=${id}`);
    try {
      await page.waitForSelector(".feed .msg--system");
      await send(page, "первая беда");
      await expect.poll(() => feed(page), { timeout: 30_000 }).toEqual([
        "msg--user: первая беда",
        'msg--error: error: HTTP 500 Internal Server Error: {"error":{"message":"upstream down"}}',
      ]);
      await idle(page);
      await send(page, "вторая беда");
      await expect.poll(() => feed(page), { timeout: 30_000 }).toEqual([
        "msg--user: первая беда",
        "msg--user: вторая беда",
        'msg--error: error: HTTP 401 Unauthorized: {"error":{"message":"bad key"}}',
      ]);
      await idle(page);
      await lookAt(page, "run-error-line");

      await page.reload();
      await page.waitForSelector(".msg--user");
      await expect.poll(() => feed(page)).toEqual(["msg--user: первая беда", "msg--user: вторая беда"]);
    } finally {
      await close();
    }
  });
});

describe("a run that fails after streaming", () => {
  it("keeps what streamed beside its error, live and after a reload", async () => {
    const id = await newSession();
    const { page, close } = await openPage(`?session=${id}`);
    const kept = async () => {
      const items = await feed(page);
      expect(items.slice(0, 2)).toEqual(["msg--user: оборвись", `msg--stopped: ${CUT_OFF}`]);
      expect(await page.$(".msg--pending")).toBeNull();
    };
    try {
      await page.waitForSelector(".feed .msg--system");
      await send(page, "оборвись");
      await page.waitForSelector(".msg--error", { timeout: 30_000 });
      await idle(page);
      await page.waitForSelector(".msg--stopped", { timeout: 30_000 });
      await kept();
      expect(await page.textContent(".msg--error")).toContain("стрим оборван");

      // The error line is the live page's; the transcript keeps the text.
      await page.reload();
      await page.waitForSelector(".msg--stopped", { timeout: 30_000 });
      await kept();
    } finally {
      await close();
    }
  });
});

describe("provider switch", () => {
  const modelUrl = async () => /^base_url = "(.*)"$/m.exec(await readFile(core.configPath, "utf8"))![1];
  const shownModel = (page: Page) => page.textContent(".statusbar .sb--model-full");
  const lastRequestModel = async () => {
    const chats = (await core.modelRequests()).filter((r) => String(r.path).endsWith("/chat/completions"));
    return (JSON.parse(String(chats.at(-1)?.body)) as { model?: unknown }).model;
  };

  async function createProfile(page: Page, name: string, model: string) {
    await page.click(".prov__new button:text-is('+ профиль')");
    await page.fill(".prov__form input[name=name]", name);
    await page.fill(".prov__form input[name=base_url]", await modelUrl());
    await page.fill(".prov__form input[name=model]", model);
    await page.fill(".prov__form input[name=key]", "sk-test");
    const hint = await page.textContent(".prov__activates");
    await Promise.all([
      page.waitForResponse((r) => r.request().method() === "POST" && r.url() === `${core.url}/v1/providers`),
      page.click(".prov__form button[type=submit]"),
    ]);
    return hint;
  }

  async function askAndWait(page: Page, text: string) {
    await page.click(".settings__scrim");
    await send(page, text);
    await historyAnswer(page, text);
    await idle(page);
    await page.click(".settings__head");
    await page.waitForSelector(".prov__item");
  }

  // What the instance group shows of the provider and the model.
  const instanceRows = async (page: Page) => ({
    provider: await page.textContent(".inst__value"),
    title: await page.getAttribute(".inst__value", "title"),
    model: await page.inputValue(".inst__body input[name=model]"),
    modelDisabled: await page.isDisabled(".inst__body input[name=model]"),
  });

  it("each request uses the model switched to, while the status bar and the instance rows keep what they read", async () => {
    const id = await newSession();
    const { page, close } = await openPage(`?session=${id}&settings`);
    try {
      await page.waitForSelector(".prov__item");
      await page.waitForSelector(".inst__value");
      // The model is asked for beside the providers: either may answer first.
      await expect.poll(() => shownModel(page)).toBe(TEST_MODEL);
      const former = await instanceRows(page);
      expect(former.provider).toBe("(ключи конфига)");

      // The first profile of a core becomes active, and the form says so;
      // the instance group and the status bar are not read again.
      const firstHint = await createProfile(page, "второй", "vendor/second-model");
      expect(firstHint).toContain("станет активным");
      await page.locator(".prov__item[data-active=true]", { hasText: "второй" }).waitFor();
      expect(await instanceRows(page)).toEqual(former);
      expect(await shownModel(page)).toBe(TEST_MODEL);
      // A run reads no model either; the dialog opened again reads its groups.
      await askAndWait(page, "через второй");
      expect(await lastRequestModel()).toBe("vendor/second-model");
      expect(await shownModel(page)).toBe(TEST_MODEL);
      await page.waitForSelector(".inst__value");
      const second = await instanceRows(page);
      expect(second.provider).toBe("второй");
      expect(second.model).toBe("vendor/second-model");

      // A later one does not become active, and the form says that too.
      const secondHint = await createProfile(page, "третий", "vendor/third-model");
      expect(secondHint).toContain("не станет активным");
      await page.locator(".prov__item", { hasText: "третий" }).waitFor();

      await Promise.all([
        page.waitForResponse((r) => r.url() === `${core.url}/v1/providers/${encodeURIComponent("третий")}/activate`),
        page.locator(".prov__item", { hasText: "третий" }).locator(".prov__name").click(),
      ]);
      await page.locator(".prov__item[data-active=true]", { hasText: "третий" }).waitFor();
      expect(await instanceRows(page)).toEqual(second);
      await askAndWait(page, "через третий");
      expect(await lastRequestModel()).toBe("vendor/third-model");
      expect(await shownModel(page)).toBe(TEST_MODEL);
      await page.waitForSelector(".inst__value");
      expect((await instanceRows(page)).provider).toBe("третий");

      // A page loaded again names the model in force.
      await page.reload();
      await expect.poll(() => shownModel(page)).toBe("vendor/third-model");
    } finally {
      await close();
    }
  });
});

// Last: it takes the core away for a while.
describe("a core that stops answering", () => {
  it("shows the lost connection instead of idle and of the browser's words, and comes back with the core", async () => {
    const id = await newSession();
    const { page, close } = await openPage(`?session=${id}`);
    try {
      await page.waitForSelector(".feed .msg--system");
      await idle(page);
      await core.kill();
      await expect.poll(() => page.textContent(".topbar .chip"), { timeout: 30_000 }).toBe("нет связи с ядром");
      expect(await page.getAttribute(".topbar .chip", "data-offline")).toBe("true");

      await send(page, "ты тут?");
      await page.waitForSelector(".msg--error");
      expect(await page.textContent(".msg--error .msg__main")).toBe("нет связи с ядром");
      // A failed send keeps the text for another try.
      expect(await page.inputValue(".composer__field")).toBe("ты тут?");

      await core.startAgain();
      await idle(page);
      expect(await page.getAttribute(".topbar .chip", "data-offline")).toBe("false");
    } finally {
      await close();
    }
  });
});
