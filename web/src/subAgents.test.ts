import { describe, expect, it } from "vitest";
import type { Session } from "./api";
import { buildSubAgentTree, countRunning, flattenTree, subAgentStatus, treeRoot, workedTime } from "./subAgents";

const s = (id: string, fields: Partial<Session> = {}): Session => ({ id, ...fields });
const shape = (sessions: Session[], root: string | null) =>
  flattenTree(buildSubAgentTree(sessions, root)).map((n) => `${n.session.id}@${n.depth}`);

describe("treeRoot", () => {
  const list = [s("top"), s("child", { parent: "top" }), s("grand", { parent: "child" })];
  it.each([
    [null, null],
    ["top", "top"],
    ["child", "top"],
    ["grand", "child"],
    ["unlisted", "unlisted"],
  ])("open %s → root %s", (active, root) => expect(treeRoot(list, active)).toBe(root));
});

describe("buildSubAgentTree", () => {
  it("nests children under their parents in list order, each before its own children", () => {
    const list = [
      s("b", { parent: "root" }), s("a", { parent: "root" }), s("b1", { parent: "b" }),
      s("other", { parent: "elsewhere" }), s("b2", { parent: "b" }), s("b1x", { parent: "b1" }), s("root"),
    ];
    expect(shape(list, "root")).toEqual(["b@0", "b1@1", "b1x@2", "b2@1", "a@0"]);
  });

  it("is rooted one level up for a grandchild: no grandparent, no parent's siblings", () => {
    const list = [s("top"), s("p", { parent: "top" }), s("aunt", { parent: "top" }), s("g", { parent: "p" }), s("g2", { parent: "p" })];
    expect(shape(list, treeRoot(list, "g"))).toEqual(["g@0", "g2@0"]);
  });

  it("ends a cycle instead of repeating it, and never shows the root inside its own family", () => {
    const list = [s("x", { parent: "y" }), s("y", { parent: "x" }), s("z", { parent: "y" })];
    expect(shape(list, "x")).toEqual(["y@0", "z@1"]);
    expect(shape([s("self", { parent: "self" })], "self")).toEqual([]);
  });

  it("roots at a session missing from the list, and shows no tree without a root", () => {
    const list = [s("c1", { parent: "gone" }), s("c2", { parent: "gone" }), s("d", { parent: "missing" })];
    expect(shape(list, "gone")).toEqual(["c1@0", "c2@0"]);
    expect(shape(list, null)).toEqual([]);
  });

  it("counts the running members over the whole tree", () => {
    const list = [s("a", { parent: "r", state: "running" }), s("b", { parent: "a", state: "running" }), s("c", { parent: "r", state: "idle" })];
    expect(countRunning(buildSubAgentTree(list, "r"))).toBe(2);
  });
});

describe("subAgentStatus", () => {
  const clock = 1_000_100;
  it.each([
    [{ state: "running", turns: 1 }, "работает · 1 шаг", "run"],
    [{ state: "idle", done: "limit", turns: 2 }, "остановлен · лимит ходов · 2 шага", "err"],
    [{ state: "failed", turns: 5 }, "остановлен · failed · 5 шагов", "err"],
    [{ state: "error" }, "остановлен · error · 0 шагов", "err"],
    [{ state: "idle", done: "error", turns: 11 }, "остановлен · error · 11 шагов", "err"],
    [{ state: "interrupted", turns: 21 }, "прерван · 21 шаг", "err"],
    [{ state: "interrupted", done: "cancelled", turns: 3 }, "остановлен · cancelled · 3 шага", "err"],
    [{ state: "idle", done: "ok", turns: 3 }, "готов · 3 шага", "ok"],
    [{ state: "idle" }, "ждёт · 0 шагов", "idle"],
    [{ state: "running", done: "limit", turns: 4 }, "работает · 4 шага", "run"],
  ])("%o → %s (%s)", (fields, text, kind) => {
    const status = subAgentStatus(s("x", fields as Partial<Session>), clock);
    expect([status.text, status.kind]).toEqual([text, kind]);
  });

  it.each([
    [{}, null],
    [{ started_at: 0 }, null],
    [{ started_at: 1_000_000 }, 100_000],
    [{ started_at: 1_000_000, done_at: 1_000_030 }, 30_000],
    [{ started_at: 1_000_200 }, 0],
  ])("worked time of %o is %s ms", (fields, ms) => {
    expect(workedTime(s("x", fields), clock)).toBe(ms);
    expect(subAgentStatus(s("x", fields), clock).workedMs).toBe(ms);
  });
});
