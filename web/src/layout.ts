// Texts of the page's frame: window title, top bar and status bar.

import type { Session } from "./api";
import type { TranscriptMessage } from "./blocks";

/** A sub-agent's session is one with a parent. */
export function isSubAgent(session: Session | null | undefined): session is Session & { parent: string } {
  return typeof session?.parent === "string" && session.parent !== "";
}

/** "<title> · desktop" in the desktop window, "<title> — brelk" in a browser, else "brelk". */
export function windowTitle(session: Session | null | undefined, mode: "desktop" | "web"): string {
  const title = typeof session?.title === "string" ? session.title.trim() : "";
  if (title === "") return "brelk";
  return mode === "desktop" ? `${title} · desktop` : `${title} — brelk`;
}

/** The part after the last "/", with the long DeepSeek prefix shortened once. */
export function shortModel(name: string): string {
  const tail = name.slice(name.lastIndexOf("/") + 1);
  return tail.replace("deepseek-v4.1-", "dsv4-");
}

export function recordCount(msgs: readonly TranscriptMessage[]): number {
  let n = 0;
  for (const m of msgs) if (m.role !== "tool") n++;
  return n;
}

/** What the status bar says of the open session. */
export function sessionStatus(session: Session | null | undefined, records: number, model: string): string {
  const head = session ? `${isSubAgent(session) ? "подагент" : (session.surface ?? "")} · ${session.state ?? "idle"}` : "нет сессии";
  const own = typeof session?.model === "string" && session.model !== "" && session.model !== model ? ` · ${session.model}` : "";
  return `${head} · ${records} записей${own}`;
}

/** The tooltip of the back button: the parent's title when it is known. */
export function backTitle(parentTitle: string | null | undefined): string {
  return typeof parentTitle === "string" && parentTitle.trim() !== "" ? `к «${parentTitle}»` : "назад";
}
