// The words a search hit was found by, found again in the drawn feed: where
// in a block's text they stand, so the feed can scroll to them and mark
// them. The core matches the trimmed query, case aside, anywhere in a
// message's text; the same is looked for here across the block's text
// nodes, so words split by emphasis or a link are found too.

/** Where `query` stands in `text`, case aside: [start, end) pairs, in order, not overlapping. */
export function matchSpans(text: string, query: string): Array<[number, number]> {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [];
  const hay = text.toLowerCase();
  // Lower-casing that changes a text's length would put the spans off.
  if (hay.length !== text.length) return [];
  const spans: Array<[number, number]> = [];
  for (let at = hay.indexOf(needle); at >= 0; at = hay.indexOf(needle, at + needle.length)) {
    spans.push([at, at + needle.length]);
  }
  return spans;
}

/** The ranges of `query` in the text under `root`. */
export function hitRanges(root: Element, query: string): Range[] {
  const nodes: Text[] = [];
  const starts: number[] = [];
  let text = "";
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
    nodes.push(node as Text);
    starts.push(text.length);
    text += (node as Text).data;
  }
  // The node holding the character at `offset`, and the offset in it.
  const place = (offset: number, end: boolean): [Text, number] => {
    let i = 0;
    while (i + 1 < nodes.length && (end ? starts[i + 1] < offset : starts[i + 1] <= offset)) i++;
    return [nodes[i], offset - starts[i]];
  };
  return matchSpans(text, query).map(([from, to]) => {
    const range = document.createRange();
    range.setStart(...place(from, false));
    range.setEnd(...place(to, true));
    return range;
  });
}

const HIGHLIGHT = "search-hit";

/** Marks the ranges as the search hit (replacing the last marks); none clears them. */
export function markHit(ranges: Range[]): void {
  const registry = (globalThis as { CSS?: { highlights?: Map<string, unknown> } }).CSS?.highlights;
  const Mark = (globalThis as { Highlight?: new (...ranges: Range[]) => unknown }).Highlight;
  if (registry === undefined || Mark === undefined) return;
  if (ranges.length === 0) registry.delete(HIGHLIGHT);
  else registry.set(HIGHLIGHT, new Mark(...ranges));
}
