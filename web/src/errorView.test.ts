import { describe, expect, it } from "vitest";
import { errorView } from "./errorView";

describe("errorView", () => {
  it.each([
    ["a core's own error stays whole", "error: boom", "error: boom", null],
    ["a message without a status", "нет связи с ядром", "нет связи с ядром", null],
    [
      "a provider's JSON error gives its message below",
      'error: HTTP 400 Bad Request: {"error":{"message":"model not found","type":"invalid"}}',
      "error: провайдер модели отказал: HTTP 400 Bad Request",
      "model not found",
    ],
    [
      "an error that is a bare text",
      'error: HTTP 401 Unauthorized: {"error":"invalid key"}',
      "error: провайдер модели отказал: HTTP 401 Unauthorized",
      "invalid key",
    ],
    [
      "a body cut in the middle is shown as it came",
      'error: HTTP 502 Bad Gateway: {"error":{"message":"upst…ream"',
      "error: провайдер модели отказал: HTTP 502 Bad Gateway",
      '{"error":{"message":"upst…ream"',
    ],
    ["a plain body over lines", "error: HTTP 503 Service Unavailable: занято\nпозже", "error: провайдер модели отказал: HTTP 503 Service Unavailable", "занято\nпозже"],
    ["an empty body leaves no detail", "error: HTTP 500 Internal Server Error: ", "error: провайдер модели отказал: HTTP 500 Internal Server Error", null],
  ])("%s", (_name, text, headline, detail) => {
    expect(errorView(text)).toEqual({ headline, detail });
  });
});
