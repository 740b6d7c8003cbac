// Search over past sessions, 300 ms after the last change of the text. A
// reply is kept with the text it answers and shown only while that text is
// still the current one, so a slow reply never shows under a newer text.

import { useEffect, useState } from "react";
import { api } from "./api";
import { SEARCH_DELAY_MS, SEARCH_LIMIT, type SearchHit } from "./sessionLabels";
import { useLatest } from "./useLatest";
import { errorMessage } from "./useSessions";

interface Answer {
  text: string;
  hits: SearchHit[];
}

const NO_HITS: SearchHit[] = [];

export function useSearch(query: string, onError: (text: string) => void) {
  const text = query.trim();
  const [answer, setAnswer] = useState<Answer | null>(null);
  const current = useLatest(text);
  const report = useLatest(onError);

  useEffect(() => {
    if (text === "") return;
    const timer = setTimeout(() => {
      api.search(text, SEARCH_LIMIT).then(
        (reply) => {
          if (current.current === text) setAnswer({ text, hits: Array.isArray(reply.hits) ? (reply.hits as unknown as SearchHit[]) : [] });
        },
        (e) => {
          report.current(errorMessage(e));
          if (current.current === text) setAnswer({ text, hits: [] });
        },
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [text, current, report]);

  const answered = text !== "" && answer !== null && answer.text === text;
  return { hits: answered ? answer.hits : NO_HITS, searching: text !== "" && !answered };
}
