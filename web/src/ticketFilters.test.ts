import { describe, expect, it } from "vitest";
import type { Ticket } from "./api";
import {
  type DashFilters, dateMatch, defaultFilters, distinctValues, filterTickets, filtersFromQuery, filtersToQuery,
  hitsMatch, isOpenStatus, nextSort, sortTickets, weightNumber,
} from "./ticketFilters";

const t = (name: string, fields: Partial<Ticket> = {}): Ticket => ({
  name, status: "open", kind: "", target: "", family: "", weight: "", hits: 0, symptom: "", mtime: 0, ...fields,
});
const names = (list: Ticket[]) => list.map((x) => x.name);
const filters = (over: Partial<DashFilters>): DashFilters => ({ ...defaultFilters, ...over });

describe("isOpenStatus", () => {
  it.each([
    ["Closed ", false], ["DONE", false], ["resolved", false], ["wontfix", false], [" closed", false],
    ["open", true], ["", true], ["in progress", true], ["closedish", true], [undefined, true],
  ])("%j → open %s", (status, open) => expect(isOpenStatus(status)).toBe(open));
});

describe("weightNumber", () => {
  it.each([
    ["~2,5 часа", 2.5], ["3", 3], ["3.0", 3], ["-1.5", -1.5], ["w 10 из 12", 10], ["высокий", 0], ["", 0],
    [undefined, 0], ["1,", 1], ["x-7", -7],
  ])("%j → %s", (text, n) => expect(weightNumber(text)).toBe(n));
});

describe("hitsMatch and dateMatch", () => {
  it.each([
    [0, "0", true], [1, "0", false], [1, "1", true], [2, "1", false], [2, "2+", true], [1, "2+", false],
    [3, "3+", true], [2, "3+", false], [9, "all", true], [9, "bogus", true],
  ])("hits %i with %s → %s", (hits, filter, pass) => expect(hitsMatch(hits, filter)).toBe(pass));

  const now = 1_800_000_000;
  it.each([
    [now - 7 * 86_400, "7", true], [now - 7 * 86_400 - 1, "7", false], [now - 29 * 86_400, "30", true],
    [0, "all", true], [0, "0", true], [0, "-3", true], [0, "soon", true],
  ])("mtime %i with %s → %s", (mtime, filter, pass) => expect(dateMatch(mtime, filter, now)).toBe(pass));
});

describe("filterTickets", () => {
  const now = 1_800_000_000;
  const list = [
    t("slow-grep", { symptom: "Grep по ЛОГУ идёт минуту", kind: "perf", weight: "3", hits: 2, mtime: now - 100 }),
    t("crash-on-start", { status: "Closed ", kind: "bug", weight: "3.0", hits: 0, mtime: now - 40 * 86_400 }),
    t("no-number", { kind: "bug", weight: "высокий", hits: 1, mtime: now - 2 * 86_400 }),
    t("zero", { kind: "perf", weight: "0", hits: 5, mtime: now - 8 * 86_400 }),
  ];
  it.each([
    [{}, ["slow-grep", "no-number", "zero", "crash-on-start"]],
    [{ query: "  лог " }, ["slow-grep"]],
    [{ query: "CRASH" }, ["crash-on-start"]],
    [{ status: "open" }, ["slow-grep", "no-number", "zero"]],
    [{ status: "closed" }, ["crash-on-start"]],
    [{ kind: "bug" }, ["no-number", "crash-on-start"]],
    [{ weight: "3" }, ["slow-grep", "crash-on-start"]],
    [{ weight: "высокий" }, ["no-number", "zero"]],
    [{ hits: "2+" }, ["slow-grep", "zero"]],
    [{ date: "7" }, ["slow-grep", "no-number"]],
    [{ kind: "perf", hits: "3+", date: "30" }, ["zero"]],
    [{ query: "nothing-like-it" }, []],
  ])("%o → %o", (over, expected) => expect(names(filterTickets(list, filters(over), now))).toEqual(expected));
});

describe("sortTickets", () => {
  const list = [
    t("б", { hits: 3, weight: "2", mtime: 5 }), t("а", { hits: 3, weight: "10", mtime: 5 }),
    t("в", { hits: 5, weight: "2,0", mtime: 9 }), t("г", { hits: 2, weight: "", mtime: 1 }),
    t("Ё", { hits: 2, weight: "1", mtime: 1 }),
  ];
  it.each([
    ["hits", "desc", ["в", "а", "б", "г", "Ё"]],
    ["hits", "asc", ["г", "Ё", "а", "б", "в"]],
    ["weight", "desc", ["а", "б", "в", "Ё", "г"]],
    ["weight", "asc", ["г", "Ё", "б", "в", "а"]],
    ["name", "asc", ["а", "б", "в", "г", "Ё"]],
    ["name", "desc", ["Ё", "г", "в", "б", "а"]],
    ["date", "desc", ["в", "а", "б", "г", "Ё"]],
    ["date", "asc", ["г", "Ё", "а", "б", "в"]],
    ["unknown", "desc", ["в", "а", "б", "г", "Ё"]],
  ])("by %s %s", (sort, dir, expected) => {
    const before = names(list);
    expect(names(sortTickets(list, sort, dir))).toEqual(expected);
    expect(names(list)).toEqual(before);
  });
});

describe("nextSort", () => {
  it.each([
    [{ sort: "date", dir: "desc" }, "date", { sort: "date", dir: "asc" }],
    [{ sort: "date", dir: "asc" }, "name", { sort: "name", dir: "asc" }],
    [{ sort: "name", dir: "asc" }, "name", { sort: "name", dir: "desc" }],
    [{ sort: "name", dir: "asc" }, "hits", { sort: "hits", dir: "desc" }],
    [{ sort: "hits", dir: "desc" }, "weight", { sort: "weight", dir: "desc" }],
  ] as const)("%o + %s → %o", (current, key, next) => expect(nextSort(current, key)).toEqual(next));
});

describe("filters in the query", () => {
  it.each([
    ["", defaultFilters],
    ["?q=grep&status=open&kind=perf&hits=2%2B&weight=2%2C5&date=7&sort=name&dir=asc",
      { query: "grep", status: "open", kind: "perf", hits: "2+", weight: "2,5", date: "7", sort: "name", dir: "asc" }],
    ["?status=Open&hits=4&date=365&sort=size&dir=up", defaultFilters],
    ["?kind=&weight=", defaultFilters],
  ])("read %s", (search, expected) => expect(filtersFromQuery(search)).toEqual(expected));

  it("writes only what differs from the defaults and keeps every other parameter", () => {
    const written = filtersToQuery(
      filters({ query: "  grep ", status: "all", kind: "bug", sort: "date", dir: "asc" }),
      "?session=abc&dash=1&dashTab=reviews&status=closed&hits=1",
    );
    expect(written.toString()).toBe("session=abc&dash=1&dashTab=reviews&q=grep&kind=bug&dir=asc");
  });

  it("removes every filter parameter for the defaults, and a blank search", () => {
    const search = "?dash=1&q=x&status=open&kind=k&hits=0&weight=1&date=30&sort=hits&dir=asc";
    expect(filtersToQuery(filters({ query: "   " }), search).toString()).toBe("dash=1");
  });

  it("round-trips every value of the fixed fields", () => {
    for (const [field, values] of [
      ["status", ["open", "closed"]], ["hits", ["0", "1", "2+", "3+"]], ["date", ["7", "30"]],
      ["sort", ["hits", "weight", "name"]], ["dir", ["asc"]],
    ] as const) {
      for (const value of values) {
        const f = filters({ [field]: value });
        expect(filtersFromQuery(filtersToQuery(f, ""))).toEqual(f);
      }
    }
  });
});

describe("distinctValues", () => {
  const list = [
    t("a", { kind: " perf", weight: "10" }), t("b", { kind: "bug", weight: "2" }), t("c", { kind: "", weight: "1" }),
    t("d", { kind: "perf ", weight: "2.0" }), t("e", { kind: "Этика", weight: "" }), t("f", { kind: "bug", weight: "много" }),
  ];
  it("lists kinds trimmed, once each, in Russian collation (Cyrillic first)", () =>
    expect(distinctValues(list, "kind")).toEqual(["Этика", "bug", "perf"]));
  it("lists weights by their number, then by text", () =>
    expect(distinctValues(list, "weight")).toEqual(["много", "1", "2", "2.0", "10"]));
});
