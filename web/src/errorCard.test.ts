import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { runFinishedError } from "./streamGate";
import { ErrorCard } from "./Transcript";

const cardBody = (error: string) => {
  const html = renderToStaticMarkup(createElement(ErrorCard, { error, dismiss: () => {} }));
  const body = /<div class="msg__main">([\s\S]*)<\/div><\/article>$/.exec(html);
  return body === null ? null : body[1];
};

const escaped = (text: string) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

// A failed run's error as the core sends it, the error line it makes, and the
// card shows that line as it is: a provider's reply body whole, in its place.
describe("a failed run's error line and card", () => {
  it.each([
    ["a core's own error", "boom", "error: boom"],
    [
      "a provider's JSON refusal",
      'HTTP 400 Bad Request: {"error":{"message":"model not found","type":"invalid"}}',
      'error: HTTP 400 Bad Request: {"error":{"message":"model not found","type":"invalid"}}',
    ],
    ["a refusal with a bare error member", 'HTTP 500 Internal Server Error: {"error":"boom"}', 'error: HTTP 500 Internal Server Error: {"error":"boom"}'],
    ["a body over lines", "HTTP 503 Service Unavailable: занято\nпозже", "error: HTTP 503 Service Unavailable: занято\nпозже"],
    ["a body cut in the middle", 'HTTP 502 Bad Gateway: {"error":{"message":"upst', 'error: HTTP 502 Bad Gateway: {"error":{"message":"upst'],
    ["an empty body", "HTTP 500 Internal Server Error: ", "error: HTTP 500 Internal Server Error: "],
    ["markup in the body is text", "HTTP 502 Bad Gateway: <h1>upstream down</h1>", "error: HTTP 502 Bad Gateway: <h1>upstream down</h1>"],
    ["a text that only looks like a refusal", "tool: HTTP 404 Not Found: нет", "error: tool: HTTP 404 Not Found: нет"],
  ])("%s", (_name, error, line) => {
    expect(runFinishedError({ type: "run.finished", status: "error", error })).toBe(line);
    expect(cardBody(line)).toBe(escaped(line));
  });

  it.each([
    ["a lost core", "нет связи с ядром"],
    ["a request's failure with its code", "not_found: session not found"],
  ])("any other error text is the card's body as given: %s", (_name, text) => {
    expect(cardBody(text)).toBe(escaped(text));
  });
});
