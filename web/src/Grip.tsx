// A resizable column border: drag, arrow keys, double click to reset. The
// width follows every pointer move; storage is written only when a change
// ends, so a drag costs one write.

import { type HTMLAttributes, useCallback, useRef, useState } from "react";
import { pageStorage } from "./connection";
import { type ColumnWidth, draggedWidth, keyedWidth, storedWidth } from "./columnWidths";

function readWidth(column: ColumnWidth): number {
  try {
    return storedWidth(pageStorage()?.getItem(column.key), column);
  } catch {
    return column.initial;
  }
}

function writeWidth(column: ColumnWidth, width: number): void {
  try {
    pageStorage()?.setItem(column.key, String(width));
  } catch {
    // storage refused: the width holds for this page
  }
}

interface Drag {
  pointer: number;
  startX: number;
  startWidth: number;
  cursor: string;
  select: string;
}

export type GripProps = HTMLAttributes<HTMLDivElement> & { "data-dragging": boolean };

export function useResizableWidth(column: ColumnWidth) {
  const [size, setSize] = useState(() => readWidth(column));
  const [dragging, setDragging] = useState(false);
  // `change` is the only writer of the width, so the two stay in step.
  const sizeRef = useRef(size);
  const drag = useRef<Drag | null>(null);

  const change = useCallback((width: number, store: boolean) => {
    sizeRef.current = width;
    setSize(width);
    if (store) writeWidth(column, width);
  }, [column]);

  const end = useCallback(() => {
    const d = drag.current;
    if (d === null) return;
    drag.current = null;
    document.body.style.cursor = d.cursor;
    document.body.style.userSelect = d.select;
    setDragging(false);
    writeWidth(column, sizeRef.current);
  }, [column]);

  const reset = useCallback(() => change(column.initial, true), [change, column]);

  const gripProps: GripProps = {
    role: "separator",
    tabIndex: 0,
    "aria-orientation": "vertical",
    "aria-valuenow": size,
    "aria-valuemin": column.min,
    "aria-valuemax": column.max,
    "data-dragging": dragging,
    onPointerDown(e) {
      if (e.button !== 0) return;
      e.preventDefault();
      e.currentTarget.setPointerCapture?.(e.pointerId);
      const body = document.body.style;
      drag.current = { pointer: e.pointerId, startX: e.clientX, startWidth: sizeRef.current, cursor: body.cursor, select: body.userSelect };
      body.cursor = "col-resize";
      body.userSelect = "none";
      setDragging(true);
    },
    onPointerMove(e) {
      const d = drag.current;
      if (d === null || d.pointer !== e.pointerId) return;
      e.preventDefault();
      change(draggedWidth(d.startWidth, d.startX, e.clientX, column), false);
    },
    onPointerUp: end,
    onPointerCancel: end,
    onLostPointerCapture: end,
    onDoubleClick: reset,
    onKeyDown(e) {
      const width = keyedWidth(sizeRef.current, e.key, column);
      if (width === null) return;
      e.preventDefault();
      change(width, true);
    },
  };

  return { size, reset, gripProps };
}

export function Grip({ side, gripProps }: { side: "rail" | "dock"; gripProps: GripProps }) {
  return (
    <div
      className={`grip grip--${side}`}
      title="тяни · двойной клик — сброс"
      aria-label={side === "rail" ? "ширина списка сессий" : "ширина дока"}
      {...gripProps}
    />
  );
}
