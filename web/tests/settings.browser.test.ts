// The settings dialog on a real core with a real config.toml: what each
// control sends, what the file then holds, and the provider profiles.

import { readFile } from "node:fs/promises";
import type { Browser, Page, Request } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Core, TEST_MODEL, callCore, injected, lookAt, newContext, runBrelk, startBrowser, startCore } from "./rig";

let core: Core;
let browser: Browser;

beforeAll(async () => {
  core = await startCore();
  browser = await startBrowser();
});

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

async function openSettings(target: Core, before?: (page: Page) => Promise<void>) {
  const context = await newContext(browser, injected(target));
  const page = await context.newPage();
  const requests: Request[] = [];
  page.on("request", (r) => requests.push(r));
  if (before) await before(page);
  await page.goto(`${target.url}/?settings`);
  await page.waitForSelector(".settings__dialog");
  return { page, requests, close: () => context.close() };
}

function errorCards(page: Page): Promise<string[]> {
  return page.$$eval(".msg--error .msg__main", (list) => list.map((e) => e.textContent ?? ""));
}

describe("the dialog", () => {
  it("opens from the URL with its four groups, and each opening loads the core's values afresh", async () => {
    const { page, requests, close } = await openSettings(core);
    try {
      expect(await page.getAttribute(".settings__head", "aria-expanded")).toBe("true");
      expect(await page.textContent(".settings__head")).toBe("настройки▾");
      expect(await page.getAttribute(".settings__dialog", "role")).toBe("dialog");
      expect(await page.getAttribute(".settings__dialog", "aria-label")).toBe("настройки");
      // Outside the rail, at the end of the body.
      expect(await page.$eval(".settings__dialog", (e) => e.parentElement === document.body)).toBe(true);
      expect(await page.$$eval(".settings__legend", (list) => list.map((e) => e.textContent))).toEqual([
        "вид",
        "провайдеры",
        "соединение",
        "инстанс",
      ]);
      await page.waitForSelector(".inst__body");
      await page.waitForSelector(".prov");
      const loads = () => requests.filter((r) => /\/v1\/(config|providers)$/.test(r.url())).length;
      expect(loads()).toBe(2);

      await page.click(".settings__scrim");
      expect(await page.$(".settings__dialog")).toBeNull();
      expect(await page.textContent(".settings__head")).toBe("настройки▸");
      await page.click(".settings__head");
      await page.waitForSelector(".inst__body");
      await page.waitForSelector(".prov");
      expect(loads()).toBe(4);
      await page.click('.settings__title button[aria-label="закрыть"]');
      expect(await page.$(".settings__dialog")).toBeNull();
    } finally {
      await close();
    }
  });

  it("closes on Esc, by × and by the backdrop, leaving the address as it was before the dialog", async () => {
    const { page, close } = await openSettings(core);
    const search = () => new URL(page.url()).search;
    try {
      const entries = await page.evaluate(() => history.length);
      await page.waitForSelector(".inst__body");
      await lookAt(page, "settings-open");
      await page.keyboard.press("Escape");
      await expect.poll(() => page.$(".settings__dialog")).toBeNull();
      expect(await page.textContent(".settings__head")).toBe("настройки▸");
      // Opened by the address, closed: the address opens it no more.
      expect(search()).toBe("");
      await page.reload();
      await page.waitForSelector(".app");
      expect(await page.$(".settings__dialog")).toBeNull();

      // Opened by its button the address is not touched, and each way of closing leaves it so.
      for (const shut of [
        () => page.click('.settings__title button[aria-label="закрыть"]'),
        () => page.click(".settings__scrim"),
        () => page.keyboard.press("Escape"),
      ]) {
        await page.click(".settings__head");
        await page.waitForSelector(".settings__dialog");
        expect(search()).toBe("");
        await shut();
        await expect.poll(() => page.$(".settings__dialog")).toBeNull();
        expect(search()).toBe("");
      }
      // Nothing of it went into the browser's history.
      expect(await page.evaluate(() => history.length)).toBe(entries);
    } finally {
      await close();
    }
  });

  it.each([
    [1300, null, 256],
    [1300, "300", 308],
    [1000, "300", 308],
    [760, "300", 8],
  ])("at %dpx with the rail width %s stored opens at %dpx from the left", async (width, stored, left) => {
    const context = await newContext(browser, injected(core), { viewport: { width, height: 900 } });
    try {
      const page = await context.newPage();
      if (stored !== null) await page.addInitScript((w) => localStorage.setItem("brelk-rail-w", w), stored);
      await page.goto(`${core.url}/?settings`);
      await page.waitForSelector(".settings__dialog");
      expect(await page.$eval(".settings__dialog", (e) => e.getBoundingClientRect().left)).toBe(left);
      if (width > 760) {
        expect(await page.$eval(".rail", (e) => e.getBoundingClientRect().right)).toBe(left - 8);
      }
    } finally {
      await context.close();
    }
  });

  it("after the rail is dragged wider opens 8px right of its new edge", async () => {
    const context = await newContext(browser, injected(core), { viewport: { width: 1300, height: 900 } });
    try {
      const page = await context.newPage();
      await page.goto(`${core.url}/`);
      const box = (await (await page.waitForSelector(".grip--rail")).boundingBox())!;
      await page.mouse.move(box.x + box.width / 2, box.y + 200);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2 + 60, box.y + 200, { steps: 4 });
      await page.mouse.up();
      const edge = await page.$eval(".rail", (e) => e.getBoundingClientRect().right);
      expect(edge).toBe(308);
      await page.click(".settings__head");
      expect(await page.$eval(".settings__dialog", (e) => e.getBoundingClientRect().left)).toBe(edge + 8);
    } finally {
      await context.close();
    }
  });

  it("binds the memory-recall line to the client's own settings", async () => {
    const { page, close } = await openSettings(core);
    try {
      await page.click("text=показывать справку памяти");
      await expect
        .poll(() => page.evaluate(() => JSON.parse(localStorage.getItem("brelk-settings") ?? "{}").showRecall))
        .toBe(true);
    } finally {
      await close();
    }
  });
});

interface Step {
  what: string;
  act: (page: Page) => Promise<unknown>;
  /** The body of the one PUT this step sends, or null when it sends none. */
  body: Record<string, unknown> | null;
  /** What the configuration file holds afterwards. */
  file?: RegExp;
}

const field = (name: string) => `.inst__body input[name=${name}]`;

async function typeAndLeave(page: Page, name: string, text: string, key: "Enter" | "Tab") {
  await page.fill(field(name), text);
  await page.press(field(name), key);
}

const memoryButton = (page: Page, label: string) => page.locator(".inst__group button", { hasText: label });

const STEPS: Step[] = [
  {
    what: "model, left with Enter",
    act: (p) => typeAndLeave(p, "model", " vendor/other-model ", "Enter"),
    body: { model: "vendor/other-model" },
    file: /^model = "vendor\/other-model"$/m,
  },
  { what: "model emptied", act: (p) => typeAndLeave(p, "model", "  ", "Enter"), body: null },
  {
    what: "sub-agent model",
    act: (p) => typeAndLeave(p, "subagent_model", "vendor/small", "Tab"),
    body: { subagent_model: "vendor/small" },
    file: /^subagent_model = "vendor\/small"$/m,
  },
  {
    what: "sub-agent model emptied",
    act: (p) => typeAndLeave(p, "subagent_model", "", "Tab"),
    body: { subagent_model: "" },
  },
  {
    what: "no turn limit",
    act: (p) => p.click(field("unlimited_turns")),
    body: { max_turns: 0 },
    file: /^max_turns = 0$/m,
  },
  {
    what: "the limit back",
    act: (p) => p.click(field("unlimited_turns")),
    body: { max_turns: 200 },
    file: /^max_turns = 200$/m,
  },
  {
    what: "review threshold",
    act: (p) => typeAndLeave(p, "review_min_turns", "7", "Tab"),
    body: { review_min_turns: 7 },
    file: /^review_min_turns = 7$/m,
  },
  {
    what: "review threshold emptied reads as 0",
    act: (p) => typeAndLeave(p, "review_min_turns", "", "Tab"),
    body: { review_min_turns: 0 },
    file: /^review_min_turns = 0$/m,
  },
  {
    what: "idle time before review",
    act: (p) => typeAndLeave(p, "review_idle_seconds", "90", "Enter"),
    body: { review_idle_seconds: 90 },
    file: /^review_idle_seconds = 90$/m,
  },
  {
    what: "run time limit",
    act: (p) => typeAndLeave(p, "timeout_seconds", "45", "Enter"),
    body: { timeout_seconds: 45 },
    file: /^timeout_seconds = 45$/m,
  },
  { what: "run time limit emptied", act: (p) => typeAndLeave(p, "timeout_seconds", "", "Enter"), body: null },
  {
    what: "recall on every turn",
    act: (p) => memoryButton(p, "справка").click(),
    body: { memory_recall: "always" },
    file: /^\[memory\][^[]*^recall = "always"$/m,
  },
  {
    what: "recall back off",
    act: (p) => memoryButton(p, "справка").click(),
    body: { memory_recall: "off" },
    file: /^\[memory\][^[]*^recall = "off"$/m,
  },
  {
    what: "retain turns",
    act: (p) => memoryButton(p, "запись").click(),
    body: { memory_retain: true },
    file: /^\[memory\][^[]*^retain = true$/m,
  },
  {
    what: "memory off",
    act: (p) => memoryButton(p, "вкл").click(),
    body: { memory_enabled: false },
    file: /^\[memory\][^[]*^enabled = false$/m,
  },
  {
    what: "output reduction",
    act: (p) => p.click(field("reduce_output")),
    body: { reduce_output: false },
    file: /^reduce_output = false$/m,
  },
  {
    what: "attachments",
    act: (p) => p.click(field("attachments")),
    body: { attachments: false },
    file: /^attachments = false$/m,
  },
];

describe("instance settings", () => {
  it("each control sends its one-key change and the core writes it into config.toml", async () => {
    const start = {
      max_turns: 40,
      review_min_turns: 6,
      review_idle_seconds: 0,
      timeout_seconds: 120,
      memory_enabled: true,
      memory_recall: "session",
      memory_retain: false,
      reduce_output: true,
      attachments: true,
    };
    expect((await callCore(core, "PUT", "/v1/config", start)).status).toBe(200);
    const { page, requests, close } = await openSettings(core);
    const puts = () =>
      requests
        .filter((r) => r.method() === "PUT" && r.url() === `${core.url}/v1/config`)
        .map((r) => r.postDataJSON() as Record<string, unknown>);
    try {
      await page.waitForSelector(".inst__body");
      expect(await page.$$eval(".inst__label", (list) => list.map((e) => e.textContent))).toEqual([
        "провайдер",
        "модель",
        "модель подагентов",
        "без лимита ходов",
        "порог ревью, ходов",
        "простой до ревью, с",
        "таймаут run, с",
        "память",
        "сокращать вывод команд",
        "вложения",
      ]);
      // The tool's name is set as code, not written with backticks.
      expect(await page.textContent(".inst__row:has(input[name=timeout_seconds]) .inst__label code")).toBe("run");
      expect(await page.textContent(".inst__row--check:has(input[name=unlimited_turns]) .inst__note")).toBe(
        "сейчас 40 ходов на запуск",
      );
      const { values } = (await callCore(core, "GET", "/v1/config")).body;
      expect(await page.getAttribute(".inst__value", "title")).toBe(values.base_url);
      expect(await page.textContent(".inst__value")).toBe("(ключи конфига)");
      // "session" is not "always": the button is not pressed.
      expect(await memoryButton(page, "справка").getAttribute("aria-pressed")).toBe("false");
      expect(await page.textContent(".inst__file")).toBe("config.toml");
      expect(await page.getAttribute(".inst__file", "title")).toBe(core.configPath);

      const sent: Array<Record<string, unknown>> = [];
      for (const step of STEPS) {
        if (step.body === null) {
          await step.act(page);
          continue;
        }
        await Promise.all([
          page.waitForResponse((r) => r.request().method() === "PUT" && r.url() === `${core.url}/v1/config`),
          step.act(page),
        ]);
        sent.push(step.body);
        expect(puts(), step.what).toEqual(sent);
        await expect.poll(() => page.$eval(".inst__body", (e) => e.getAttribute("aria-busy"))).toBe("false");
        // A saved value shows as the field's value only: no mark is added beside it.
        expect(await page.textContent(".inst__body"), step.what).not.toContain("сохранено");
        if (step.file) expect(await readFile(core.configPath, "utf8"), step.what).toMatch(step.file);
      }
      expect(await errorCards(page)).toEqual([]);

      // With memory off its two other buttons keep their states but are disabled.
      expect(await memoryButton(page, "выкл").getAttribute("aria-pressed")).toBe("false");
      expect(await memoryButton(page, "запись").getAttribute("aria-pressed")).toBe("true");
      expect(await memoryButton(page, "запись").isDisabled()).toBe(true);
      expect(await memoryButton(page, "справка").isDisabled()).toBe(true);
      expect(await page.textContent(".inst__row--check:has(input[name=unlimited_turns]) .inst__note")).toBe(
        "сейчас 200 ходов на запуск",
      );
    } finally {
      await close();
    }
  });

  it("a refused value reaches the error line as code and message, stays in its field and changes nothing", async () => {
    const { page, close } = await openSettings(core);
    try {
      await page.waitForSelector(".inst__body");
      const before = await readFile(core.configPath, "utf8");
      await page.fill(field("timeout_seconds"), "100000");
      await Promise.all([
        page.waitForResponse((r) => r.request().method() === "PUT" && r.url() === `${core.url}/v1/config`),
        page.press(field("timeout_seconds"), "Enter"),
      ]);
      await expect.poll(() => errorCards(page)).toEqual(["invalid: timeout_seconds: вне диапазона 1..86400"]);
      expect(await page.inputValue(field("timeout_seconds"))).toBe("100000");
      expect(await readFile(core.configPath, "utf8")).toBe(before);
    } finally {
      await close();
    }
  });
});

const prov = {
  item: (page: Page, name: string) => page.locator(".prov__item", { has: page.locator(".prov__name", { hasText: name }) }),
};

describe("provider profiles", () => {
  let bare: Core;

  beforeAll(async () => {
    bare = await startCore();
  });

  afterAll(async () => {
    await bare?.stop();
  });

  it("on a core without profiles the config's own keys cannot be switched to or deleted, and a preset's profile becomes active in their place", async () => {
    const { page, requests, close } = await openSettings(bare);
    try {
      await page.waitForSelector(".prov__item");
      await page.waitForSelector(".inst__value");
      const listing = (await callCore(bare, "GET", "/v1/providers")).body;
      const address = String(listing.effective.base_url).replace(/^http:\/\//, "");
      expect(await page.textContent(".prov > .settings__hint")).toBe(`работает: ${address} · ${TEST_MODEL}`);
      const own = prov.item(page, "(конфиг)");
      expect(await own.locator(".prov__name").textContent()).toBe("● (конфиг)");
      expect(await own.locator(".prov__name").isDisabled()).toBe(true);
      expect(await own.locator(".prov__name").getAttribute("title")).toBe("уже активен");
      expect(await own.locator(".prov__remove").isDisabled()).toBe(true);
      expect(await own.locator(".prov__remove").getAttribute("title")).toBe("это ключи самого конфига, а не профиль");
      expect(await page.$$eval(".prov__name", (list) => list.map((e) => e.textContent))).toEqual(["● (конфиг)"]);

      const preset = listing.presets[0] as { name: string; base_url: string; model: string };
      const presetButton = page.locator(".prov__new button", { hasText: `+ ${preset.name}` });
      expect(await presetButton.getAttribute("title")).toBe(`${preset.base_url} · ${preset.model}`);
      await presetButton.click();
      expect(await page.inputValue(".prov__form input[name=name]")).toBe(preset.name);
      expect(await page.inputValue(".prov__form input[name=base_url]")).toBe(preset.base_url);
      expect(await page.inputValue(".prov__form input[name=model]")).toBe(preset.model);
      await Promise.all([
        page.waitForResponse((r) => r.request().method() === "POST" && r.url() === `${bare.url}/v1/providers`),
        page.click(".prov__form button[type=submit]"),
      ]);
      const created = requests.find((r) => r.method() === "POST" && r.url() === `${bare.url}/v1/providers`)!;
      expect(created.postDataJSON()).toEqual({
        name: preset.name,
        base_url: preset.base_url,
        model: preset.model,
        activate: true,
      });
      // The first profile takes the place of the configuration's own keys.
      await expect.poll(() => page.$$eval(".prov__name", (list) => list.map((e) => e.textContent))).toEqual([
        `● ${preset.name}`,
      ]);
      expect(await prov.item(page, preset.name).getAttribute("data-active")).toBe("true");
      expect(await page.$(".prov__form")).toBeNull();
      const file = await readFile(bare.configPath, "utf8");
      expect(file).toContain(`[providers.${preset.name}]`);
      expect(file).toMatch(new RegExp(`^active_provider = "${preset.name}"$`, "m"));

      // The instance group is not read again: its rows stay as they were
      // until the dialog is opened again, which reads the switch's values.
      expect(await page.textContent(".inst__value")).toBe("(ключи конфига)");
      expect(await page.isDisabled(field("model"))).toBe(false);
      await page.click(".settings__dialog button[aria-label='закрыть']");
      await page.click(".settings__head");
      await expect.poll(() => page.textContent(".inst__value")).toBe(preset.name);
      expect(await page.isDisabled(field("model"))).toBe(true);
      expect(await page.getAttribute(field("model"), "title")).toBe(`модель берётся из профиля «${preset.name}»`);
      expect(await page.textContent(".inst__body")).toContain(
        `модель и адрес задаёт профиль «${preset.name}» — раздел «провайдеры» выше`,
      );
      expect(await errorCards(page)).toEqual([]);
    } finally {
      await close();
    }
  });

  it("deleting a profile that became active meanwhile shows the core's conflict and keeps the listing", async () => {
    for (const name of ["first", "second"]) {
      const made = await callCore(bare, "POST", "/v1/providers", { name, base_url: "http://127.0.0.1:9/v1", model: "m" });
      expect(made.status).toBe(200);
    }
    expect((await callCore(bare, "POST", "/v1/providers/first/activate")).status).toBe(200);
    const { page, close } = await openSettings(bare);
    try {
      const second = prov.item(page, "second");
      await second.waitFor();
      expect(await second.locator(".prov__remove").getAttribute("title")).toBe("удалить");
      expect(await prov.item(page, "first").locator(".prov__remove").getAttribute("title")).toBe(
        "активный: сначала переключись на другой",
      );
      // Another client switches to it after the dialog loaded.
      expect((await callCore(bare, "POST", "/v1/providers/second/activate")).status).toBe(200);
      await second.locator(".prov__remove").click();
      await expect
        .poll(() => errorCards(page))
        .toEqual(["conflict: нельзя удалить активный провайдер: сначала переключись на другой"]);
      expect(await second.locator(".prov__name").textContent()).toBe("○ second");
      expect(await readFile(bare.configPath, "utf8")).toContain("[providers.second]");
    } finally {
      await close();
    }
  });

  it("switches, edits only what changed, and names new profiles apart from the taken ones", async () => {
    for (const name of ["провайдер", "провайдер-2"]) {
      await callCore(bare, "POST", "/v1/providers", { name, base_url: "http://127.0.0.1:9/v1", model: "m" });
    }
    const { page, requests, close } = await openSettings(bare);
    const sentTo = (method: string, path: string) =>
      requests.filter((r) => r.method() === method && r.url() === `${bare.url}${path}`);
    try {
      const first = prov.item(page, "first");
      await first.waitFor();
      expect(await first.locator(".prov__name").getAttribute("title")).toBe("сделать активным");
      await Promise.all([
        page.waitForResponse((r) => r.url() === `${bare.url}/v1/providers/first/activate`),
        first.locator(".prov__name").click(),
      ]);
      expect(sentTo("POST", "/v1/providers/first/activate")[0].postData()).toBeNull();
      await expect.poll(() => first.getAttribute("data-active")).toBe("true");
      expect(await readFile(bare.configPath, "utf8")).toMatch(/^active_provider = "first"$/m);

      // A trailing slash alone is no change: the form closes and nothing is sent.
      const spaced = prov.item(page, "провайдер-2");
      await spaced.locator(".prov__edit").click();
      await spaced.locator("input[name=base_url]").fill("http://127.0.0.1:9/v1//");
      await spaced.locator("button[type=submit]").click();
      expect(await spaced.locator(".prov__form").count()).toBe(0);
      expect(await spaced.locator(".prov__key").getAttribute("data-set")).toBe("false");

      await spaced.locator(".prov__edit").click();
      expect(await spaced.locator("input[name=key]").getAttribute("placeholder")).toBe("не задан");
      await spaced.locator("input[name=model]").fill(" vendor/edited ");
      await spaced.locator("input[name=key]").fill(" sk-edited ");
      await Promise.all([
        page.waitForResponse((r) => r.request().method() === "PUT"),
        spaced.locator("button[type=submit]").click(),
      ]);
      const edits = sentTo("PUT", `/v1/providers/${encodeURIComponent("провайдер-2")}`);
      expect(edits.map((r) => r.postDataJSON())).toEqual([{ model: "vendor/edited", key: "sk-edited" }]);
      await expect.poll(() => spaced.locator(".prov__line").textContent()).toBe("http://127.0.0.1:9/v1 · vendor/edited");
      expect(await spaced.locator(".prov__key").textContent()).toBe("ключ: задан");

      await page.click(".prov__new >> text=+ профиль");
      expect(await page.inputValue(".prov > .prov__form input[name=name]")).toBe("провайдер-3");
      expect(await page.evaluate(() => (document.activeElement as HTMLInputElement | null)?.name)).toBe("name");
      await page.fill(".prov > .prov__form input[name=name]", "   ");
      await page.click(".prov > .prov__form button[type=submit]");
      await expect.poll(() => errorCards(page)).toEqual(["имя профиля пустое"]);

      await page.fill(".prov > .prov__form input[name=name]", "first");
      await page.fill(".prov > .prov__form input[name=base_url]", "http://127.0.0.1:9/v1");
      await page.fill(".prov > .prov__form input[name=model]", "m");
      await Promise.all([
        page.waitForResponse((r) => r.request().method() === "POST" && r.url() === `${bare.url}/v1/providers`),
        page.click(".prov > .prov__form button[type=submit]"),
      ]);
      const posts = sentTo("POST", "/v1/providers");
      expect(posts.map((r) => r.postDataJSON())).toEqual([
        { name: "first", base_url: "http://127.0.0.1:9/v1", model: "m", activate: false },
      ]);
      await expect.poll(async () => (await errorCards(page))[0] ?? "").toMatch(/^exists: /);
      // The refused form stays as it was.
      expect(await page.inputValue(".prov > .prov__form input[name=name]")).toBe("first");
      await page.click(".prov > .prov__form >> text=отмена");
      expect(await page.$(".prov > .prov__form")).toBeNull();
    } finally {
      await close();
    }
  });
});

describe("a core without the settings routes", () => {
  it("says so in each group instead of failing", async () => {
    const { page, close } = await openSettings(core, async (p) => {
      await p.route(`${core.url}/v1/config`, (route) =>
        route.fulfill({
          status: 404,
          contentType: "application/json",
          body: JSON.stringify({ error: { code: "not_found", message: "not found" } }),
        }),
      );
      await p.route(`${core.url}/v1/providers`, (route) =>
        route.fulfill({ status: 404, contentType: "text/plain", body: "Not Found" }),
      );
    });
    try {
      await expect
        .poll(() => page.textContent(".settings__group[aria-label=инстанс]"))
        .toContain("ядро не отдаёт /v1/config — оно старше этого клиента. Настройки появятся после его обновления.");
      await expect
        .poll(() => page.textContent(".settings__group[aria-label=провайдеры]"))
        .toContain("ядро не отдаёт /v1/providers — оно старше этого клиента. Профили появятся после его обновления.");
      expect(await errorCards(page)).toEqual([]);
    } finally {
      await close();
    }
  });

  it("any other failure goes to the error line and the group keeps waiting", async () => {
    const { page, close } = await openSettings(core, async (p) => {
      await p.route(`${core.url}/v1/config`, (route) =>
        route.fulfill({
          status: 500,
          contentType: "application/json",
          body: JSON.stringify({ error: { code: "config", message: "файл не читается" } }),
        }),
      );
    });
    try {
      await expect.poll(() => errorCards(page)).toEqual(["config: файл не читается"]);
      expect(await page.textContent(".settings__group[aria-label=инстанс]")).toContain("загрузка…");
      await page.waitForSelector(".prov");
    } finally {
      await close();
    }
  });
});

describe("a switch made elsewhere", () => {
  it("is not announced to an open page, which names the model it read until it reads again", async () => {
    const own = await startCore();
    try {
      for (const [name, model] of [
        ["первый", "vendor/first"],
        ["другой", "vendor/switched"],
      ]) {
        const made = await callCore(own, "POST", "/v1/providers", { name, base_url: "http://127.0.0.1:9/v1", model });
        expect(made.status).toBe(200);
      }
      expect((await callCore(own, "POST", `/v1/providers/${encodeURIComponent("первый")}/activate`)).status).toBe(200);
      const context = await newContext(browser, injected(own));
      try {
        const page = await context.newPage();
        // The core subscribes a stream before it answers with the head.
        const globalOpen = page.waitForResponse((r) => new URL(r.url()).pathname === "/v1/events");
        await page.goto(own.url);
        await globalOpen;
        await expect.poll(() => page.textContent(".statusbar .sb--model-full")).toBe("vendor/first");
        const rows = () => page.locator(".rail__list .rail__item").count();
        const before = await rows();

        const switched = await runBrelk(own, ["providers", "activate", "другой"]);
        expect(switched.code, switched.stderr).toBe(0);
        // The global stream is one ordered line: once it has brought the
        // page a session written to after the switch, nothing of the switch
        // can still be on its way.
        const made = await callCore(own, "POST", "/v1/sessions", { command_id: crypto.randomUUID(), surface: "web" });
        expect(made.status).toBe(201);
        const posted = await callCore(own, "POST", `/v1/sessions/${made.body.id}/messages`, {
          command_id: crypto.randomUUID(),
          text: "после переключения",
          attachment_ids: [],
        });
        expect(posted.status).toBe(202);
        await expect.poll(rows, { timeout: 30_000 }).toBe(before + 1);
        expect(await page.textContent(".statusbar .sb--model-full")).toBe("vendor/first");

        await page.reload();
        await expect.poll(() => page.textContent(".statusbar .sb--model-full")).toBe("vendor/switched");
      } finally {
        await context.close();
      }
    } finally {
      await own.stop();
    }
  });
});
