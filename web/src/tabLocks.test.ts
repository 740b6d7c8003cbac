import { describe, expect, it } from "vitest";
import { type HolderRecord, LEASE_MS, mayTake } from "./tabLocks";

const NOW = 1_765_700_000_000;
const held = (holder: string, ago: number): HolderRecord => ({ holder, at: NOW - ago });

// Each case: the record of the lock, the holders known to have given it
// back, and whether the asker "мой" may take it.
const cases: Array<[string, HolderRecord | undefined, string[], boolean]> = [
  ["no record: the lock is free", undefined, [], true],
  ["the asker's own record: renewed", held("мой", 1_000), [], true],
  ["another holder, renewed a moment ago", held("чужой", 1_000), [], false],
  ["another holder that gave it back", held("чужой", 1_000), ["чужой"], true],
  ["a holder given back that is not the one in the record", held("чужой", 1_000), ["третий"], false],
  ["another holder, at the very end of its lease", held("чужой", LEASE_MS), [], false],
  ["another holder whose lease ran out", held("чужой", LEASE_MS + 1), [], true],
  ["a record from a clock far ahead of this page's", held("чужой", -(LEASE_MS + 1)), [], true],
];

describe("whether a tab may take the lock", () => {
  it.each(cases)("%s", (_name, record, givenBack, expected) => {
    expect(mayTake(record, "мой", (holder) => givenBack.includes(holder), NOW)).toBe(expected);
  });
});
