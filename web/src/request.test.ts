import { describe, expect, it } from "vitest";
import { apiUrl, authHeaders, errorText, eventStreamUrl, failureText, newCommandId } from "./request";

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const withToken = { baseUrl: "http://127.0.0.1:7420", token: "a b&c" };
const noToken = { baseUrl: "http://127.0.0.1:7420/core", token: "" };

describe("request URLs and credentials", () => {
  it.each([
    ["/v1/sessions", withToken, "http://127.0.0.1:7420/v1/sessions"],
    ["/v1/sessions", noToken, "http://127.0.0.1:7420/core/v1/sessions"],
    ["/v1/sessions", null, "/api/v1/sessions"],
  ])("apiUrl %s %j", (path, conn, url) => {
    expect(apiUrl(path, conn)).toBe(url);
  });

  it.each([
    [withToken, { Authorization: "Bearer a b&c" }],
    [noToken, {}],
    [null, {}],
  ])("authHeaders %j", (conn, headers) => {
    expect(authHeaders(conn)).toEqual(headers);
  });

  it.each([
    ["/v1/sessions/s1/events?after=7", withToken, "http://127.0.0.1:7420/v1/sessions/s1/events?after=7&token=a%20b%26c"],
    ["/v1/events", withToken, "http://127.0.0.1:7420/v1/events?token=a%20b%26c"],
    ["/v1/events", noToken, "http://127.0.0.1:7420/core/v1/events"],
    ["/v1/sessions/s1/events?after=0", null, "/api/v1/sessions/s1/events?after=0"],
  ])("eventStreamUrl %s %j", (path, conn, url) => {
    expect(eventStreamUrl(path, conn)).toBe(url);
  });
});

describe("newCommandId", () => {
  it("uses the platform's own UUID when there is one", () => {
    expect(newCommandId({ randomUUID: () => "given", getRandomValues: () => new Uint8Array(16) })).toBe("given");
  });

  it.each([
    ["zero bytes", 0x00, "00000000-0000-4000-8000-000000000000"],
    ["all ones", 0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"],
  ])("sets version and variant over %s from the crypto source", (_name, fill, expected) => {
    const source = { getRandomValues: (bytes: Uint8Array) => bytes.fill(fill) };
    expect(newCommandId(source)).toBe(expected);
  });

  it("falls back to the ordinary generator without a crypto source", () => {
    const values = [0.999, 0.5, 0, 0.25];
    let i = 0;
    const id = newCommandId(null, () => values[i++ % values.length]);
    // floor(x × 256): ff 80 00 40 repeated, then version and variant forced
    expect(id).toBe("ff800040-ff80-4040-bf80-0040ff800040");
  });

  it("the real platform gives fresh v4 ids, also on the byte path", () => {
    const ids = new Set<string>();
    for (let n = 0; n < 64; n++) {
      ids.add(newCommandId());
      ids.add(newCommandId({ getRandomValues: (b: Uint8Array) => globalThis.crypto.getRandomValues(b) }));
    }
    expect(ids.size).toBe(128);
    for (const id of ids) expect(id).toMatch(UUID_V4);
  });
});

describe("failureText", () => {
  it.each([
    [409, "Conflict", '{"error":{"code":"conflict","message":"run_id is not current"}}', "conflict: run_id is not current"],
    [502, "Bad Gateway", "<html>upstream down</html>", "502 Bad Gateway"],
    [500, "Internal Server Error", "", "500 Internal Server Error"],
    [404, "Not Found", '{"error":"nope"}', "404 Not Found"],
    [400, "Bad Request", '{"error":{"code":"invalid"}}', "400 Bad Request"],
    [400, "Bad Request", '{"error":{"message":"пустая правка"}}', "пустая правка"],
  ])("%i %s %s", (status, statusText, body, text) => {
    expect(failureText(status, statusText, body)).toBe(text);
  });
});

describe("errorText", () => {
  it.each([
    [{ error: { code: "pairing", message: "код неверный" } }, undefined, "код неверный (pairing)"],
    [{ error: { message: "код истёк" } }, undefined, "код истёк"],
    [{ error: { code: "pairing" } }, undefined, "pairing"],
    [{ error: { code: 1, message: null } }, "нет ответа", "нет ответа"],
    [{}, undefined, "ошибка"],
    ["  слово  ", undefined, "слово"],
    ["   ", undefined, "ошибка"],
    [null, undefined, "ошибка"],
    [null, "своя", "своя"],
    [42, undefined, "ошибка"],
  ])("%j", (body, fallback, text) => {
    expect(errorText(body, fallback)).toBe(text);
  });
});
