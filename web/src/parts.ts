// An attachment part as the core sends it with messages and tool results.
export interface Part {
  kind: string;
  path: string;
  mime?: string;
  bytes?: number;
  width?: number;
  height?: number;
}

export function lastPathComponent(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}
