// Keeps the feed at its bottom while the reader is there, and offers the
// way back down once they scrolled well away from it.

import { useCallback, useEffect, useLayoutEffect, useRef } from "react";

export const AT_BOTTOM_PX = 48;
export const SHOW_BUTTON_PX = 192;

function distance(feed: HTMLElement): number {
  return feed.scrollHeight - feed.scrollTop - feed.clientHeight;
}

// `view` names what the feed shows (the open session): another one starts at its bottom.
export function useFeedScroll(follow: readonly unknown[], view?: unknown) {
  const feedRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const atBottom = useRef(true);

  const showButton = (show: boolean) => {
    if (buttonRef.current) buttonRef.current.dataset.show = String(show);
  };

  const measure = useCallback(() => {
    const feed = feedRef.current;
    if (!feed) return;
    const d = distance(feed);
    atBottom.current = d <= AT_BOTTOM_PX;
    showButton(!atBottom.current && d > SHOW_BUTTON_PX);
  }, []);

  useEffect(() => {
    const feed = feedRef.current;
    if (!feed) return;
    measure();
    feed.addEventListener("scroll", measure, { passive: true });
    return () => feed.removeEventListener("scroll", measure);
  }, [measure]);

  const toBottom = useCallback(() => {
    const feed = feedRef.current;
    if (feed) feed.scrollTop = feed.scrollHeight;
    atBottom.current = true;
    showButton(false);
  }, []);

  useLayoutEffect(() => {
    atBottom.current = true;
    showButton(false);
  }, [view]);

  useLayoutEffect(() => {
    if (atBottom.current) {
      const feed = feedRef.current;
      if (feed) feed.scrollTop = feed.scrollHeight;
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, follow);

  return { feedRef, buttonRef, toBottom };
}
