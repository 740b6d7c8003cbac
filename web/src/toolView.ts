// What a tool card says about a call: its label, its argument rows and the
// files a media tool produced.

import type { ToolView } from "./liveItems";
import { lastPathComponent } from "./parts";
import { apiUrl } from "./request";
import { currentConnection } from "./connection";

export const MEDIA_TOOLS = new Set(["view", "shot"]);

export const TOOL_MARKS: Record<string, string> = { ok: "✓", error: "×", running: "●", stopped: "■" };

function parseJson(source: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(source) };
  } catch {
    return { ok: false };
  }
}

function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === undefined) return "";
  if (typeof value === "object" && value !== null) return JSON.stringify(value);
  return String(value);
}

const firstLine = (s: string) => s.split("\n")[0].trim();

const ARG_KEYS = ["command", "cmd", "path", "url", "query"];

export function argSummary(args: string): string {
  const parsed = parseJson(args);
  let summary: string;
  if (!parsed.ok) {
    summary = firstLine(args);
  } else {
    const value = parsed.value;
    let chosen: unknown = value;
    if (typeof value === "object" && value !== null && !Array.isArray(value)) {
      const o = value as Record<string, unknown>;
      const key = ARG_KEYS.find((k) => o[k] !== undefined && o[k] !== null);
      if (key !== undefined) chosen = o[key];
      else if (Array.isArray(o.args) && o.args.length > 0) chosen = o.args[0];
      else if (o.text !== undefined && o.text !== null) chosen = o.text;
      else {
        const keys = Object.keys(o);
        chosen = keys.length > 0 ? o[keys[0]] : "";
      }
    }
    summary = Array.isArray(chosen) ? chosen.map(asText).join(" ") : firstLine(asText(chosen));
  }
  const chars = Array.from(summary);
  return chars.length > 80 ? `${chars.slice(0, 80).join("")}…` : summary;
}

export function argRows(args: string): Array<[string, string]> {
  if (args.trim() === "") return [];
  const parsed = parseJson(args);
  if (!parsed.ok) {
    return args
      .split("\n")
      .map((line) => line.trim())
      .filter((line) => line !== "")
      .map((line, i) => [String(i + 1), line]);
  }
  const value = parsed.value;
  if (Array.isArray(value)) return [["args", value.map(asText).join(" ")]];
  if (typeof value !== "object" || value === null) return [["", String(value)]];
  return Object.entries(value as Record<string, unknown>).map(([key, v]) => [
    key,
    Array.isArray(v) ? v.map(asText).join(" ") : asText(v),
  ]);
}

const PREVIEW_PATH_LINE = /\.[a-z0-9]+: /;

export function toolPaths(tool: ToolView): string[] {
  if (!MEDIA_TOOLS.has(tool.name)) return [];
  if (tool.parts && tool.parts.length > 0) return tool.parts.map((p) => String(p.path ?? ""));
  const line = tool.preview.split("\n").find((l) => PREVIEW_PATH_LINE.test(l));
  if (line !== undefined) return [line.slice(0, line.indexOf(":"))];
  if (tool.name !== "view") return [];
  const parsed = parseJson(tool.args);
  if (!parsed.ok) return [];
  let value = parsed.value;
  if (typeof value === "object" && value !== null && !Array.isArray(value)) {
    const o = value as Record<string, unknown>;
    value = o.args !== undefined ? o.args : o.paths;
    if (value === undefined) return [];
  }
  const list = Array.isArray(value) ? value : [value];
  return list.map((v) => (v === null || v === undefined ? "" : asText(v))).filter((v) => v !== "");
}

export function hasMedia(tool: ToolView): boolean {
  return (tool.parts ?? []).some((p) => p.kind === "image" || p.kind === "video" || p.kind === "audio");
}

export function toolLabel(tool: ToolView): string {
  const paths = toolPaths(tool);
  if (paths.length > 0) return paths.map(lastPathComponent).join(", ");
  return argSummary(tool.args);
}

export function fileUrl(sessionId: string, path: string): string {
  return apiUrl(`/v1/sessions/${sessionId}/file?path=${encodeURIComponent(path)}`, currentConnection().conn);
}
