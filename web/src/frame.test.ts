import { describe, expect, it } from "vitest";
import type { Session } from "./api";
import { canSend, clampHeight, composerMaxHeight } from "./composerSizing";
import { DOCK_WIDTH, RAIL_WIDTH, draggedWidth, keyedWidth, storedWidth } from "./columnWidths";
import { backTitle, recordCount, sessionStatus, shortModel, windowTitle } from "./layout";
import { hitMeta, hitSeq, hitSnippet, hitTitle, sectionText, sessionMeta, sessionTitle, topLevel } from "./sessionLabels";
import { dashFromUrl, dockFromUrl, sameAddress, sessionFromUrl, tabFromUrl, withParams } from "./urlState";

describe("composer heights", () => {
  it.each([
    [1000, 320], [800, 320], [500, 200], [240, 96], [200, 96], [0, 320], [-5, 320], [NaN, 320], [Infinity, 320], [501, 200], [502, 201],
  ])("composerMaxHeight(%s) = %s", (h, max) => expect(composerMaxHeight(h)).toBe(max));

  it.each([
    [10, 200, 44, 44], [100, 200, 44, 100], [500, 200, 44, 200], [NaN, 200, 44, 44], [500, NaN, 44, 500],
    [500, 0, 44, 500], [500, -1, 44, 500], [-3, 200, NaN, 0], [-3, 200, -10, 0], [30, 100, 0, 30],
  ])("clampHeight(%s, max %s, min %s) = %s", (v, max, min, out) => expect(clampHeight(v, max, min)).toBe(out));

  it.each([
    ["", 0, false], ["   \n\t", 0, false], ["", 1, true], ["  ", 2, true], ["привет", 0, true], [" x ", 0, true],
  ])("canSend(%j, %i files) = %s", (text, files, ok) => expect(canSend(text, files)).toBe(ok));
});

describe("column widths", () => {
  it.each([
    [null, RAIL_WIDTH, 248], ["300", RAIL_WIDTH, 300], ["500", RAIL_WIDTH, 248], ["175", RAIL_WIDTH, 248],
    ["176", RAIL_WIDTH, 176], ["420", RAIL_WIDTH, 420], ["wide", RAIL_WIDTH, 248], ["", RAIL_WIDTH, 248],
    ["Infinity", RAIL_WIDTH, 248], ["NaN", RAIL_WIDTH, 248], ["960", DOCK_WIDTH, 960], ["961", DOCK_WIDTH, 360],
    ["239", DOCK_WIDTH, 360], ["250.5", DOCK_WIDTH, 250.5],
  ])("stored %j for %o gives %s", (text, column, width) => expect(storedWidth(text, column)).toBe(width));

  it("widens the rail dragging right and the dock dragging left, within bounds", () => {
    expect(draggedWidth(248, 100, 150, RAIL_WIDTH)).toBe(298);
    expect(draggedWidth(248, 100, 0, RAIL_WIDTH)).toBe(176);
    expect(draggedWidth(248, 100, 900, RAIL_WIDTH)).toBe(420);
    expect(draggedWidth(360, 1000, 900, DOCK_WIDTH)).toBe(460);
    expect(draggedWidth(900, 1000, 800, DOCK_WIDTH)).toBe(960);
    expect(draggedWidth(360, 1000, 1200, DOCK_WIDTH)).toBe(240);
  });

  it.each([
    [RAIL_WIDTH, 248, "ArrowRight", 264], [RAIL_WIDTH, 248, "ArrowLeft", 232], [RAIL_WIDTH, 410, "ArrowRight", 420],
    [RAIL_WIDTH, 180, "ArrowLeft", 176], [DOCK_WIDTH, 360, "ArrowLeft", 376], [DOCK_WIDTH, 360, "ArrowRight", 344],
    [DOCK_WIDTH, 950, "ArrowLeft", 960], [RAIL_WIDTH, 248, "ArrowUp", null], [RAIL_WIDTH, 248, "Enter", null],
  ])("%o at %i with %s gives %s", (column, width, key, out) => expect(keyedWidth(width, key, column)).toBe(out));
});

describe("frame texts", () => {
  const s = (fields: Partial<Session>): Session => ({ id: "s1", ...fields });

  it.each([
    [s({ title: "Задача" }), "desktop", "Задача · desktop"],
    [s({ title: "Задача" }), "web", "Задача — brelk"],
    [s({ title: "  " }), "web", "brelk"],
    [s({}), "desktop", "brelk"],
    [null, "web", "brelk"],
  ] as const)("windowTitle(%o, %s) = %s", (session, mode, title) => expect(windowTitle(session, mode)).toBe(title));

  it.each([
    ["", ""], ["gpt-5", "gpt-5"], ["vendor/test-model", "test-model"], ["a/b/c", "c"],
    ["deepseek/deepseek-v4.1-chat", "dsv4-chat"], ["x/deepseek-v4.1-deepseek-v4.1-r", "dsv4-deepseek-v4.1-r"],
    ["x/my-deepseek-v4.1-r", "my-dsv4-r"], ["trailing/", ""],
  ])("shortModel(%j) = %j", (name, short) => expect(shortModel(name)).toBe(short));

  it.each([
    [null, 0, "m", "нет сессии · 0 записей"],
    [s({ surface: "web", state: "idle" }), 3, "m", "web · idle · 3 записей"],
    [s({ surface: "cli", state: "running", parent: "p" }), 1, "m", "подагент · running · 1 записей"],
    [s({ surface: "cli", state: "idle", parent: "" }), 1, "m", "cli · idle · 1 записей"],
    [s({ surface: "web", state: "idle", model: "m" }), 2, "m", "web · idle · 2 записей"],
    [s({ surface: "web", state: "idle", model: "other" }), 2, "m", "web · idle · 2 записей · other"],
    [s({}), 0, "m", " · idle · 0 записей"],
  ])("sessionStatus(%o, %i, %s) = %s", (session, n, model, text) => expect(sessionStatus(session, n, model)).toBe(text));

  it("counts every history message but the tool results", () => {
    expect(recordCount([{ role: "user" }, { role: "assistant" }, { role: "tool" }, { role: "recall" }, { role: "tool" }])).toBe(3);
    expect(recordCount([])).toBe(0);
  });

  it.each([["Родитель", "к «Родитель»"], ["", "назад"], [null, "назад"], [undefined, "назад"]])(
    "backTitle(%j) = %s",
    (title, text) => expect(backTitle(title)).toBe(text),
  );
});

describe("rail texts", () => {
  const now = Date.UTC(2026, 5, 15, 12, 0) ;
  const recent = now / 1000 - 120;

  it.each([
    [{ id: "a", updated_at: recent, surface: "web", state: "idle" }, "2 мин · web"],
    [{ id: "a", updated_at: recent, surface: "cli", state: "running" }, "2 мин · cli · running"],
    [{ id: "a", updated_at: recent, surface: "web" }, "2 мин · web"],
    [{ id: "a", updated_at: recent, surface: "web", state: "interrupted" }, "2 мин · web · interrupted"],
  ] as Array<[Session, string]>)("sessionMeta(%o) = %s", (session, text) => expect(sessionMeta(session, now)).toBe(text));

  it("names an untitled session and keeps sub-agents out of the list", () => {
    expect(sessionTitle({ id: "a" })).toBe("новая сессия");
    expect(sessionTitle({ id: "a", title: " " })).toBe("новая сессия");
    expect(sessionTitle({ id: "a", title: "Дело" })).toBe("Дело");
    const list: Session[] = [{ id: "a" }, { id: "b", parent: "a" }, { id: "c", parent: "" }, { id: "d" }];
    expect(topLevel(list).map((x) => x.id)).toEqual(["a", "c", "d"]);
  });

  it.each([
    [{ id: "h", title: "Заголовок", matches: [{ snippet: "…кусок…" }] }, "Заголовок", "…кусок…"],
    [{ id: "h", title: "", matches: [{ snippet: "…кусок…" }, { snippet: "второй" }] }, "…кусок…", "…кусок…"],
    [{ id: "h", matches: [] }, "—", ""],
    [{ id: "h" }, "—", ""],
  ])("hit %o shows %j over %j", (hit, title, snippet) => {
    expect(hitTitle(hit)).toBe(title);
    expect(hitSnippet(hit)).toBe(snippet);
  });

  it.each<[string, object, number | null]>([
    ["the first match's line", { id: "h", matches: [{ seq: 41 }, { seq: 90 }] }, 41],
    ["none when only the title matched", { id: "h", matches: [] }, null],
    ["none without matches", { id: "h" }, null],
    ["none for a line that is not a number", { id: "h", matches: [{ seq: "41" }] }, null],
  ])("a hit opens at %s", (_what, hit, seq) => {
    expect(hitSeq(hit as Parameters<typeof hitSeq>[0])).toBe(seq);
  });

  it("gives a hit its age, surface and number of matches", () => {
    expect(hitMeta({ id: "h", updated_at: recent, surface: "web", matches: [{}, {}] }, now)).toBe("2 мин · web · 2 совпад.");
    expect(hitMeta({ id: "h", updated_at: recent, surface: "cli" }, now)).toBe("2 мин · cli · 0 совпад.");
  });

  it.each([["", 3, 5, "sessions 5"], ["   ", 3, 5, "sessions 5"], ["кот", 3, 5, "найдено 3"], [" x ", 0, 5, "найдено 0"]])(
    "sectionText(%j, %i hits, %i sessions) = %s",
    (query, hits, sessions, text) => expect(sectionText(query, hits, sessions)).toBe(text),
  );
});

describe("address", () => {
  it.each([
    ["http://h/?a=1", { session: "s1" }, "/?a=1&session=s1"],
    ["http://h/?session=s0&dash=1", { session: "s1" }, "/?session=s1&dash=1"],
    ["http://h/?session=s0&dash=1", { dash: null }, "/?session=s0"],
    ["http://h/?session=s0", { session: null }, "/"],
    ["http://h/app/?q=a%20b#x", { dash: "1" }, "/app/?q=a+b&dash=1#x"],
    ["http://h/", { dash: null }, "/"],
  ])("withParams(%s, %o) = %s", (href, changes, out) => expect(withParams(href, changes)).toBe(out));

  it.each([
    ["http://h/?session=s1", "http://h/?session=s1", true],
    ["http://h/?q=a%20b", "http://h/?q=a+b", true],
    ["http://h/?q=%D0%BA", "http://h/?q=к", true],
    ["http://h/?session=s1", "http://h/?session=s2", false],
    ["http://h/?a=1&b=2", "http://h/?b=2&a=1", false],
    ["http://h/?session=s1", "http://h/?session=s1#x", false],
    ["http://h/", "http://h/?", true],
  ])("sameAddress(%s, %s) = %s", (a, b, same) => expect(sameAddress(a, b)).toBe(same));

  it.each([
    ["", null, false, false, "tools"],
    ["?session=abc&dash=1", "abc", true, false, "tools"],
    ["?session=&dash", null, true, false, "tools"],
    ["?dock&tab=windows", null, false, true, "windows"],
    ["?dock=0&tab=tools", null, false, true, "tools"],
    ["?tab=WINDOWS", null, false, false, "tools"],
  ])("%j reads session %s, dash %s, dock %s, tab %s", (search, session, dash, dock, tab) => {
    expect(sessionFromUrl(search)).toBe(session);
    expect(dashFromUrl(search)).toBe(dash);
    expect(dockFromUrl(search)).toBe(dock);
    expect(tabFromUrl(search)).toBe(tab);
  });
});
