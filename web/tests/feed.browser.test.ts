// A long session in the feed, against the real core: it opens at its end,
// builds its older messages as the reader scrolls up without moving what
// they read, reaches the first message at once from the top, opens at an
// old search hit (and the steps it lies in), still follows a live answer at
// the bottom, and shows an old message's picture in the lightbox.

import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Core, callCore, injected, lookAt, newContext, png, sessionIds, startBrowser, startCore, writeTranscript } from "./rig";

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

const newId = sessionIds("0f3e5d7c-9b1a-4c2e-8d6f-");
const TURNS = 500;

const user = (t: number, text = `вопрос ${t}`, parts: object[] = []) => ({ kind: "user", ts: 1765700000 + t * 2, text, source: "cli", parts });
const answer = (t: number) => ({
  kind: "assistant",
  ts: 1765700001 + t * 2,
  text: `ответ ${t}\n\n- пункт\n- ещё пункт`,
  tool_calls: [],
  reasoning: null,
});

// A session of 2 × TURNS messages; `other` stands in for question `at`.
async function longSession(other?: object, at = 0): Promise<string> {
  const id = newId();
  const records: object[] = [];
  for (let t = 0; t < TURNS; t++) records.push(t === at && other ? other : user(t), answer(t));
  await writeTranscript(core, id, records);
  return id;
}

async function open(path: string): Promise<{ page: Page; close(): Promise<void> }> {
  const context = await newContext(browser, injected(core), { viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.goto(`${core.url}/${path}`);
  await page.waitForSelector(".app");
  return { page, close: () => context.close() };
}

const userSelector = (text: string) => `.feed .msg--user:has(.markdown p:text-is("${text}"))`;

// Where a question is in the feed's visible box: its top from the box's top,
// and whether any of it is on screen; null while it is not drawn.
async function placeOf(page: Page, text: string): Promise<{ top: number; onScreen: boolean } | null> {
  return page.evaluate((wanted) => {
    const feed = document.querySelector(".feed")!;
    const box = feed.getBoundingClientRect();
    for (const el of feed.querySelectorAll(".msg--user")) {
      if (el.querySelector(".markdown")?.textContent?.trim() !== wanted) continue;
      const r = el.getBoundingClientRect();
      return { top: r.top - box.top, onScreen: r.bottom > box.top && r.top < box.bottom };
    }
    return null;
  }, text);
}

const distance = (page: Page) => page.$eval(".feed", (el) => el.scrollHeight - el.scrollTop - el.clientHeight);

// The questions drawn at least partly on screen, top to bottom.
const questionsOnScreen = (page: Page) =>
  page.$eval(".feed", (feed) => {
    const box = feed.getBoundingClientRect();
    return [...feed.querySelectorAll(".msg--user")]
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return r.bottom > box.top && r.top < box.bottom;
      })
      .map((el) => el.querySelector(".markdown")?.textContent?.trim() ?? "");
  });

// Nothing on screen is a box standing in for messages not built yet.
const noGapOnScreen = (page: Page) =>
  page.$eval(".feed", (feed) => {
    const box = feed.getBoundingClientRect();
    return [...feed.querySelectorAll(".feed__gap")].every((el) => {
      const r = el.getBoundingClientRect();
      return r.bottom <= box.top || r.top >= box.bottom;
    });
  });

describe("a long session", () => {
  it("opens at its last messages, with only its end built", async () => {
    const id = await longSession();
    const { page, close } = await open(`?session=${id}`);
    try {
      await page.waitForSelector(userSelector(`вопрос ${TURNS - 1}`));
      await expect.poll(() => distance(page)).toBeLessThanOrEqual(48);
      expect((await placeOf(page, `вопрос ${TURNS - 1}`))?.onScreen).toBe(true);
      expect(await page.$eval(".feed .msg--assistant:last-of-type .markdown", (el) => el.textContent)).toContain(`ответ ${TURNS - 1}`);
      expect(await page.getAttribute(".feed__bottom", "data-show")).toBe("false");
      // The first message is not drawn yet, and far fewer than all the rest.
      expect(await placeOf(page, "вопрос 0")).toBeNull();
      expect(await page.$$eval(".feed .msg--user", (l) => l.length)).toBeLessThan(TURNS / 2);
    } finally {
      await close();
    }
  });

  // Browsers without scroll anchoring leave keeping the place to the page.
  it.each([
    ["with", ""],
    ["without", ".feed { overflow-anchor: none; }"],
  ])("builds older messages as the reader scrolls up, without moving what they read (%s the browser's scroll anchoring)", async (_with, style) => {
    const id = await longSession();
    const { page, close } = await open(`?session=${id}`);
    try {
      if (style !== "") await page.addStyleTag({ content: style });
      await page.waitForSelector(userSelector(`вопрос ${TURNS - 1}`));
      await expect.poll(() => distance(page)).toBeLessThanOrEqual(48);
      const step = 700;
      // Far enough up to build several chunks of older messages.
      for (let round = 0; round < 15; round++) {
        const before = await questionsOnScreen(page);
        expect(before.length).toBeGreaterThan(0);
        const watched = before[0];
        const at = (await placeOf(page, watched))!;
        await page.$eval(".feed", (el, by) => el.scrollBy(0, -by), step);
        // Boxes above turn into messages as they come near; the question
        // that was read moves down by the scroll and nothing else.
        await expect.poll(() => noGapOnScreen(page)).toBe(true);
        expect(Math.abs((await placeOf(page, watched))!.top - (at.top + step))).toBeLessThanOrEqual(1);
        // Read top to bottom, the questions on screen count up one by one.
        const numbers = (await questionsOnScreen(page)).map((q) => Number(q.replace("вопрос ", "")));
        numbers.forEach((n, i) => expect(n).toBe(numbers[0] + i));
      }
      expect(Number((await questionsOnScreen(page))[0].replace("вопрос ", ""))).toBeLessThan(TURNS - 40);
      expect(await page.getAttribute(".feed__bottom", "data-show")).toBe("true");
    } finally {
      await close();
    }
  });

  it("reaches the first message at once when scrolled straight to the top", async () => {
    const id = await longSession();
    const { page, close } = await open(`?session=${id}`);
    try {
      await page.waitForSelector(userSelector(`вопрос ${TURNS - 1}`));
      await page.$eval(".feed", (el) => el.scrollTo(0, 0));
      await expect.poll(async () => (await placeOf(page, "вопрос 0"))?.onScreen).toBe(true);
      await expect.poll(() => page.$eval(".feed", (el) => el.scrollTop)).toBe(0);
      // The way down still leads to the end.
      await page.click(".feed__bottom");
      await expect.poll(() => distance(page)).toBeLessThanOrEqual(48);
      expect((await placeOf(page, `вопрос ${TURNS - 1}`))?.onScreen).toBe(true);
    } finally {
      await close();
    }
  });

  it("opens at a search hit in an old message and marks it", async () => {
    const word = "гиппопотам-лунатик";
    // The hit is a question early in the session, far above its end.
    await longSession(user(7, `где спит ${word}`), 7);
    const { page, close } = await open("");
    try {
      await page.fill(".rail__query", word);
      await page.waitForSelector(".rail__list .rail__hit");
      await page.click(".rail__list .rail__item");
      await expect.poll(async () => (await placeOf(page, `где спит ${word}`))?.onScreen).toBe(true);
      expect(await page.$eval('.feed [data-hit="true"] .markdown', (el) => el.textContent?.trim())).toBe(`где спит ${word}`);
      // The feed stays there: it counts as away from its bottom.
      await expect.poll(() => page.getAttribute(".feed__bottom", "data-show")).toBe("true");
      expect((await placeOf(page, `где спит ${word}`))?.onScreen).toBe(true);
      // Its neighbours are built around it, in order.
      await expect.poll(() => noGapOnScreen(page)).toBe(true);
      const shown = await questionsOnScreen(page);
      expect(shown).toContain(`где спит ${word}`);

      // Picking the open session in the list leaves the reader there, unmarked.
      await page.fill(".rail__query", "");
      await page.click(`.rail__row .rail__item[aria-current="true"]`);
      await expect.poll(() => page.$$eval('.feed [data-hit="true"]', (l) => l.length)).toBe(0);
      expect((await placeOf(page, `где спит ${word}`))?.onScreen).toBe(true);
    } finally {
      await close();
    }
  });

  it("scrolls a long answer to the matching words far down in it, and marks them", async () => {
    const word = "Выхухоль-Полуночница";
    // One answer early in the session, of 40 paragraphs: the words are in the 34th.
    const paragraphs = Array.from({ length: 40 }, (_, i) =>
      i === 33 ? `Абзац ${i + 1}: здесь живёт ${word} и спит днём.` : `Абзац ${i + 1}: ${"текст ".repeat(30)}`,
    );
    const long = { kind: "assistant", ts: 1765700021, text: paragraphs.join("\n\n"), tool_calls: [], reasoning: null };
    const id = newId();
    const records: object[] = [];
    for (let t = 0; t < TURNS; t++) records.push(user(t), t === 10 ? long : answer(t));
    await writeTranscript(core, id, records);
    const { page, close } = await open("");
    try {
      await page.fill(".rail__query", word.toLowerCase());
      await page.waitForSelector(".rail__list .rail__hit");
      await page.click(".rail__list .rail__item");
      await page.waitForSelector('.feed [data-hit="true"]');
      // The marked words, and where they stand in the feed's box.
      const marked = () =>
        page.evaluate(() => {
          const mark = (CSS as unknown as { highlights: Map<string, Set<Range>> }).highlights.get("search-hit");
          const feed = document.querySelector(".feed")!.getBoundingClientRect();
          return [...(mark ?? [])].map((range) => {
            const r = range.getBoundingClientRect();
            return { text: range.toString(), onScreen: r.top >= feed.top && r.bottom <= feed.bottom };
          });
        });
      await expect.poll(marked).toEqual([{ text: word, onScreen: true }]);
      await lookAt(page, "search-hit");
      // The paragraph on screen is the one with the words, not the answer's top.
      const shown = await page.$eval('.feed [data-hit="true"]', (el) => {
        const feed = document.querySelector(".feed")!.getBoundingClientRect();
        return [...el.querySelectorAll("p")]
          .filter((p) => {
            const r = p.getBoundingClientRect();
            return r.bottom > feed.top && r.top < feed.bottom;
          })
          .map((p) => p.textContent?.split(":")[0]);
      });
      expect(shown).toContain("Абзац 34");
      expect(shown).not.toContain("Абзац 1");

      // Picking the open session again takes the marks away.
      await page.click(`.rail__row .rail__item[aria-current="true"]`);
      await expect.poll(marked).toEqual([]);
    } finally {
      await close();
    }
  });

  it("opens the steps a search hit is in", async () => {
    const word = "броненосец-полуночник";
    const id = newId();
    const records: object[] = [];
    for (let t = 0; t < TURNS; t++) {
      records.push(user(t));
      // A sub-agent's report lands among the steps before the answer.
      if (t === 5) records.push({ kind: "steer", ts: 1765700001 + t * 2, from: "child", via: "report", text: `нашёл ${word}` });
      records.push(answer(t));
    }
    await writeTranscript(core, id, records);
    const { page, close } = await open("");
    try {
      await page.fill(".rail__query", word);
      await page.waitForSelector(".rail__list .rail__hit");
      await page.click(".rail__list .rail__item");
      await page.waitForSelector('.feed .steps[data-hit="true"][data-open="true"]');
      expect(await page.$eval('.feed .steps[data-hit="true"] .steps__body', (el) => el.textContent)).toContain(word);
      expect(await page.getAttribute('.feed .steps[data-hit="true"] .steps__head', "aria-expanded")).toBe("true");
    } finally {
      await close();
    }
  });

  it("follows a live answer at its bottom", async () => {
    const id = await longSession();
    const context = await newContext(browser, injected(core), { viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    // The core subscribes the stream before it answers; a delta sent before that is lost.
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === `/v1/sessions/${id}/events`);
    try {
      await page.goto(`${core.url}/?session=${id}`);
      await answered;
      await page.waitForSelector(userSelector(`вопрос ${TURNS - 1}`));
      await expect.poll(() => distance(page)).toBeLessThanOrEqual(48);
      const ingest = async (events: object[]) => {
        const reply = await callCore(core, "POST", `/v1/sessions/${id}/ingest`, { events });
        expect(reply.status, JSON.stringify(reply.body)).toBeLessThan(300);
      };
      await ingest([{ type: "assistant.delta", run_id: "r-long", kind: "content", text: "строка\n\n".repeat(40) + "конец" }]);
      await expect.poll(() => page.textContent(".msg--pending")).toContain("конец");
      await expect.poll(() => distance(page)).toBeLessThanOrEqual(48);
      expect(await page.getAttribute(".feed__bottom", "data-show")).toBe("false");
    } finally {
      await context.close();
    }
  });

  it("shows an old message's picture in the lightbox", async () => {
    const id = newId();
    const out = join(core.dataDir, "sessions", `${id}.out`);
    await mkdir(out, { recursive: true });
    await writeFile(join(out, "first.png"), png(2, 2));
    const picture = { kind: "image", path: join(out, "first.png"), mime: "image/png", bytes: 80, width: 2, height: 2 };
    const records: object[] = [];
    for (let t = 0; t < TURNS; t++) records.push(user(t, `вопрос ${t}`, t === 0 ? [picture] : []), answer(t));
    await writeTranscript(core, id, records);
    const { page, close } = await open(`?session=${id}`);
    try {
      await page.waitForSelector(userSelector(`вопрос ${TURNS - 1}`));
      await page.$eval(".feed", (el) => el.scrollTo(0, 0));
      await expect.poll(async () => (await placeOf(page, "вопрос 0"))?.onScreen).toBe(true);
      const shot = `${userSelector("вопрос 0")} .shot`;
      await expect.poll(() => page.$eval(`${shot} img`, (e) => (e as HTMLImageElement).naturalWidth).catch(() => 0)).toBe(2);
      await page.click(shot);
      await page.waitForSelector(".lightbox[role=dialog] .lightbox__img");
      expect(await page.textContent(".lightbox__name")).toBe("first.png");
      await page.keyboard.press("Escape");
      expect(await page.$(".lightbox")).toBeNull();
    } finally {
      await close();
    }
  });
});
