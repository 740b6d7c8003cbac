// The widths of the two resizable columns: their stored values, bounds and
// which way a drag widens them.

export interface ColumnWidth {
  key: string;
  initial: number;
  min: number;
  max: number;
  /** 1 when dragging right widens, -1 when dragging left does. */
  direction: 1 | -1;
}

export const RAIL_WIDTH: ColumnWidth = { key: "brelk-rail-w", initial: 248, min: 176, max: 420, direction: 1 };
export const DOCK_WIDTH: ColumnWidth = { key: "brelk-dock-w", initial: 360, min: 240, max: 960, direction: -1 };

/** One arrow key's step, in pixels. */
export const KEY_STEP = 16;

export function clampWidth(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

/** A stored width counts only when it is a finite number within the bounds. */
export function storedWidth(text: string | null | undefined, column: ColumnWidth): number {
  if (text === null || text === undefined || text.trim() === "") return column.initial;
  const value = Number(text);
  return Number.isFinite(value) && value >= column.min && value <= column.max ? value : column.initial;
}

/** The width while dragging: the pointer's travel since the press, in the border's direction. */
export function draggedWidth(startWidth: number, startX: number, x: number, column: ColumnWidth): number {
  return clampWidth(startWidth + (x - startX) * column.direction, column.min, column.max);
}

/** The width after an arrow key, or null for any other key. */
export function keyedWidth(width: number, key: string, column: ColumnWidth): number | null {
  if (key === "ArrowRight") return clampWidth(width + KEY_STEP * column.direction, column.min, column.max);
  if (key === "ArrowLeft") return clampWidth(width - KEY_STEP * column.direction, column.min, column.max);
  return null;
}
