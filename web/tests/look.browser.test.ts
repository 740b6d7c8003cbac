// How the page looks, measured in the browser against the real core: the
// rendered Markdown, a narrow phone-sized window, and the settings dialog's
// dimming layer.

import type { Browser, BrowserContextOptions, Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Core, injected, newContext, sessionIds, startBrowser, startCore, writeTranscript } from "./rig";

let core: Core;
let browser: Browser;

beforeAll(async () => {
  core = await startCore();
  browser = await startBrowser();
});

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

const newId = sessionIds("7b1e0c2d-3f4a-4b5c-8d6e-");

const WIDE = { width: 1440, height: 900 };
const NARROW = { width: 400, height: 850 };

const LONG_TITLE = "Очень длинное название сессии, которое целиком не влезает в узкое окно телефона";

const ANSWER = [
  "Первый абзац с `config.toml` внутри.",
  "",
  "Второй абзац.",
  "",
  "| файл | строк | что |",
  "|:-----|------:|:---:|",
  "| src/config/load.cpp | 120 | чтение конфига |",
  "| src/b.cpp | 7 | мелочь |",
  "",
  "> так сказал пользователь,",
  "> во второй строке.",
  "",
  "Последний абзац.",
].join("\n");

const user = (text: string) => ({ kind: "user", ts: 1765700003, text, source: "surface", parts: [] });
const assistant = (text: string) => ({ kind: "assistant", ts: 1765700008, text, tool_calls: [], reasoning: null });

async function open(query: string, options: BrowserContextOptions, before?: (page: Page) => Promise<void>) {
  const context = await newContext(browser, injected(core), options);
  const page = await context.newPage();
  if (before) await before(page);
  await page.goto(`${core.url}/${query}`);
  await page.waitForSelector(".app");
  return { page, close: () => context.close() };
}

async function answeredSession(): Promise<string> {
  const id = newId();
  await writeTranscript(core, id, [user(LONG_TITLE), assistant(ANSWER)]);
  return id;
}

describe("Markdown in a message", () => {
  it.each([
    ["wide", WIDE],
    ["narrow", NARROW],
  ])("draws tables with borders and padding, headers aligned as their columns, code and quotes set apart (%s)", async (_name, viewport) => {
    const id = await answeredSession();
    const { page, close } = await open(`?session=${id}`, { viewport });
    try {
      await page.waitForSelector(".msg--assistant .markdown table");
      const look = await page.$eval(".msg--assistant .markdown", (md) => {
        const style = (el: Element) => getComputedStyle(el);
        const cells = Array.from(md.querySelectorAll("th, td")).map((cell) => {
          const s = style(cell);
          return {
            border: [s.borderTopWidth, s.borderTopStyle, s.borderLeftWidth, s.borderLeftStyle].join(" "),
            borderColour: s.borderTopColor,
            padding: [s.paddingTop, s.paddingRight, s.paddingBottom, s.paddingLeft].join(" "),
          };
        });
        const header = Array.from(md.querySelectorAll("thead th"));
        const firstRow = Array.from(md.querySelectorAll("tbody tr:first-child td"));
        const code = md.querySelector("p > code")!;
        const quote = md.querySelector("blockquote")!;
        const table = md.querySelector("table")!;
        return {
          cells,
          headerAlign: header.map((th) => style(th).textAlign),
          columnAlign: firstRow.map((td) => style(td).textAlign),
          codeBackground: style(code).backgroundColor,
          paragraphBackground: style(code.parentElement!).backgroundColor,
          quoteRule: `${style(quote).borderLeftWidth} ${style(quote).borderLeftStyle}`,
          quoteIndent: parseFloat(style(quote).paddingLeft),
          // Nothing sticks out of the message: a wide table scrolls inside it.
          tableRight: table.getBoundingClientRect().right,
          messageRight: md.getBoundingClientRect().right,
        };
      });
      expect(look.cells).toHaveLength(9);
      for (const cell of look.cells) {
        expect(cell.border).toBe("1px solid 1px solid");
        expect(cell.borderColour).not.toBe("rgba(0, 0, 0, 0)");
        expect(cell.padding).toBe("4px 8px 4px 8px");
      }
      expect(look.columnAlign).toEqual(["left", "right", "center"]);
      expect(look.headerAlign).toEqual(look.columnAlign);
      expect(look.codeBackground).not.toBe(look.paragraphBackground);
      expect(look.codeBackground).not.toBe("rgba(0, 0, 0, 0)");
      expect(look.quoteRule).toBe("2px solid");
      expect(look.quoteIndent).toBeGreaterThan(0);
      expect(look.tableRight).toBeLessThanOrEqual(look.messageRight + 0.5);
    } finally {
      await close();
    }
  });

  // Fourteen columns of one-word headers do not fit 400 px, nor whole
  // at 1440 px beside the rail and the dock.
  const WIDE_HEADERS = [
    "идентификатор", "наименование", "длительность", "распределение", "исполнитель", "приоритетность",
    "зависимости", "ответственный", "согласование", "подтверждение", "воспроизведение", "окружение",
    "классификация", "примечание",
  ];
  const WIDE_TABLE = [
    `| ${WIDE_HEADERS.join(" | ")} |`,
    `|${WIDE_HEADERS.map(() => "---").join("|")}|`,
    `| ${WIDE_HEADERS.map((_, i) => `значение номер ${i + 1}`).join(" | ")} |`,
  ].join("\n");

  it.each([
    ["narrow", NARROW],
    ["wide", WIDE],
  ])("scrolls a table of fourteen columns sideways inside its message, header words whole (%s)", async (_name, viewport) => {
    const id = newId();
    await writeTranscript(core, id, [user("таблица"), assistant(WIDE_TABLE)]);
    const { page, close } = await open(`?session=${id}`, { viewport });
    try {
      await page.waitForSelector(".msg--assistant .markdown table");
      const look = await page.$eval(".msg--assistant .markdown", async (md) => {
        await document.fonts.ready;
        const table = md.querySelector("table")!;
        // A word broken across lines lays its text out in more than one line box.
        const lines = (el: Element) => {
          const range = document.createRange();
          range.selectNodeContents(el);
          return new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top))).size;
        };
        const before = table.scrollLeft;
        table.scrollLeft = 200;
        return {
          columns: md.querySelectorAll("thead th").length,
          headerLines: Array.from(md.querySelectorAll("thead th")).map(lines),
          scrollWidth: table.scrollWidth,
          clientWidth: table.clientWidth,
          before,
          after: table.scrollLeft,
          tableRight: table.getBoundingClientRect().right,
          messageRight: md.getBoundingClientRect().right,
          pageWidth: document.documentElement.scrollWidth,
          viewport: window.innerWidth,
        };
      });
      expect(look.columns).toBe(14);
      expect(look.headerLines).toEqual(WIDE_HEADERS.map(() => 1));
      expect(look.scrollWidth).toBeGreaterThan(look.clientWidth);
      expect(look.before).toBe(0);
      expect(look.after).toBeGreaterThan(0);
      expect(look.tableRight).toBeLessThanOrEqual(look.messageRight + 0.5);
      expect(look.pageWidth).toBeLessThanOrEqual(look.viewport);
    } finally {
      await close();
    }
  });

  // The streamed text is drawn in blocks cut at blank lines, the finished one
  // as a single block: its paragraphs must keep their places across the end.
  it("keeps the paragraphs' margins and gaps when the stream ends", async () => {
    const id = newId();
    await writeTranscript(core, id, [user("начни")]);
    let finish = () => {};
    const finished = new Promise<void>((done) => (finish = done));
    const ev = (seq: number, type: string, fields: object = {}) => ({ seq, session_id: id, run_id: "r-1", type, ...fields });
    const sse = (events: object[]) => `retry: 100\n\n${events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join("")}`;
    const streamed = [ev(1, "run.started"), ev(2, "assistant.delta", { kind: "content", text: ANSWER })];
    const { page, close } = await open(`?session=${id}`, { viewport: WIDE }, async (p) => {
      let connections = 0;
      await p.route(`**/v1/sessions/${id}/events?*`, async (route: Route) => {
        connections++;
        if (connections === 1) {
          return route.fulfill({ status: 200, headers: { "Content-Type": "text/event-stream" }, body: sse(streamed) });
        }
        if (connections === 2) {
          await finished;
          const body = sse([...streamed, ev(3, "run.finished", { status: "ok" })]);
          return route.fulfill({ status: 200, headers: { "Content-Type": "text/event-stream" }, body });
        }
        return route.fulfill({ status: 204, body: "" });
      });
    });
    // Margins as computed, and each paragraph's place in its message, once
    // the fonts its text asked for are in: a line laid out in the fallback
    // font is a pixel off.
    const paragraphs = (selector: string) =>
      page.$eval(selector, async (msg) => {
        await document.fonts.ready;
        const top = msg.getBoundingClientRect().top;
        return Array.from(msg.querySelectorAll(".markdown > p, .markdown > table, .markdown > blockquote")).map((el) => {
          const s = getComputedStyle(el);
          return { tag: el.tagName, margin: `${s.marginTop} ${s.marginBottom}`, top: el.getBoundingClientRect().top - top };
        });
      });
    try {
      await page.waitForSelector(".msg--pending .markdown table");
      expect(await page.$$eval(".msg--pending .markdown", (all) => all.length)).toBeGreaterThan(1);
      const during = await paragraphs(".msg--pending");
      await writeTranscript(core, id, [user("начни"), assistant(ANSWER)]);
      finish();
      await page.waitForSelector(".msg--assistant:not(.msg--pending) .markdown table");
      expect(await page.$(".msg--pending")).toBeNull();
      const after = await paragraphs(".msg--assistant:not(.msg--pending)");
      expect(after.map((p) => p.tag)).toEqual(["P", "P", "TABLE", "BLOCKQUOTE", "P"]);
      expect(during).toEqual(after);
    } finally {
      await close();
    }
  });
});

describe("a window 400 px wide", () => {
  it("shows the composer's hint and the open session's title whole", async () => {
    const id = await answeredSession();
    const { page, close } = await open(`?session=${id}`, { viewport: NARROW });
    try {
      // The core makes the title from the first message, shortened its own way.
      const listed = await fetch(`${core.url}/v1/sessions/${id}`, { headers: { Authorization: `Bearer ${core.token}` } });
      const { title: listedTitle } = (await listed.json()) as { title: string };
      expect(listedTitle.length).toBeGreaterThan(40);
      await expect.poll(() => page.textContent(".topbar__title")).toBe(listedTitle);
      const title = await page.$eval(".topbar__title", (el) => ({
        shown: el.getBoundingClientRect().width > 0 && getComputedStyle(el).visibility === "visible",
        scroll: el.scrollWidth,
        client: el.clientWidth,
      }));
      expect(title.shown).toBe(true);
      expect(title.scroll).toBeLessThanOrEqual(title.client);
      const field = await page.$eval(".composer__field", (el) => ({
        empty: (el as HTMLTextAreaElement).value === "",
        scrollHeight: el.scrollHeight,
        clientHeight: el.clientHeight,
        scrollWidth: el.scrollWidth,
        clientWidth: el.clientWidth,
        height: el.getBoundingClientRect().height,
      }));
      expect(field.empty).toBe(true);
      // The hint wraps here: the field is taller than its one row of 44 px.
      expect(field.height).toBeGreaterThan(44);
      expect(field.scrollHeight).toBeLessThanOrEqual(field.clientHeight);
      expect(field.scrollWidth).toBeLessThanOrEqual(field.clientWidth);
    } finally {
      await close();
    }
  });

  it.each([
    ["the settings", ".settings__head", ".settings__dialog"],
    ["the dashboard", ".rail__dash", ".dash"],
  ])("closes the rail's drawer when %s opens from it", async (_name, button, shown) => {
    const { page, close } = await open("", { viewport: NARROW });
    try {
      await page.click(".burger");
      await page.waitForSelector(".rail[data-open=true]");
      await page.click(button);
      await page.waitForSelector(shown);
      await page.waitForSelector(".rail[data-open=false]", { state: "attached" });
      await expect.poll(() => page.$eval(".rail", (el) => getComputedStyle(el).visibility)).toBe("hidden");
    } finally {
      await close();
    }
  });
});

describe("the settings dialog's dimming layer", () => {
  // The layer is a button; under the pointer it must stay see-through.
  it.each([
    ["auto", "light"],
    ["auto", "dark"],
    ["light", "light"],
    ["dark", "light"],
  ] as const)("is translucent under the pointer with the theme %s and a %s system", async (theme, scheme) => {
    const { page, close } = await open(`?settings&theme=${theme}`, { viewport: WIDE, colorScheme: scheme });
    try {
      await page.waitForSelector(".settings__dialog");
      await page.mouse.move(WIDE.width - 20, 20);
      await expect.poll(() => page.$eval(".settings__scrim", (el) => el.matches(":hover"))).toBe(true);
      const colour = await page.$eval(".settings__scrim", (el) => getComputedStyle(el).backgroundColor);
      // "rgba(r, g, b, a)" or "color(srgb r g b / a)"; an opaque colour has no alpha part.
      const alpha = /\/\s*([\d.]+)\)$/.exec(colour)?.[1] ?? /^rgba\(.*,\s*([\d.]+)\)$/.exec(colour)?.[1] ?? "1";
      expect(Number(alpha), colour).toBeGreaterThan(0);
      expect(Number(alpha), colour).toBeLessThan(1);
    } finally {
      await close();
    }
  });
});
