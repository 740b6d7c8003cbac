// The error card's text in two parts: what went wrong, in the core's words,
// and, for a provider's refusal, the provider's own detail on a line below.
// The core writes such a failure as "HTTP <status> <phrase>: <body>".

import { errorMember } from "./request";

export interface ErrorView {
  headline: string;
  detail: string | null;
}

const PROVIDER_REFUSAL = /^(?:(\S+): )?HTTP (\d{3}(?: [^:\n]*)?): ([\s\S]*)$/;

// The message a provider put in its reply's body: the JSON error's message
// when it has one, else the body as it came.
function providerDetail(body: string): string {
  const trimmed = body.trim();
  try {
    const value = JSON.parse(trimmed) as unknown;
    if (typeof value === "object" && value !== null) {
      const record = value as Record<string, unknown>;
      if (typeof record.error === "string" && record.error !== "") return record.error;
      const { message } = errorMember(value);
      if (message !== undefined && message !== "") return message;
      for (const key of ["message", "detail"]) {
        const text = record[key];
        if (typeof text === "string" && text !== "") return text;
      }
    }
  } catch {
    // not JSON: shown as it came
  }
  return trimmed;
}

export function errorView(text: string): ErrorView {
  const refusal = PROVIDER_REFUSAL.exec(text);
  if (refusal === null) return { headline: text, detail: null };
  const [, status, http, body] = refusal;
  const headline = `провайдер модели отказал: HTTP ${http}`;
  const detail = providerDetail(body);
  return { headline: status === undefined ? headline : `${status}: ${headline}`, detail: detail === "" ? null : detail };
}
