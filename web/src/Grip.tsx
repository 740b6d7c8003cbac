// A resizable column border: drag, arrow keys, double click to reset. The
// width follows every pointer move; storage is written only when a change
// ends, so a drag costs one write.

import { type HTMLAttributes, useCallback, useRef, useState } from "react";
import { pageStorage } from "./connection";
import { type WidthSpec, draggedWidth, keyedWidth, storedWidth } from "./grip";

function readWidth(spec: WidthSpec): number {
  try {
    return storedWidth(pageStorage()?.getItem(spec.key), spec);
  } catch {
    return spec.initial;
  }
}

function writeWidth(spec: WidthSpec, width: number): void {
  try {
    pageStorage()?.setItem(spec.key, String(width));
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

export function useResizableWidth(spec: WidthSpec) {
  const [size, setSize] = useState(() => readWidth(spec));
  const [dragging, setDragging] = useState(false);
  const sizeRef = useRef(size);
  sizeRef.current = size;
  const drag = useRef<Drag | null>(null);

  const change = useCallback((width: number, store: boolean) => {
    sizeRef.current = width;
    setSize(width);
    if (store) writeWidth(spec, width);
  }, [spec]);

  const end = useCallback(() => {
    const d = drag.current;
    if (d === null) return;
    drag.current = null;
    document.body.style.cursor = d.cursor;
    document.body.style.userSelect = d.select;
    setDragging(false);
    writeWidth(spec, sizeRef.current);
  }, [spec]);

  const reset = useCallback(() => change(spec.initial, true), [change, spec]);

  const gripProps: GripProps = {
    role: "separator",
    tabIndex: 0,
    "aria-orientation": "vertical",
    "aria-valuenow": size,
    "aria-valuemin": spec.min,
    "aria-valuemax": spec.max,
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
      change(draggedWidth(d.startWidth, d.startX, e.clientX, spec), false);
    },
    onPointerUp: end,
    onPointerCancel: end,
    onLostPointerCapture: end,
    onDoubleClick: reset,
    onKeyDown(e) {
      const width = keyedWidth(sizeRef.current, e.key, spec);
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
