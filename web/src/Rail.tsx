// The session rail: brand, search, the list of top-level sessions (or the
// search hits), deletion with a confirmation, and the settings at its foot.

import { type ReactNode, memo, useEffect, useState } from "react";
import type { Session } from "./api";
import { type SearchHit, hitMeta, hitSnippet, hitTitle, sectionText, sessionMeta, sessionTitle, topLevel } from "./sessionLabels";

export interface SessionRailProps {
  mode: "desktop" | "web";
  sessions: Session[];
  active: string | null;
  query: string;
  setQuery: (text: string) => void;
  hits: SearchHit[];
  searching: boolean;
  removing: string | null;
  setRemoving: (id: string | null) => void;
  onPick: (id: string) => void;
  /** A search hit picked: its session opens at the hit. */
  onPickHit: (hit: SearchHit) => void;
  onNew: () => void;
  onDashboard: () => void;
  onRemove: (id: string) => void;
  onClose: () => void;
  open: boolean;
  /** The settings at the rail's foot. */
  foot: ReactNode;
}

function TrashIcon() {
  return (
    <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true" focusable="false">
      <path d="M1.5 3h9M4.5 3V1.5h3V3M2.5 3l.6 7.5h5.8L9.5 3M5 5v4M7 5v4" fill="none" stroke="currentColor" strokeWidth="1.2" />
    </svg>
  );
}

// Kept per row: a change of one session redraws only its row.
const SessionRow = memo(function SessionRow({
  s,
  current,
  removing,
  setRemoving,
  onPick,
  onRemove,
}: {
  s: Session;
  current: boolean;
  removing: boolean;
  setRemoving: (id: string | null) => void;
  onPick: (id: string) => void;
  onRemove: (id: string) => void;
}) {
  return (
    <li className="rail__row" data-removing={removing}>
      <button type="button" className="rail__item" aria-current={current} onClick={() => onPick(s.id)}>
        <span className="rail__title">{sessionTitle(s)}</span>
        <span className="rail__meta">{sessionMeta(s)}</span>
      </button>
      {removing ? (
        <span className="rail__confirm">
          <button type="button" className="ghost rail__yes" title="удалить" aria-label="удалить" onClick={() => onRemove(s.id)}>
            ✓
          </button>
          <button type="button" className="ghost rail__no" title="отмена" aria-label="отмена" onClick={() => setRemoving(null)}>
            ×
          </button>
        </span>
      ) : (
        <button
          type="button"
          className="ghost rail__trash"
          title="удалить сессию"
          aria-label="удалить сессию"
          onClick={() => setRemoving(s.id)}
        >
          <TrashIcon />
        </button>
      )}
    </li>
  );
});

const FIRST_ROWS = 150;
const MORE_ROWS = 300;

// A long list is drawn in slices, the first at once and the rest a slice per
// task, so the page paints its first rows without waiting for all of them.
function useGrowingCount(total: number): number {
  const [count, setCount] = useState(FIRST_ROWS);
  useEffect(() => {
    if (count >= total) return;
    const timer = setTimeout(() => setCount((n) => n + MORE_ROWS), 0);
    return () => clearTimeout(timer);
  }, [count, total]);
  return Math.min(count, total);
}

function SessionList(props: SessionRailProps & { shown: Session[] }) {
  const count = useGrowingCount(props.shown.length);
  return (
    <ul className="rail__list">
      {props.shown.slice(0, count).map((s) => (
        <SessionRow
          key={s.id}
          s={s}
          current={s.id === props.active}
          removing={s.id === props.removing}
          setRemoving={props.setRemoving}
          onPick={props.onPick}
          onRemove={props.onRemove}
        />
      ))}
    </ul>
  );
}

export const SessionRail = memo(function SessionRail(props: SessionRailProps) {
  const { sessions, active, query, setQuery, hits, searching } = props;
  const shown = topLevel(sessions);
  const searchingNow = query.trim() !== "";
  return (
    <nav className="rail" data-open={props.open} aria-label="sessions">
      <div className="rail__brand">
        <span className="rail__mark">brelk</span>
        <span className="rail__ver">{props.mode}</span>
        <button type="button" className="ghost rail__close" aria-label="закрыть" onClick={props.onClose}>
          ×
        </button>
      </div>
      <div className="rail__search">
        <input
          type="search"
          className="rail__query"
          placeholder="поиск по сообщениям"
          aria-label="поиск по сообщениям"
          value={query}
          spellCheck={false}
          onChange={(e) => setQuery(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.preventDefault();
              setQuery("");
            }
          }}
        />
        {searching && <span className="rail__searching">…</span>}
      </div>
      <div className="rail__section">
        <span className="rail__count">{sectionText(query, hits.length, shown.length)}</span>
        <button type="button" className="ghost rail__dash" title="тикеты и ревью" aria-label="тикеты и ревью" onClick={props.onDashboard}>
          ▤
        </button>
        <button type="button" className="ghost rail__plus" title="new session" aria-label="new session" onClick={props.onNew}>
          +
        </button>
      </div>
      {searchingNow ? (
        <ul className="rail__list">
          {hits.map((hit) => (
            <li key={hit.id}>
              <button type="button" className="rail__item" aria-current={hit.id === active} onClick={() => props.onPickHit(hit)}>
                <span className="rail__title">{hitTitle(hit)}</span>
                <span className="rail__meta">{hitMeta(hit)}</span>
                <span className="rail__hit">{hitSnippet(hit)}</span>
              </button>
            </li>
          ))}
          {hits.length === 0 && !searching && <li className="rail__empty">ничего не найдено</li>}
        </ul>
      ) : (
        <SessionList {...props} shown={shown} />
      )}
      <button type="button" className="rail__new" onClick={props.onNew}>
        + new session
      </button>
      <div className="rail__foot">{props.foot}</div>
    </nav>
  );
});
