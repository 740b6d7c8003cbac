// The composer's arithmetic: how tall its field may grow and when it can send.

export interface PendingAttachment {
  file: File;
  /** Only for removing the file from the list again. */
  id: string;
}

export const FIELD_MIN_HEIGHT = 44;

/** 40 % of the window, within 96..320 px; 320 when the height is unknown. */
export function composerMaxHeight(windowHeight: number): number {
  if (!Number.isFinite(windowHeight) || windowHeight <= 0) return 320;
  return Math.min(320, Math.max(96, Math.round(windowHeight * 0.4)));
}

export function clampHeight(value: number, max: number, min: number): number {
  const v = Number.isFinite(value) ? value : 0;
  const hi = Number.isFinite(max) && max > 0 ? max : Infinity;
  const lo = min > 0 ? min : 0;
  return Math.min(hi, Math.max(lo, v));
}

export function canSend(text: string, pending: number): boolean {
  return text.trim() !== "" || pending > 0;
}
