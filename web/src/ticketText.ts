// A ticket's text as the dashboard shows it: without the front matter its
// file opens with (the fields between two "---" lines, already shown as the
// card's chips).

const FENCE = /^---[ \t]*$/;

export function ticketBody(text: string): string {
  const lines = text.replace(/^\uFEFF/, "").split("\n");
  if (lines.length === 0 || !FENCE.test(lines[0].replace(/\r$/, ""))) return text;
  const end = lines.findIndex((line, i) => i > 0 && FENCE.test(line.replace(/\r$/, "")));
  // An opening line with no closing one is not front matter: the text stays.
  if (end < 0) return text;
  return lines
    .slice(end + 1)
    .join("\n")
    .replace(/^\s*\n/, "");
}
