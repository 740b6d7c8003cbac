// Which session the page shows and how one is reached: picked in the rail,
// from a search hit (scrolled to its words), from the dashboard or a
// sub-agent's row, or left for a new one. Whatever opens a session (or
// none) closes the drawer, empties the search and counts as a new choice
// (the context report is read afresh on each); the open session itself
// lives in the address.

import { useCallback, useState } from "react";
import { type SearchHit, hitSeq } from "./sessionLabels";
import { useDashParam, useSessionParam } from "./urlState";
import type { FeedJump } from "./useFeedWindow";

export function useNavigation() {
  const [railOpen, setRailOpen] = useState(false);
  const [choice, setChoice] = useState(0);
  const [query, setQuery] = useState("");
  const [jump, setJump] = useState<FeedJump | null>(null);
  const { active, select, push, back } = useSessionParam();
  const { dash, openDash, closeDash, leaveDash } = useDashParam();

  const afterChoice = useCallback(() => {
    setRailOpen(false);
    setQuery("");
    setJump(null);
    setChoice((n) => n + 1);
  }, []);

  const choose = useCallback(
    (id: string | null) => {
      select(id);
      afterChoice();
    },
    [select, afterChoice],
  );

  const pickHit = useCallback(
    (hit: SearchHit) => {
      const words = query;
      choose(hit.id);
      const seq = hitSeq(hit);
      if (seq !== null) setJump({ sid: hit.id, seq, words });
    },
    [choose, query],
  );

  const pushSession = useCallback(
    (id: string) => {
      push(id);
      afterChoice();
    },
    [push, afterChoice],
  );

  const openFromDash = useCallback(
    (id: string) => {
      leaveDash();
      push(id, { dash: null });
      afterChoice();
    },
    [leaveDash, push, afterChoice],
  );

  const openRail = useCallback(() => setRailOpen(true), []);
  const closeRail = useCallback(() => setRailOpen(false), []);
  // The dashboard is opened from the drawer and shown beside it; left open,
  // the drawer would cover it.
  const dashboardFromRail = useCallback(() => {
    openDash();
    setRailOpen(false);
  }, [openDash]);

  return {
    active,
    choice,
    back,
    choose,
    pickHit,
    pushSession,
    openFromDash,
    jump,
    query,
    setQuery,
    railOpen,
    openRail,
    closeRail,
    dash,
    dashboardFromRail,
    closeDash,
  };
}
