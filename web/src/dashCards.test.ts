import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { ReviewEntry, Ticket } from "./api";
import { ReviewCard, TicketCard } from "./Dashboard";

const ticket = (symptom: string): Ticket =>
  ({ name: "crash", status: "open", kind: "", target: "", weight: "1", hits: 0, symptom, mtime: 0 }) as Ticket;

const review = (summary: string): ReviewEntry =>
  ({ id: "r1", session: "1700000000-7", ts: 0, status: "ok", summary }) as ReviewEntry;

const ticketCard = (symptom: string, body?: string) =>
  renderToStaticMarkup(
    createElement(TicketCard, {
      ticket: ticket(symptom),
      expanded: body !== undefined,
      body,
      loading: false,
      error: null,
      onToggle: () => {},
    }),
  );

const reviewCard = (summary: string) => renderToStaticMarkup(createElement(ReviewCard, { review: review(summary), onOpen: () => {} }));

describe("a ticket's symptom and a review's summary", () => {
  it.each([
    ["plain words", "падает при старте", '<p class="dash__symptom">падает при старте</p>'],
    ["Markdown stays as written", "падает при `старте` и **всегда**", '<p class="dash__symptom">падает при `старте` и **всегда**</p>'],
    ["markup is text", "<b>жирно</b>", '<p class="dash__symptom">&lt;b&gt;жирно&lt;/b&gt;</p>'],
  ])("%s", (_, text, paragraph) => {
    expect(ticketCard(text)).toContain(paragraph);
    expect(reviewCard(text)).toContain(paragraph);
  });

  it("is left out when empty", () => {
    expect(ticketCard("")).not.toContain("dash__symptom");
    expect(reviewCard("")).not.toContain("dash__symptom");
  });
});

describe("a review card's head", () => {
  it("names the reviewed session by its id and opens it", () => {
    const html = reviewCard("");
    expect(html).toContain('<strong class="dash__name">1700000000-7</strong>');
    expect(html).toContain('title="открыть сессию 1700000000-7"');
  });
});

describe("an opened ticket's text", () => {
  it("is drawn as Markdown, without the front matter its file opens with", () => {
    const html = ticketCard("", "---\nstatus: open\nhits: 1\n---\n\n## Симптом\n\nпадает **всегда**\n");
    expect(html).toContain("<h2>Симптом</h2>");
    expect(html).toContain("<strong>всегда</strong>");
    expect(html).not.toContain("hits: 1");
    expect(html).not.toContain("<hr");
  });
});
