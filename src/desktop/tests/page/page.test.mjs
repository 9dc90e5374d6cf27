// The desktop window's page in headless Chromium. The host functions
// are replaced by a scripted host registered on the browser context before
// any page exists, so the page sees them exactly where the window puts them.
// PAGE_HTML names the page as the build embeds it (site host filled in).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { chromium } from "playwright-core";

const pagePath = process.env.PAGE_HTML;
const siteHost = process.env.SITE_HOST || "";
const pageURL = "http://tavro.page.test/";
let html;
let browser;

before(async () => {
  assert.ok(pagePath, "PAGE_HTML must name the generated page");
  html = readFileSync(pagePath, "utf8");
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
});

after(async () => {
  if (browser) await browser.close();
});

// The scripted host. Every call is recorded; an answer given for a function
// also becomes the host's state, so later polls report the same snapshot.
function installHost(cfg) {
  const m = (window.__host = { calls: [], snap: cfg.snap, answers: cfg.answers || {} });
  const names = ["getStatus", "importText", "importFile", "selectProfile", "deleteProfile",
    "connect", "disconnect", "openCabinet", "setReconnect", "setKillSwitch", "setAllowLan", "setAutostart",
    "setConnectOnStart", "renameProfile", "getLog", "getDiagnostics", "switchProfile", "restartAsAdmin"];
  for (const name of names) {
    window[name] = (...args) => {
      m.calls.push({ name, args });
      if (name === "getStatus" && cfg.silent) return new Promise(() => {});
      const a = m.answers[name];
      if (a && "reject" in a) return Promise.reject(a.reject);
      if (name === "openCabinet") return Promise.resolve(null);
      if (name === "getLog") return Promise.resolve(m.log || []);
      if (name === "getDiagnostics") return Promise.resolve(cfg.diag || "");
      // "once": this answer only, later polls keep the host's state.
      if (a && a.once) return Promise.resolve(JSON.parse(JSON.stringify(a.once)));
      if (a && a.snap) m.snap = a.snap;
      return Promise.resolve(JSON.parse(JSON.stringify(m.snap)));
    };
  }
}

function snap(over = {}) {
  return {
    status: "disconnected", error: "", server: "", name: "", address: "", dns: null,
    activeId: "", profiles: [], connectedAt: "", version: "0.2.5", ...over,
  };
}

const profA = { id: "a1", label: "Office", server: "vpn.example:443", address: "10.8.0.2/24", active: true };
const profB = { id: "b2", label: "Home", server: "home.example", address: "", active: false };

// withPage opens a fresh context and page for one scenario and always closes
// the context, whatever the scenario does.
async function withPage(cfg, fn) {
  const context = await browser.newContext();
  const requests = [];
  try {
    // A fake clock: the page's one-second poll runs only when a test moves
    // time on, so no scenario races the poll.
    await context.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
    await context.clock.pauseAt(new Date("2026-01-01T00:00:01Z"));
    await context.addInitScript(installHost, cfg);
    await context.route("**/*", (route) => {
      requests.push(route.request().url());
      if (route.request().url() === pageURL) {
        return route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html });
      }
      return route.abort();
    });
    const page = await context.newPage();
    await page.goto(pageURL);
    if (!cfg.silent) await page.waitForFunction(() => window.__host.calls.length > 0);
    await fn(page, requests);
  } finally {
    await context.close();
  }
}

const btn = (page, name) => page.getByRole("button", { name, exact: true });
const text = (page, sel) => page.locator(sel).innerText();
const calls = (page) => page.evaluate(() => window.__host.calls);
const setSnap = (page, s) => page.evaluate((s) => { window.__host.snap = s; }, s);
async function redraw(page, s) {
  await setSnap(page, s);
  await page.clock.runFor(1000);
  await page.waitForFunction((v) => document.getElementById("ver").textContent === v, s.version);
}

test("markup before the first answer and a self-contained page", async () => {
  await withPage({ silent: true, snap: snap() }, async (page, requests) => {
    assert.equal(await page.title(), "Tavro by KALVE");
    assert.equal(await page.getAttribute("html", "lang"), "ru");
    assert.equal(await text(page, "#state"), "Отключено");
    assert.equal(await text(page, "#stateSub"), "Выберите профиль и нажмите Подключить");
    assert.equal(await text(page, "#btnToggle"), "Подключить");
    assert.match(await text(page, "#connectHint"), /^При подключении на секунду могут мелькнуть чёрные окна консоли/);
    assert.equal(await text(page, "#activeMeta"), "Нет профиля. Импортируйте конфиг из кабинета.");
    assert.equal(await page.locator("#infoMeta").textContent(), "Нет данных");
    assert.equal(await page.locator("#importBox").isVisible(), false);
    assert.equal(await page.locator("#err").isVisible(), false);
    assert.equal(await page.getAttribute("#infoDetails", "open"), null);
    assert.equal(await page.getAttribute("#creds", "placeholder"), "tavro://connect?...");
    const footer = await page.locator("footer div").allInnerTexts();
    assert.deepEqual(footer, [
      "Запускайте от имени администратора (нужно для TUN).",
      "Свернуть или × — в трей. Выход — через меню иконки в трее.",
      "Краткие вспышки консоли при Connect — ожидаемо (TUN/маршруты).",
      "Протокол tavro:// регистрируется при запуске.",
    ]);
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, "rgb(11, 15, 19)");
    assert.deepEqual(requests, [pageURL], "the page fetches nothing");
  });
});

test("each status draws its dot, label, button and sub-text", async () => {
  const rows = [
    [{ status: "connected", name: "Офис", server: "s1" }, "on", "Подключено", "Отключить", "outline", false, "Профиль «Офис»"],
    [{ status: "connected", server: "s1" }, "on", "Подключено", "Отключить", "outline", false, "s1"],
    [{ status: "connected" }, "on", "Подключено", "Отключить", "outline", false, ""],
    [{ status: "connecting", name: "Офис" }, "busy", "Подключение…", "Отключить", "outline", false, "Устанавливаем туннель"],
    [{ status: "reconnecting", name: "Офис" }, "busy", "Переподключение…", "Отключить", "outline", false,
      "Связь с сервером прервалась, подключаемся снова"],
    [{ status: "blocked", error: "tls dial: connection refused" }, "bad", "Трафик заблокирован: нет соединения с VPN",
      "Отключить", "outline", false, "tls dial: connection refused"],
    [{ status: "error", server: "s1" }, "bad", "Ошибка", "Подключить", "primary", false, "s1"],
    [{ status: "error" }, "bad", "Ошибка", "Подключить", "primary", false, "Проверьте профиль и права администратора"],
    [{ status: "error", profiles: [] }, "bad", "Ошибка", "Подключить", "primary", false, "Проверьте профиль и права администратора"],
    [{ status: "disconnected", profiles: [profA] }, "", "Отключено", "Подключить", "primary", false, "Готово к подключению"],
    [{ status: "disconnected" }, "", "Отключено", "Подключить", "primary", true, "Импортируйте конфиг или откройте кабинет"],
    [{ status: "weird", profiles: [profA] }, "", "Отключено", "Подключить", "primary", false, "Готово к подключению"],
  ];
  await withPage({ snap: snap() }, async (page) => {
    let n = 0;
    for (const [over, dot, state, button, look, disabled, sub] of rows) {
      const s = snap({ ...over, version: `v${n++}` });
      await redraw(page, s);
      const got = await page.evaluate(() => ({
        dot: document.getElementById("dot").className,
        state: document.getElementById("state").textContent,
        button: document.getElementById("btnToggle").textContent,
        look: document.getElementById("btnToggle").className,
        disabled: document.getElementById("btnToggle").disabled,
        sub: document.getElementById("stateSub").textContent,
      }));
      assert.deepEqual(got, { dot: ("dot " + dot).trim(), state, button, look, disabled, sub }, JSON.stringify(over));
    }
    // The pulse of "connecting" and the danger dot are real styles.
    await redraw(page, snap({ status: "connecting", version: "p" }));
    const anim = await page.evaluate(() => getComputedStyle(document.getElementById("dot")).animationDuration);
    assert.equal(anim, "1.1s");
  });
});

test("empty list shows the site host and disables connecting", async () => {
  await withPage({ snap: snap() }, async (page) => {
    const line = await text(page, "#profiles");
    assert.equal(line, `Список пуст. Добавьте конфиг вручную или скачайте файл в кабинете на ${siteHost}.`);
    assert.equal(await page.locator("#btnToggle").isDisabled(), true);
    assert.equal(await text(page, "#activeMeta"), "Нет профиля. Импортируйте конфиг из кабинета.");
    assert.equal(await text(page, "#ver"), "0.2.5");
  });
});

test("snapshot texts are shown literally and ids reach the host unchanged", async () => {
  const evil = {
    id: `x"><img src=x onerror="window.__pwned=1">'\\`,
    label: `<b>bold</b> & "q"`,
    server: `<script>window.__pwned=2</script>`,
    address: `1.2.3.4 & <i>`,
    active: true,
  };
  const s = snap({
    profiles: [evil, profB], activeId: evil.id, server: "<s>", address: "a&b",
    dns: ["<x>", "1.1.1.1"], status: "connected", connectedAt: "2026-01-02T03:04:05Z",
  });
  await withPage({ snap: s }, async (page) => {
    await page.waitForSelector(".row");
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator("#profiles img, #profiles script, #profiles i, #activeMeta i").count(), 0);
    const first = page.locator(".row").first();
    assert.equal(await first.locator("b").innerText(), `<b>bold</b> & "q"`);
    assert.match(await first.innerText(), / · активен/);
    assert.equal(await first.locator(".server").innerText(), evil.server);
    assert.equal(await page.locator(".row.active").count(), 1);
    assert.equal(await page.getAttribute(".row .del", "title"), "Удалить");
    const active = await text(page, "#activeMeta");
    assert.match(active, /Имя\s+<b>bold<\/b> & "q"/);
    assert.match(active, /IP\s+1\.2\.3\.4 & <i>/);
    const info = await page.locator("#infoMeta").textContent();
    assert.match(info, /Сервер<s>/);
    assert.match(info, /Адресa&b/);
    assert.match(info, /DNS<x>, 1\.1\.1\.1/);

    // A click on the active row while connected asks nothing; a click on
    // "×" asks in the row, and "Удалить" deletes with the raw id, without
    // also selecting.
    await first.locator(".body").click();
    assert.equal(await page.locator(".row .q").count(), 0);
    await page.locator(".row .del").first().click();
    assert.equal(await page.locator(".row").first().locator(".q").innerText(), `Удалить профиль «<b>bold</b> & "q"»?`);
    await btn(page, "Удалить").click();
    await page.waitForFunction(() => window.__host.calls.some((c) => c.name === "deleteProfile"));
    const made = (await calls(page)).filter((c) => c.name !== "getStatus");
    assert.deepEqual(made, [{ name: "deleteProfile", args: [evil.id] }]);
  });
});

test("connection details: missing values show a dash", async () => {
  await withPage({ snap: snap({ status: "disconnected", profiles: [profB], dns: [] }) }, async (page) => {
    await page.click("#infoDetails summary");
    assert.equal(await page.getAttribute("#infoDetails", "open"), "");
    const kv = async () => page.locator("#infoMeta .kv").allInnerTexts();
    assert.deepEqual((await kv()).map((r) => r.replace(/\s+/g, " ")),
      ["Статус disconnected", "Сервер —", "Адрес —", "DNS —", "Сессия с —"]);
    assert.equal(await text(page, "#activeMeta"), "Нет профиля. Импортируйте конфиг из кабинета.");

    await redraw(page, snap({ status: "connected", profiles: [profB, { ...profA, active: true }], server: "vpn",
      address: "10.0.0.2/24", dns: ["1.1.1.1", "8.8.8.8"], connectedAt: "2026-01-02T03:04:05Z", version: "x" }));
    const rows = await kv();
    assert.equal(rows[3].replace(/\s+/g, " "), "DNS 1.1.1.1, 8.8.8.8");
    const when = await page.evaluate(() => new Date("2026-01-02T03:04:05Z").toLocaleString());
    assert.equal(rows[4].replace(/\s+/g, " "), "Сессия с " + when.replace(/\s+/g, " "));
    // The section stays open across redraws; the active panel shows the
    // first active profile even when it is not first in the list.
    assert.equal(await page.getAttribute("#infoDetails", "open"), "");
    assert.match(await text(page, "#activeMeta"), /Имя\s+Office/);

    await redraw(page, snap({ status: "connected", dns: undefined, version: "y" }));
    assert.equal((await kv())[3].replace(/\s+/g, " "), "DNS —");
  });
});

test("error line shows the snapshot's error and is hidden without one", async () => {
  await withPage({ snap: snap({ error: "Сервер недоступен", profiles: [profA] }) }, async (page) => {
    assert.equal(await text(page, "#err"), "Сервер недоступен");
    assert.equal(await page.locator("#err").isVisible(), true);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("err")).color), "rgb(255, 180, 186)");
    await redraw(page, snap({ profiles: [profA], version: "z" }));
    assert.equal(await page.locator("#err").isVisible(), false);
  });
});

test("import box: show, hide, import and a failed import", async () => {
  const failed = snap({ error: "Неверный формат конфига" });
  await withPage({ snap: snap(), answers: { importText: { snap: failed } } }, async (page) => {
    await btn(page, "Добавить").click();
    assert.equal(await page.locator("#importBox").isVisible(), true);
    assert.match(await text(page, "#importBox .hint"), /Вставьте tavro:\/\/, JSON или TOML из кабинета\./);
    await btn(page, "Скрыть").click();
    assert.equal(await page.locator("#importBox").isVisible(), false);

    await btn(page, "Добавить").click();
    await page.fill("#creds", "garbage <x>");
    await btn(page, "Импорт").click();
    await page.waitForFunction(() => document.getElementById("err").textContent !== "");
    assert.equal(await text(page, "#err"), "Неверный формат конфига");
    assert.equal(await page.locator("#importBox").isVisible(), false);
    // The pasted text (a private key, as a rule) does not stay in the box.
    assert.equal(await page.inputValue("#creds"), "");
    const made = (await calls(page)).filter((c) => c.name === "importText");
    assert.deepEqual(made, [{ name: "importText", args: ["garbage <x>"] }]);
  });
});

test("file and account buttons call their functions", async () => {
  const picked = snap({ profiles: [profA], version: "picked" });
  await withPage({ snap: snap(), answers: { importFile: { snap: picked }, openCabinet: { reject: "boom" } } },
    async (page) => {
      await btn(page, "Файл…").click();
      await page.waitForFunction(() => document.getElementById("ver").textContent === "picked");
      await btn(page, "Кабинет").click();
      await page.waitForFunction(() => window.__host.calls.some((c) => c.name === "openCabinet"));
      // The account page's result is not looked at.
      assert.equal(await text(page, "#err"), "");
    });
});

test("the connect button calls by the last status", async () => {
  const rows = [
    ["connected", "disconnect"], ["connecting", "disconnect"], ["reconnecting", "disconnect"], ["blocked", "disconnect"],
    ["disconnected", "connect"], ["error", "connect"],
  ];
  for (const [status, want] of rows) {
    await withPage({ snap: snap({ status, profiles: [profA] }) }, async (page) => {
      await page.click("#btnToggle");
      await page.waitForFunction((w) => window.__host.calls.some((c) => c.name === w), want);
      const names = (await calls(page)).map((c) => c.name).filter((n) => n !== "getStatus");
      assert.deepEqual(names, [want], status);
    });
  }
});

test("a rejected connect shows its text and polls at once", async () => {
  await withPage({ snap: snap({ profiles: [profA] }), answers: { connect: { reject: "bridge: boom" } } },
    async (page) => {
      // The fresh snapshot redraws the error line right away, so record
      // every text the line takes.
      await page.evaluate(() => {
        window.__errs = [];
        const el = document.getElementById("err");
        new MutationObserver(() => window.__errs.push(el.textContent))
          .observe(el, { childList: true, characterData: true, subtree: true });
      });
      const before = (await calls(page)).length;
      await btn(page, "Подключить").click();
      await page.waitForFunction(() => window.__errs.includes("bridge: boom"));
      const after = (await calls(page)).slice(before).map((c) => c.name);
      assert.deepEqual(after, ["connect", "getStatus"]);
    });
});

test("the counters under the status: totals, rate and time online", async () => {
  const up = (over) => snap({ status: "connected", profiles: [profA], bytesIn: 0, bytesOut: 0, packetsIn: 0,
    packetsOut: 0, sessionSeconds: 0, ...over });
  const shown = (page) => page.evaluate(() => ({
    visible: !document.getElementById("traffic").hidden,
    in: document.getElementById("trafficIn").textContent,
    out: document.getElementById("trafficOut").textContent,
    time: document.getElementById("trafficTime").textContent,
  }));
  const nb = "\u00a0";
  await withPage({ snap: up({ sessionSeconds: 59 }) }, async (page) => {
    assert.deepEqual(await shown(page), { visible: true, in: `0${nb}Б · 0${nb}Б/с`, out: `0${nb}Б · 0${nb}Б/с`, time: "0:59" });
    // One second later: the growth is the rate.
    await redraw(page, up({ bytesIn: 3 * 1048576, bytesOut: 2048, packetsIn: 2200, packetsOut: 40, sessionSeconds: 3725,
      version: "t1" }));
    assert.deepEqual(await shown(page),
      { visible: true, in: `3,0${nb}МБ · 3,0${nb}МБ/с`, out: `2,0${nb}КБ · 2,0${nb}КБ/с`, time: "1:02:05" });
    // Reconnecting keeps them; nothing new arrived.
    await redraw(page, up({ status: "reconnecting", bytesIn: 3 * 1048576, bytesOut: 2048, sessionSeconds: 3726,
      version: "t2" }));
    assert.equal(await text(page, "#state"), "Переподключение…");
    assert.deepEqual(await shown(page),
      { visible: true, in: `3,0${nb}МБ · 0${nb}Б/с`, out: `2,0${nb}КБ · 0${nb}Б/с`, time: "1:02:06" });
    // A new connection's smaller totals start the rate afresh.
    await redraw(page, up({ bytesIn: 500, bytesOut: 300, sessionSeconds: 1, version: "t3" }));
    assert.deepEqual(await shown(page), { visible: true, in: `500${nb}Б · 0${nb}Б/с`, out: `300${nb}Б · 0${nb}Б/с`, time: "0:01" });
    await redraw(page, snap({ status: "disconnected", profiles: [profA], version: "t4" }));
    assert.equal((await shown(page)).visible, false);
    // A snapshot without the counters (an older host) shows zeros.
    await redraw(page, snap({ status: "connected", profiles: [profA], version: "t5" }));
    assert.deepEqual(await shown(page), { visible: true, in: `0${nb}Б · 0${nb}Б/с`, out: `0${nb}Б · 0${nb}Б/с`, time: "0:00" });
  });
});

test("the settings follow the snapshot and are changed through the host", async () => {
  const rows = [["Переподключаться автоматически", "setReconnect", "reconnect"],
    ["Блокировать трафик без VPN", "setKillSwitch", "killSwitch"],
    ["Разрешить локальную сеть", "setAllowLan", "allowLan"],
    ["Запускать при входе в систему", "setAutostart", "autostart"],
    ["Подключаться при запуске", "setConnectOnStart", "connectOnStart"]];
  for (const [label, fn, key] of rows) {
    await withPage({ snap: snap({ profiles: [profA] }), answers: { [fn]: { snap: snap({ profiles: [profA], [key]: true }) } } },
      async (page) => {
        const box = page.getByLabel(label);
        assert.equal(await box.isChecked(), false);
        await box.click();
        await page.waitForFunction((f) => window.__host.calls.some((c) => c.name === f), fn);
        const set = (await calls(page)).filter((c) => c.name.startsWith("set"));
        assert.deepEqual(set.map((c) => [c.name, c.args]), [[fn, ["true"]]]);
        assert.equal(await box.isChecked(), true);
        await redraw(page, snap({ profiles: [profA], [key]: false, version: "r1" }));
        assert.equal(await box.isChecked(), false);
      });
  }
});

test("the page polls getStatus every second", async () => {
  await withPage({ snap: snap() }, async (page) => {
    const polls = async () => (await calls(page)).filter((c) => c.name === "getStatus").length;
    assert.equal(await polls(), 1);
    await page.clock.runFor(999);
    assert.equal(await polls(), 1);
    await page.clock.runFor(2001);
    assert.equal(await polls(), 4);
  });
});

test("an action's error stays through polls until the next action, with its text under it", async () => {
  const failed = snap({ error: "empty credentials", detail: "empty credentials" });
  const worded = snap({ error: "Некорректный конфиг.", detail: "toml credentials: line 1, column 6: bad" });
  const added = snap({ profiles: [profA], notice: "Добавлен профиль «Office»." });
  await withPage({ snap: snap(), answers: { importText: { once: failed } } }, async (page) => {
    await btn(page, "Добавить").click();
    await page.fill("#creds", "x");
    await btn(page, "Импорт").click();
    // No wording matched: a plain line of its own, the text under it.
    await page.waitForFunction(() => document.getElementById("errMsg").textContent !== "");
    assert.equal(await text(page, "#errMsg"), "Не удалось импортировать конфиг.");
    assert.equal(await text(page, "#errDetail"), "empty credentials");
    await page.clock.runFor(3000);
    assert.equal((await calls(page)).filter((c) => c.name === "getStatus").length, 4);
    assert.equal(await text(page, "#errMsg"), "Не удалось импортировать конфиг.");
    assert.equal(await page.locator("#err").isVisible(), true);

    await page.evaluate((w) => { window.__host.answers.importText = { once: w }; }, worded);
    await btn(page, "Добавить").click();
    await btn(page, "Импорт").click();
    await page.waitForFunction(() => document.getElementById("errDetail").textContent.startsWith("toml"));
    assert.equal(await text(page, "#errMsg"), "Некорректный конфиг.");

    // A good import clears it and the notice names the profile.
    await page.evaluate((a) => { window.__host.answers.importText = { snap: a }; }, added);
    await btn(page, "Добавить").click();
    await btn(page, "Импорт").click();
    await page.waitForFunction(() => !document.getElementById("notice").hidden);
    assert.equal(await text(page, "#notice"), "Добавлен профиль «Office».");
    assert.equal(await page.locator("#err").isVisible(), false);
  });
});

test("delete asks in the row; Отмена keeps the profile through polls", async () => {
  await withPage({ snap: snap({ profiles: [profA, profB] }) }, async (page) => {
    await page.waitForSelector(".row");
    await page.locator(".row .del").nth(1).click();
    assert.equal(await page.locator(".row").nth(1).locator(".q").innerText(), "Удалить профиль «Home»?");
    await page.clock.runFor(2000);
    assert.equal(await page.locator(".row .q").count(), 1);
    await btn(page, "Отмена").click();
    assert.equal(await page.locator(".row .q").count(), 0);
    const made = (await calls(page)).filter((c) => c.name !== "getStatus");
    assert.deepEqual(made, []);
  });
});

test("switching while connected: asked once in the row, switchProfile only after the answer", async () => {
  const up = snap({ status: "connected", activeId: "a1", profiles: [profA, profB] });
  const moved = snap({ status: "connected", activeId: "b2", version: "moved",
    profiles: [{ ...profA, active: false }, { ...profB, active: true }] });
  await withPage({ snap: up, answers: { switchProfile: { snap: moved } } }, async (page) => {
    await page.waitForSelector(".row");
    // The active row chosen again asks nothing.
    await page.locator(".row").first().click();
    assert.equal(await page.locator(".row .q").count(), 0);
    await page.locator(".row").nth(1).click();
    assert.equal(await page.locator(".row").nth(1).locator(".q").innerText(), "Переключиться на «Home»?");
    // Held through the polls; Отмена calls nothing.
    await page.clock.runFor(2000);
    assert.equal(await page.locator(".row .q").count(), 1);
    await btn(page, "Отмена").click();
    assert.equal(await page.locator(".row .q").count(), 0);
    assert.deepEqual((await calls(page)).filter((c) => c.name !== "getStatus"), []);
    // By keyboard: Enter asks, Escape takes the question back.
    await page.locator(".row").nth(1).focus();
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Переключиться");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".row .q").count(), 0);
    assert.deepEqual((await calls(page)).filter((c) => c.name !== "getStatus"), []);
    await page.locator(".row").nth(1).click();
    await btn(page, "Переключиться").click();
    await page.waitForFunction(() => document.getElementById("ver").textContent === "moved");
    const made = (await calls(page)).filter((c) => c.name !== "getStatus").map((c) => [c.name, c.args]);
    assert.deepEqual(made, [["switchProfile", ["b2"]]]);
    assert.equal(await page.locator(".row .q").count(), 0);
  });
  // Chosen in the tray: the poll brings the question, once; a profile that
  // came by a link names its server in it; a failed connect is shown.
  const failed = snap({ status: "error", activeId: "b2", error: "Сервер не отвечает", detail: "tls dial: refused",
    profiles: [{ ...profA, active: false }, { ...profB, active: true }] });
  const linked = { ...profB, confirm: true };
  await withPage({ snap: snap({ status: "connected", activeId: "a1", profiles: [profA, linked] }),
    answers: { switchProfile: { snap: failed } } }, async (page) => {
    await page.waitForSelector(".row");
    await redraw(page, snap({ status: "connected", activeId: "a1", profiles: [profA, linked], askSwitch: "b2",
      version: "asked" }));
    assert.equal(await page.locator(".row").nth(1).locator(".q").innerText(),
      "Переключиться на «Home»?\nПрофиль получен по ссылке: первое подключение к home.example.");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Переключиться");
    await redraw(page, snap({ status: "connected", activeId: "a1", profiles: [profA, linked], version: "later" }));
    assert.equal(await page.locator(".row .q").count(), 1);
    await btn(page, "Отмена").click();
    await redraw(page, snap({ status: "connected", activeId: "a1", profiles: [profA, linked], version: "again" }));
    assert.equal(await page.locator(".row .q").count(), 0);
    await page.locator(".row").nth(1).click();
    await btn(page, "Переключиться").click();
    await page.waitForFunction(() => !document.getElementById("err").hidden);
    assert.equal(await text(page, "#errMsg"), "Сервер не отвечает");
    assert.equal(await text(page, "#state"), "Ошибка");
    const made = (await calls(page)).filter((c) => c.name !== "getStatus").map((c) => [c.name, c.args]);
    assert.deepEqual(made, [["switchProfile", ["b2"]]]);
  });
});

test("a profile that came by a link asks before its first connect and warns when insecure", async () => {
  const deep = { ...profA, label: "Deep", server: "deep.example:443", confirm: true, insecure: true };
  const s = snap({ profiles: [deep], notice: "Профиль «Deep» (сервер deep.example:443) получен по ссылке и выбран." });
  await withPage({ snap: s }, async (page) => {
    await page.waitForFunction(() => !document.getElementById("notice").hidden);
    assert.match(await text(page, "#notice"), /«Deep».*deep\.example:443/);
    assert.match(await text(page, "#activeMeta"), /Проверка сертификата сервера для этого профиля отключена/);
    await btn(page, "Подключить").click();
    assert.equal(await text(page, "#confirmText"), "Подключиться к deep.example:443?");
    await page.clock.runFor(1000);
    assert.equal(await page.locator("#confirmBox").isVisible(), true);
    await btn(page, "Отмена").click();
    assert.equal(await page.locator("#confirmBox").isVisible(), false);
    await btn(page, "Подключить").click();
    await btn(page, "Да, подключить").click();
    await page.waitForFunction(() => window.__host.calls.some((c) => c.name === "connect"));
    const made = (await calls(page)).filter((c) => c.name !== "getStatus").map((c) => c.name);
    assert.deepEqual(made, ["connect"]);
  });
  // Without the mark the button connects at once.
  await withPage({ snap: snap({ profiles: [profA] }) }, async (page) => {
    await btn(page, "Подключить").click();
    await page.waitForFunction(() => window.__host.calls.some((c) => c.name === "connect"));
    assert.equal(await page.locator("#confirmBox").isVisible(), false);
    assert.doesNotMatch(await text(page, "#activeMeta"), /отключена/);
  });
});

test("an import empties the text box, failed or not", async () => {
  const added = snap({ profiles: [profA], notice: "Добавлен профиль «Office»." });
  await withPage({ snap: snap(), answers: { importText: { snap: added } } }, async (page) => {
    await btn(page, "Добавить").click();
    await page.fill("#creds", "tavro://connect?server=s&ckey=SECRET");
    await btn(page, "Импорт").click();
    await page.waitForFunction(() => !document.getElementById("notice").hidden);
    await btn(page, "Добавить").click();
    assert.equal(await page.inputValue("#creds"), "");
    const made = (await calls(page)).filter((c) => c.name === "importText");
    assert.deepEqual(made, [{ name: "importText", args: ["tavro://connect?server=s&ckey=SECRET"] }]);
  });
});

test("profile rows by keyboard: Tab reaches them, Enter chooses, Delete asks as × does", async () => {
  await withPage({ snap: snap({ profiles: [profA, profB] }) }, async (page) => {
    await page.waitForSelector(".row");
    await page.focus("#btnToggle");
    const focusedRow = () => page.evaluate(() => {
      const el = document.activeElement;
      return el && el.classList.contains("row") ? el.dataset.id : null;
    });
    // Tab goes row, its ×, next row.
    for (let i = 0; i < 8 && (await focusedRow()) !== "b2"; i++) await page.keyboard.press("Tab");
    assert.equal(await focusedRow(), "b2");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__host.calls.some((c) => c.name === "selectProfile"));
    assert.deepEqual((await calls(page)).filter((c) => c.name === "selectProfile")[0].args, ["b2"]);
    // A poll that redraws the list keeps the keyboard on the row.
    await redraw(page, snap({ profiles: [{ ...profA, active: false }, { ...profB, active: true }], version: "v2" }));
    assert.equal(await focusedRow(), "b2");

    await page.keyboard.press("Delete");
    assert.equal(await page.locator(".row").nth(1).locator(".q").innerText(), "Удалить профиль «Home»?");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.act), "delete");
    // Escape takes the question back, with nothing deleted.
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".row .q").count(), 0);
    assert.equal(await focusedRow(), "b2");
    await page.keyboard.press("Delete");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__host.calls.some((c) => c.name === "deleteProfile"));
    const made = (await calls(page)).filter((c) => c.name !== "getStatus");
    assert.deepEqual(made, [{ name: "selectProfile", args: ["b2"] }, { name: "deleteProfile", args: ["b2"] }]);
  });
});

test("what the host tells by itself: a bad link in red with its text, notices as given", async () => {
  const link = snap({
    profiles: [profA],
    error: "Ссылка tavro:// не импортирована. В ней не хватает данных или они неверны: возьмите новую ссылку в кабинете.",
    detail: "server is required",
  });
  await withPage({ snap: link }, async (page) => {
    await page.waitForFunction(() => !document.getElementById("err").hidden);
    assert.match(await text(page, "#errMsg"), /^Ссылка tavro:\/\/ не импортирована\./);
    assert.equal(await text(page, "#errDetail"), "server is required");
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("err")).color), "rgb(255, 180, 186)");
    assert.equal(await page.locator("#notice").isVisible(), false);
  });
  const notices = [
    "Профиль «B» (сервер b.example) получен по ссылке и добавлен. Выбрать его можно после отключения.",
    "Файл профилей повреждён и сохранён как /home/u/.config/Tavro/profiles.json.broken-1; профили нужно импортировать заново.",
  ];
  for (const notice of notices) {
    await withPage({ snap: snap({ status: "connected", profiles: [profA], notice }) }, async (page) => {
      await page.waitForFunction(() => !document.getElementById("notice").hidden);
      assert.equal(await text(page, "#notice"), notice);
      assert.equal(await page.locator("#err").isVisible(), false);
    });
  }
  // Reconnecting turned off while it dials again: the host's answer says so.
  const stopped = "Автоматическое переподключение выключено: новых попыток не будет, туннель будет отключён.";
  const retrying = snap({ status: "reconnecting", reconnect: true, profiles: [profA] });
  const answer = { ...retrying, reconnect: false, notice: stopped };
  await withPage({ snap: retrying, answers: { setReconnect: { once: answer } } }, async (page) => {
    await page.locator("#optReconnect").uncheck();
    await page.waitForFunction(() => !document.getElementById("notice").hidden);
    assert.equal(await text(page, "#notice"), stopped);
    assert.deepEqual((await calls(page)).filter((c) => c.name === "setReconnect")[0].args, ["false"]);
  });
});

test("the start-up notice: its lines, the restart button where offered, a refusal shown under it", async () => {
  const rights = "Для подключения нужны права администратора.";
  const changed = "Сеть может быть всё ещё изменена после аварийного завершения. Чтобы вернуть её, нажмите «Перезапустить от имени администратора» или выполните «tavro-client down» от имени администратора.";
  const noRights = snap({ profiles: [profA], activeId: "a1", startNotice: rights + "\n" + changed, restartAdmin: true });
  const refused = { ...noRights, error: "Перезапуск отменён: права администратора не получены." };
  await withPage({ snap: noRights, answers: { restartAsAdmin: { once: refused } } }, async (page) => {
    await page.waitForFunction(() => !document.getElementById("startup").hidden);
    assert.equal(await text(page, "#startupText"), rights + "\n" + changed);
    await btn(page, "Перезапустить от имени администратора").click();
    await page.waitForFunction(() => !document.getElementById("err").hidden);
    assert.equal(await text(page, "#errMsg"), "Перезапуск отменён: права администратора не получены.");
    assert.deepEqual((await calls(page)).filter((c) => c.name === "restartAsAdmin")[0].args, []);
    // The notice stays through polls, beside the refusal.
    await redraw(page, { ...noRights, version: "0.2.6" });
    assert.equal(await page.locator("#startup").isVisible(), true);
    assert.equal(await page.locator("#err").isVisible(), true);
  });
  // Linux: the rights line alone, no restart.
  const root = snap({ startNotice: "Для подключения нужны права root: запустите Tavro от имени root." });
  await withPage({ snap: root }, async (page) => {
    await page.waitForFunction(() => !document.getElementById("startup").hidden);
    assert.equal(await btn(page, "Перезапустить от имени администратора").isVisible(), false);
  });
  // After the repair: the line, the kept block with its disconnect, and
  // nothing once the host stops telling.
  const repaired = snap({ status: "blocked", profiles: [profA], activeId: "a1",
    startNotice: "Сеть восстановлена после аварийного завершения" });
  await withPage({ snap: repaired }, async (page) => {
    await page.waitForFunction(() => !document.getElementById("startup").hidden);
    assert.equal(await text(page, "#startupText"), "Сеть восстановлена после аварийного завершения");
    assert.equal(await btn(page, "Перезапустить от имени администратора").isVisible(), false);
    await btn(page, "Отключить").click();
    await page.waitForFunction(() => window.__host.calls.some((c) => c.name === "disconnect"));
    await redraw(page, snap({ profiles: [profA], activeId: "a1", version: "0.2.7" }));
    assert.equal(await page.locator("#startup").isVisible(), false);
  });
});

test("rename: the pencil and a double click edit the name in its row; Enter saves, Escape leaves it", async () => {
  const renamed = snap({ profiles: [profA, { ...profB, label: "Дача" }], version: "renamed" });
  await withPage({ snap: snap({ profiles: [profA, profB] }), answers: { renameProfile: { snap: renamed } } },
    async (page) => {
      await page.waitForSelector(".row");
      await page.getByRole("button", { name: "Переименовать" }).nth(1).click();
      const input = page.getByLabel("Новое имя профиля");
      assert.equal(await input.inputValue(), "Home");
      assert.equal(await page.evaluate(() => document.activeElement.dataset.act), "name");
      // What the user types survives the polls that redraw the list.
      await input.fill("Дача");
      await page.clock.runFor(2000);
      assert.equal(await input.inputValue(), "Дача");
      await input.press("Enter");
      await page.waitForFunction(() => document.getElementById("ver").textContent === "renamed");
      assert.equal(await page.locator(".row b").nth(1).innerText(), "Дача");
      assert.equal(await page.locator(".rename").count(), 0);

      // Double click: no choice is made by its second click, Escape calls nothing.
      await page.locator(".row .server").first().dblclick();
      assert.equal(await page.getByLabel("Новое имя профиля").inputValue(), "Office");
      await page.getByLabel("Новое имя профиля").press("Escape");
      assert.equal(await page.locator(".rename").count(), 0);
      await btn(page, "Переименовать").first().click();
      await page.getByLabel("Новое имя профиля").fill("x");
      await btn(page, "Отмена").click();
      const made = (await calls(page)).filter((c) => c.name !== "getStatus").map((c) => [c.name, c.args]);
      assert.deepEqual(made, [["renameProfile", ["b2", "Дача"]], ["selectProfile", ["a1"]]]);
    });
  // A refused name is held on screen like any action's error.
  const refused = snap({ profiles: [profA], error: "имя профиля не может быть пустым",
    detail: "имя профиля не может быть пустым" });
  await withPage({ snap: snap({ profiles: [profA] }), answers: { renameProfile: { once: refused } } }, async (page) => {
    await btn(page, "Переименовать").click();
    await page.getByLabel("Новое имя профиля").fill("  ");
    await btn(page, "Сохранить").click();
    await page.waitForFunction(() => !document.getElementById("err").hidden);
    assert.equal(await text(page, "#errMsg"), "имя профиля не может быть пустым");
  });
});

test("the log: fetched only while open, newest last; the diagnostics go to the clipboard", async () => {
  const diag = "tavro-client 0.2.5 (OpenSSL 3.0.15)\nsystem: Linux\nstatus: disconnected\n";
  await withPage({ snap: snap(), diag }, async (page) => {
    await page.evaluate(() => {
      window.__host.log = ["2026/01/01 00:00:00 tavro-client: one", "2026/01/01 00:00:01 tavro-client: two"];
      // The page is not a secure one here, as in the window: it copies
      // through a selected text area; what that held is what was copied.
      document.execCommand = (cmd) => {
        const ta = document.body.lastElementChild;
        window.__copied = cmd === "copy" && ta.tagName === "TEXTAREA" ? ta.value : null;
        return true;
      };
    });
    await page.clock.runFor(2000);
    const logCalls = async () => (await calls(page)).filter((c) => c.name === "getLog").length;
    assert.equal(await logCalls(), 0, "closed: not fetched");
    await page.getByText("Журнал").click();
    await page.waitForFunction(() => document.getElementById("log").textContent.endsWith("two"));
    assert.equal(await page.locator("#log").innerText(),
      "2026/01/01 00:00:00 tavro-client: one\n2026/01/01 00:00:01 tavro-client: two");
    await page.evaluate(() => window.__host.log.push("2026/01/01 00:00:02 tavro-client: three"));
    await page.clock.runFor(1000);
    await page.waitForFunction(() => document.getElementById("log").textContent.endsWith("three"));

    await btn(page, "Скопировать диагностику").click();
    await page.waitForFunction(() => document.getElementById("copied").textContent !== "");
    assert.equal(await text(page, "#copied"), "Скопировано");
    assert.equal(await page.evaluate(() => window.__copied), diag);
    assert.equal(await page.locator("textarea[readonly]").count(), 0, "the helper is gone");

    // Closed again: no more fetching.
    await page.getByText("Журнал").click();
    const n = await logCalls();
    await page.clock.runFor(3000);
    assert.equal(await logCalls(), n);
  });
});
