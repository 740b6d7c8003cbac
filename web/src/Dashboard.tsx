// Tickets and reviews over the feed. The tab and every filter live in the
// page's query (entries replaced, never added), so a filtered view survives
// a reload; the lists and the ticket texts live only while it is shown.

import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { type ReviewEntry, type Ticket, api } from "./api";
import {
  type DashFilters, FILTER_PARAMS, type SortKey, defaultFilters, distinctValues, filterTickets, filtersFromQuery,
  filtersToQuery, isOpenStatus, nextSort, reviewBadge, weightNumber,
} from "./ticketFilters";
import { formatAgo, formatClock } from "./format";
import { Markdown } from "./Markdown";
import { ticketBody } from "./ticketText";
import { onHistoryStep, readParam, setParams } from "./urlState";
import { useLatest } from "./useLatest";
import { errorMessage } from "./useSessions";
import "./styles/dashboard.css";

type DashTab = "tickets" | "reviews";

const dashTabFromUrl = (): DashTab => (readParam("dashTab") === "reviews" ? "reviews" : "tickets");
const filtersFromUrl = () => filtersFromQuery(globalThis.location?.search ?? "");

function writeFilters(filters: DashFilters): void {
  const query = filtersToQuery(filters, globalThis.location?.search ?? "");
  const changes: Record<string, string | null> = {};
  for (const param of Object.values(FILTER_PARAMS)) changes[param] = query.get(param);
  setParams(changes);
}

const SORTS: Array<[SortKey, string]> = [
  ["date", "дата"],
  ["hits", "hits"],
  ["weight", "вес"],
  ["name", "имя"],
];

export interface TicketCardProps {
  ticket: Ticket;
  expanded: boolean;
  body: string | undefined;
  loading: boolean;
  error: string | null;
  onToggle: (name: string) => void;
}

export const TicketCard = memo(function TicketCard({ ticket, expanded, body, loading, error, onToggle }: TicketCardProps) {
  const open = isOpenStatus(ticket.status);
  const weight = weightNumber(ticket.weight);
  return (
    <li className="dash__card" data-open={open} data-expanded={expanded} data-name={ticket.name}>
      <button type="button" className="dash__card-head" aria-expanded={expanded} onClick={() => onToggle(ticket.name)}>
        <strong className="dash__name">{ticket.name}</strong>
        <span className="dash__badges">
          <span className="dash__badge" data-tone={open ? "open" : "closed"}>
            {ticket.status || "—"}
          </span>
          {ticket.kind !== "" && <span className="dash__badge">{ticket.kind}</span>}
          <span className="dash__badge" title="сколько раз повторялось">{`hits ${ticket.hits}`}</span>
          <span className="dash__badge" title="вес: насколько мешает">
            {`w ${weight !== 0 ? weight : ticket.weight || "—"}`}
          </span>
          {ticket.target !== "" && <span className="dash__badge dash__badge--target">{ticket.target}</span>}
        </span>
        <span className="dash__ago">{formatAgo(ticket.mtime)}</span>
      </button>
      {ticket.symptom !== "" && <p className="dash__symptom">{ticket.symptom}</p>}
      {expanded && (
        <div className="dash__text">
          {loading && <p className="dash__loading">загружаю…</p>}
          {error !== null && <p className="dash__error">{error}</p>}
          {body !== undefined && <Markdown text={ticketBody(body)} images={false} />}
        </div>
      )}
    </li>
  );
});

export const ReviewCard = memo(function ReviewCard({ review, onOpen }: { review: ReviewEntry; onOpen: (id: string) => void }) {
  return (
    <li className="dash__card dash__card--review">
      <button
        type="button"
        className="dash__card-head"
        title={`открыть сессию ${review.session}`}
        onClick={() => onOpen(review.session)}
      >
        <strong className="dash__name">{review.session}</strong>
        <span className="dash__badges">
          <span className="dash__badge" data-tone={review.status}>
            {reviewBadge(review.status)}
          </span>
        </span>
        <span className="dash__ago" title={formatClock(review.ts)}>
          {formatAgo(review.ts)}
        </span>
      </button>
      {review.summary !== "" && <p className="dash__symptom">{review.summary}</p>}
    </li>
  );
});

interface TextFailure {
  name: string;
  text: string;
}

// The texts of opened tickets: each fetched once per showing, its failure
// kept with the ticket it belongs to.
function useTicketTexts() {
  const [expanded, setExpanded] = useState<string | null>(null);
  const [texts, setTexts] = useState<ReadonlyMap<string, string>>(new Map());
  const [loading, setLoading] = useState<string | null>(null);
  const [failure, setFailure] = useState<TextFailure | null>(null);
  const cache = useRef(new Map<string, string>());
  const inFlight = useRef(new Set<string>());
  const expandedRef = useRef<string | null>(null);
  const gone = useRef(false);

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  const toggle = useCallback((name: string) => {
    if (expandedRef.current === name) {
      expandedRef.current = null;
      setExpanded(null);
      return;
    }
    expandedRef.current = name;
    setExpanded(name);
    setFailure(null);
    if (cache.current.has(name)) return;
    setLoading(name);
    if (inFlight.current.has(name)) return;
    inFlight.current.add(name);
    api.ticket(name).then(
      (reply) => {
        if (gone.current) return;
        cache.current.set(name, String(reply.body ?? ""));
        setTexts(new Map(cache.current));
      },
      (e) => {
        if (!gone.current) setFailure({ name, text: errorMessage(e) });
      },
    ).finally(() => {
      inFlight.current.delete(name);
      if (!gone.current) setLoading((current) => (current === name ? null : current));
    });
  }, []);

  return { expanded, texts, loading, failure, toggle };
}

export interface DashboardProps {
  onClose: () => void;
  /** Leaves the dashboard and opens the session as a new history entry. */
  onOpenSession: (id: string) => void;
  onError: (text: string) => void;
}

export function Dashboard({ onClose, onOpenSession, onError }: DashboardProps) {
  const [tab, setTab] = useState<DashTab>(dashTabFromUrl);
  const [filters, setFilters] = useState<DashFilters>(filtersFromUrl);
  const [tickets, setTickets] = useState<Ticket[] | null>(null);
  const [reviews, setReviews] = useState<ReviewEntry[] | null>(null);
  const report = useLatest(onError);
  const texts = useTicketTexts();

  useEffect(() => {
    let gone = false;
    api.tickets().then(
      (list) => {
        if (!gone) setTickets(Array.isArray(list) ? list : []);
      },
      (e) => {
        if (gone) return;
        setTickets([]);
        report.current(errorMessage(e));
      },
    );
    api.reviews().then(
      (list) => {
        if (!gone) setReviews(Array.isArray(list) ? list : []);
      },
      () => {
        if (!gone) setReviews([]);
      },
    );
    return () => {
      gone = true;
    };
  }, [report]);

  useEffect(
    () =>
      onHistoryStep(() => {
        setTab(dashTabFromUrl());
        setFilters(filtersFromUrl());
      }),
    [],
  );

  const change = (patch: Partial<DashFilters>) => {
    const next = { ...filters, ...patch };
    setFilters(next);
    writeFilters(next);
  };

  const pickTab = (next: DashTab) => {
    setTab(next);
    setParams({ dashTab: next === "reviews" ? "reviews" : null });
  };

  const kinds = useMemo(() => distinctValues(tickets ?? [], "kind"), [tickets]);
  const weights = useMemo(() => distinctValues(tickets ?? [], "weight"), [tickets]);
  const shown = useMemo(
    // The time filters count from when the list or the filters last changed;
    // a render in between keeps that list.
    // eslint-disable-next-line react-hooks/purity -- the moment is taken on purpose
    () => (tickets === null ? [] : filterTickets(tickets, filters, Math.floor(Date.now() / 1000))),
    [tickets, filters],
  );
  // A value from the address that no loaded ticket has still shows as chosen.
  const withCurrent = (list: string[], value: string) => (value === "" || list.includes(value) ? list : [value, ...list]);

  return (
    <section className="dash" aria-label="тикеты и ревью">
      <div className="dash__bar">
        <button type="button" className="ghost dash__back" title="назад к ленте" onClick={onClose}>
          ← назад
        </button>
        <div className="dash__tabs" role="tablist">
          <button type="button" role="tab" aria-selected={tab === "tickets"} onClick={() => pickTab("tickets")}>
            {"тикеты "}
            {tickets !== null && <b>{tickets.length}</b>}
          </button>
          <button type="button" role="tab" aria-selected={tab === "reviews"} onClick={() => pickTab("reviews")}>
            {"ревью "}
            {reviews !== null && <b>{reviews.length}</b>}
          </button>
        </div>
        {tab === "tickets" && <span className="dash__shown">{`показано ${shown.length}`}</span>}
      </div>
      {tab === "tickets" ? (
        <>
          <div className="dash__filters">
            <input
              type="search"
              className="dash__search"
              placeholder="поиск по имени и симптому"
              aria-label="поиск по имени и симптому"
              value={filters.query}
              onChange={(e) => change({ query: e.target.value })}
              onKeyDown={(e) => {
                if (e.key === "Escape") change({ query: "" });
              }}
            />
            <label className="dash__select">
              статус
              <select value={filters.status} onChange={(e) => change({ status: e.target.value })}>
                <option value="all">все</option>
                <option value="open">открытые</option>
                <option value="closed">закрытые</option>
              </select>
            </label>
            <label className="dash__select">
              kind
              <select value={filters.kind} onChange={(e) => change({ kind: e.target.value })}>
                <option value="">любой</option>
                {withCurrent(kinds, filters.kind).map((k) => (
                  <option key={k} value={k}>
                    {k}
                  </option>
                ))}
              </select>
            </label>
            <label className="dash__select">
              hits
              <select value={filters.hits} onChange={(e) => change({ hits: e.target.value })}>
                <option value="all">любые</option>
                {["0", "1", "2+", "3+"].map((h) => (
                  <option key={h} value={h}>
                    {h}
                  </option>
                ))}
              </select>
            </label>
            <label className="dash__select">
              вес
              <select value={filters.weight} onChange={(e) => change({ weight: e.target.value })}>
                <option value="">любой</option>
                {withCurrent(weights, filters.weight).map((w) => (
                  <option key={w} value={w}>
                    {w}
                  </option>
                ))}
              </select>
            </label>
            <label className="dash__select">
              дата
              <select value={filters.date} onChange={(e) => change({ date: e.target.value })}>
                <option value="all">всё</option>
                <option value="7">7 дней</option>
                <option value="30">30 дней</option>
              </select>
            </label>
            <div className="dash__sorts" role="group" aria-label="сортировка">
              {SORTS.map(([key, label]) => {
                const on = filters.sort === key;
                return (
                  <button key={key} type="button" aria-pressed={on} onClick={() => change(nextSort(filters, key))}>
                    {on ? `${label}${filters.dir === "asc" ? " ↑" : " ↓"}` : label}
                  </button>
                );
              })}
            </div>
            <button type="button" className="dash__reset" onClick={() => change({ ...defaultFilters })}>
              сброс
            </button>
          </div>
          {tickets === null ? (
            <p className="dash__empty">загружаю…</p>
          ) : shown.length === 0 ? (
            <p className="dash__empty">
              {tickets.length === 0 ? "ядро не отдало ни одного тикета" : "под фильтры ничего не подошло"}
            </p>
          ) : (
            <ul className="dash__list">
              {shown.map((t) => (
                <TicketCard
                  key={t.name}
                  ticket={t}
                  expanded={texts.expanded === t.name}
                  body={texts.texts.get(t.name)}
                  loading={texts.loading === t.name}
                  error={texts.failure !== null && texts.failure.name === t.name ? texts.failure.text : null}
                  onToggle={texts.toggle}
                />
              ))}
            </ul>
          )}
        </>
      ) : reviews === null ? (
        <p className="dash__empty">загружаю…</p>
      ) : reviews.length === 0 ? (
        <p className="dash__empty">
          ревью пока не было — они появляются после хода с включённым авторевью (<code>review_min_turns</code> в
          настройках инстанса)
        </p>
      ) : (
        <ul className="dash__list">
          {reviews.map((r) => (
            <ReviewCard key={r.id} review={r} onOpen={onOpenSession} />
          ))}
        </ul>
      )}
    </section>
  );
}
