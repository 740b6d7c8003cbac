// One tool call as a card: a head line with state, name and a short label,
// a body with the arguments, the output preview and the media it produced.

import { memo, useState } from "react";
import { formatClock, formatMs } from "./format";
import type { ToolView } from "./liveItems";
import { MediaBlock } from "./MediaBlock";
import { MEDIA_TOOLS, TOOL_MARKS, argRows, hasMedia, toolLabel, toolPaths } from "./toolView";

export function ToolBody({ tool, quiet, paths }: { tool: ToolView; quiet: boolean; paths: string[] }) {
  if (quiet) {
    if (paths.length === 0) return null;
    return (
      <ul className="tool__paths">
        {paths.map((p, i) => (
          <li key={i} title={p}>
            {p}
          </li>
        ))}
      </ul>
    );
  }
  const rows = argRows(tool.args);
  return (
    <>
      {rows.length > 0 && (
        <dl className="tool__args">
          {rows.map(([key, value], i) => (
            <div key={i}>
              {key !== "" && <dt>{key}</dt>}
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      )}
      {tool.preview !== "" && <pre className="code tool__out">{tool.preview}</pre>}
    </>
  );
}

export const ToolCard = memo(function ToolCard({
  tool,
  sessionId,
  openByDefault = false,
}: {
  tool: ToolView;
  sessionId: string;
  openByDefault?: boolean;
}) {
  const media = hasMedia(tool);
  const paths = toolPaths(tool);
  const quiet = MEDIA_TOOLS.has(tool.name) && (paths.length > 0 || media);
  const [open, setOpen] = useState(openByDefault || media || quiet);
  return (
    <div className="tool" data-state={tool.state}>
      <button type="button" className="tool__head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="tool__mark">{TOOL_MARKS[tool.state] ?? "●"}</span>
        <span className="tool__name">{tool.name}</span>
        <span className="tool__arg">{toolLabel(tool)}</span>
        <span className="tool__meta">
          {tool.exit !== undefined && tool.exit !== 0 && <span className="tool__exit">{`exit ${tool.exit}`}</span>}
          {tool.ms !== undefined && <span className="tool__ms">{formatMs(tool.ms)}</span>}
          {tool.ts !== undefined && <time>{formatClock(tool.ts)}</time>}
        </span>
      </button>
      {open && (
        <div className="tool__body">
          <ToolBody tool={tool} quiet={quiet} paths={paths} />
          <MediaBlock sessionId={sessionId} parts={tool.parts} />
        </div>
      )}
    </div>
  );
});
