import { describe, expect, it } from "vitest";
import type { HistoryReply, StreamEvent } from "./api";
import type { TranscriptMessage } from "./blocks";
import { type LiveAction, type LiveState, emptyLive, liveReducer } from "./liveSession";

const S = "s1";
const user = (content: string): TranscriptMessage => ({ role: "user", content });
const said = (content: string): TranscriptMessage => ({ role: "assistant", content });
const reply = (messages: TranscriptMessage[], extra: Partial<HistoryReply> = {}): HistoryReply => ({
  messages,
  cursor: 0,
  ...extra,
});

const open = (messages: TranscriptMessage[] = [], extra: Partial<HistoryReply> = {}): LiveAction[] => [
  { type: "switched", sid: S },
  { type: "opened", sid: S, reply: reply(messages, extra), load: 1 },
];
const ev = (event: StreamEvent, sid = S): LiveAction => ({ type: "event", sid, event, at: 1000 });
const reloaded = (messages: TranscriptMessage[], load: number, runs?: number): LiveAction => ({
  type: "reloaded",
  sid: S,
  messages,
  load,
  runs,
});
const delta = (text: string) => ev({ type: "assistant.delta", kind: "content", text });

// What a reader sees of the state, in a form a table can hold.
function seen(s: LiveState) {
  return {
    msgs: s.msgs.map((m) => `${m.role}:${m.content}`),
    live: s.live.map((i) =>
      i.kind === "tool" || i.kind === "ended" ? `${i.kind}:${i.tool.state}` : i.kind === "usage" ? "usage" : `${i.kind}:${i.text}`,
    ),
    running: s.run === null ? null : (s.run.runId ?? ""),
    waiting: s.waiting.map((w) => w.text),
    approval: s.approval?.id ?? null,
  };
}

const run = (actions: LiveAction[]) => actions.reduce(liveReducer, emptyLive());

describe("liveReducer", () => {
  it.each<[string, LiveAction[], Partial<ReturnType<typeof seen>>]>([
    ["opening shows the history and what a run in flight streamed", open([user("вопрос")], {
      running: { run_id: "r1", seq: 3, text: "Отве", reasoning: "", tools: [] },
    }), { msgs: ["user:вопрос"], live: ["text:Отве"], running: null }],
    ["a run's start empties the live items and sets it going", [
      ...open(), delta("старое"), ev({ type: "run.started", run_id: "r1" }), delta("Отв"), delta("ет"),
    ], { live: ["text:Ответ"], running: "r1" }],
    ["a failed run's end ends the run and keeps the messages as they were", [
      ...open([user("раз")]), ev({ type: "run.started", run_id: "r1" }),
      ev({ type: "run.finished", run_id: "r1", status: "error", error: "HTTP 500 Internal Server Error: boom" }),
    ], { msgs: ["user:раз"], running: null }],
    ["the reload after a run empties its live items", [
      ...open([user("раз")]), ev({ type: "run.started", run_id: "r1" }), delta("Ответ"),
      ev({ type: "run.finished", run_id: "r1", status: "ok" }), reloaded([user("раз"), said("Ответ")], 2, 1),
    ], { msgs: ["user:раз", "assistant:Ответ"], live: [] }],
    ["the reload after a run keeps what the next run has streamed", [
      ...open(), ev({ type: "run.started", run_id: "r1" }), ev({ type: "run.finished", run_id: "r1", status: "ok" }),
      ev({ type: "run.started", run_id: "r2" }), delta("второй"), reloaded([said("первый")], 2, 1),
    ], { msgs: ["assistant:первый"], live: ["text:второй"], running: "r2" }],
    ["an earlier load coming back late shows nothing of itself", [
      ...open(), reloaded([user("новое")], 3), reloaded([user("старое")], 2),
    ], { msgs: ["user:новое"] }],
    ["a reply for a session no longer open changes nothing", [
      ...open([user("раз")]), { type: "switched", sid: "s2" }, ev(delta("чужое") as never, S),
      { type: "opened", sid: S, reply: reply([user("чужое")]), load: 5 },
    ], { msgs: [], live: [] }],
    ["the session's record sets a run started before the cursor going", [
      ...open(), { type: "record", sid: S, state: "running", runId: "r0" },
    ], { running: "r0" }],
    ["the record is older than what the stream told", [
      ...open(), ev({ type: "run.finished", run_id: "r0", status: "ok" }), { type: "record", sid: S, state: "running", runId: "r0" },
    ], { running: null }],
    ["a resync with a run in flight replaces the live items with its answer", [
      ...open(), ev({ type: "run.started", run_id: "r1" }), delta("До "),
      { type: "resynced", sid: S, load: 2, reply: reply([user("раз")], { running: { run_id: "r1", seq: 9, text: "До обрыва", reasoning: "", tools: [] } }) },
    ], { msgs: ["user:раз"], live: ["text:До обрыва"], running: "r1" }],
    ["a resync read after a call started keeps the call in the live group, drawn as it runs", [
      ...open([user("раз")]), ev({ type: "run.started", run_id: "r1" }),
      ev({ type: "tool.started", seq: 5, call_id: "c1", name: "run", args: '{"command":"sleep 20"}' }),
      { type: "resynced", sid: S, load: 2, reply: reply(
        [user("раз"), { role: "assistant", content: null, tool_calls: [{ id: "c1", function: { name: "run", arguments: "{}" } }] }],
        { cursor: 6, running: { run_id: "r1", seq: 6, text: "", reasoning: "", tools: [{ call_id: "c1", name: "run", args: "{}" }] } },
      ) },
    ], { live: ["tool:running"], running: "r1" }],
    ["a resync answered after a later load's messages still gives its call to the live group", [
      ...open([user("раз")]), ev({ type: "run.started", run_id: "r1" }),
      reloaded([user("раз"), { role: "assistant", content: null, tool_calls: [{ id: "c1", function: { name: "run", arguments: "{}" } }] }], 3),
      { type: "resynced", sid: S, load: 2, reply: reply([user("раз")], {
        cursor: 6, running: { run_id: "r1", seq: 6, text: "", reasoning: "", tools: [{ call_id: "c1", name: "run", args: "{}" }] },
      }) },
    ], { msgs: ["user:раз", "assistant:null"], live: ["tool:running"], running: "r1" }],
    ["a resync after a gap without a run ends the one shown, even behind a later load", [
      ...open([user("раз")]), ev({ type: "run.started", run_id: "r1" }), delta("Отв"),
      reloaded([user("раз"), said("Ответ")], 3),
      { type: "resynced", sid: S, load: 2, whole: true, reply: reply([user("раз")], { cursor: 8 }) },
    ], { msgs: ["user:раз", "assistant:Ответ"], live: [], running: null }],
    ["a waiting message goes once the history holds it", [
      ...open([user("раз")]), { type: "waiting", sid: S, key: "k", text: "вдогонку" },
      reloaded([user("раз"), user("вдогонку")], 2),
    ], { waiting: [] }],
    ["a cancelled message stops waiting", [
      ...open(), { type: "waiting", sid: S, key: "k", text: "вдогонку" }, ev({ type: "message.cancelled", text: "вдогонку" }),
    ], { waiting: [] }],
    ["an approval shows until it is resolved", [
      ...open(), ev({ type: "approval.requested", approval_id: "a1", command: "sudo ls", cwd: "/" }),
    ], { approval: "a1" }],
    ["another approval's resolution leaves it", [
      ...open(), ev({ type: "approval.requested", approval_id: "a1" }), ev({ type: "approval.resolved", approval_id: "a2" }),
    ], { approval: "a1" }],
    ["deciding it here clears it", [
      ...open(), ev({ type: "approval.requested", approval_id: "a1" }), { type: "decided", sid: S, id: "a1" },
    ], { approval: null }],
    ["a tool's completion marks its card", [
      ...open(), ev({ type: "tool.started", call_id: "c1", name: "run" }), ev({ type: "tool.completed", call_id: "c1", exit: 2 }),
    ], { live: ["tool:error"] }],
    ["the end of a tool started before the page opened is kept for its card", [
      ...open([user("раз"), { role: "assistant", content: null, tool_calls: [{ id: "c1", function: { name: "run", arguments: "{}" } }] }], {
        running: { run_id: "r1", seq: 4, text: "", reasoning: "", tools: [{ call_id: "c1", name: "run", args: "{}" }] },
      }),
      ev({ type: "tool.completed", call_id: "c1", exit: -1, preview: "cancelled" }),
    ], { live: ["tool:stopped"] }],
  ])("%s", (_, actions, expected) => {
    expect(seen(run(actions))).toMatchObject(expected);
  });

  it("counts usage reports as steps and reopening starts the run count afresh", () => {
    const s = run([...open(), ev({ type: "run.started" }), ev({ type: "usage", in_tok: 1 }), ev({ type: "usage" })]);
    expect(s.steps).toBe(2);
    expect(s.runs).toBe(1);
    expect(liveReducer(s, { type: "opened", sid: S, reply: reply([]), load: 7 }).runs).toBe(0);
  });

  it("leaves the state as it is for the session already open", () => {
    const s = run(open([user("раз")]));
    expect(liveReducer(s, { type: "switched", sid: S })).toBe(s);
  });
});
