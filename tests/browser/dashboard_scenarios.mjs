// Drives the dashboard of a running agent in headless Chromium (the system's
// own, through playwright-core): `node dashboard_scenarios.mjs <scenario>`. Exits 0
// when the scenario holds; otherwise prints why and exits 1.
//
// Environment: VORN_AGENT_PID and VORN_AGENT_CWD (the agent under test),
// VORN_CLOUD_WEB_HOST, VORN_ARTIFACTS (folder for screenshots), and for the
// "logs" scenario VORN_LOG_PATHS (a JSON array: the two log files, as the
// agent names them).
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

const BASE = "http://127.0.0.1:48731";
const TIMEOUT_MS = 20000;

const LABELS = {
  wb_preflight: "WB preflight",
  wb_audit: "WB audit",
  spruthub_discovery: "SprutHub discovery",
  spruthub_audit: "SprutHub read-only audit",
  spruthub_structure: "SprutHub read-only data structure",
  spruthub_preview: "SprutHub read-only import preview",
  wb_backup: "WB backup",
  connect_existing: "Connect existing Gateway",
  install_new: "Install new Gateway",
  replace_after_backup: "Replace after backup",
  remove_gateway: "Remove VORN Gateway",
  local_dashboard: "Local dashboard",
};

const START_NOTICE =
  "Start внутри dashboard проверяет запущенный локальный сервис. Если Agent полностью " +
  "остановлен, открой VORN Agent из Applications, Start Menu или через стартовый скрипт.";
const NO_LOGS =
  "Логи пока не найдены. Они появятся после запуска Agent через установщик или после " +
  "ручной диагностики.";
const ASK_FOR_IP = "Введи IP Wiren Board. Автоматически к реальному WB не подключаюсь.";
const RESTART_QUESTION = "Перезапустить VORN Agent на этом компьютере?";
const STOP_QUESTION =
  "Остановить VORN Agent? Virized перестанет видеть локальный Agent, пока ты не запустишь его снова.";
const STOPPING_NOTICE =
  "Agent останавливается. Для запуска открой VORN Agent из Applications/Start Menu или " +
  "выполни scripts/start-agent.sh.";
const SLOW_RESTART =
  "Перезапуск занимает дольше обычного. Открой Agent из приложения или стартового скрипта.";
const BUTTONS = ["#startButton", "#restartButton", "#stopButton"];

// Every request the page sends, as "METHOD /path".
function recordRequests(page) {
  const sent = [];
  page.on("request", (request) => {
    sent.push(request.method() + " " + new URL(request.url()).pathname);
  });
  return sent;
}

// The texts that #controlMessage and #stateText take, in the order they
// change, kept in sessionStorage so that they outlive a reload of the tab.
async function recordMessages(page) {
  await page.addInitScript(() => {
    document.addEventListener("DOMContentLoaded", () => {
      new MutationObserver((changes) => {
        const seen = JSON.parse(sessionStorage.getItem("seen") || "[]");
        for (const change of changes) {
          const node = change.target.nodeType === Node.ELEMENT_NODE ? change.target : change.target.parentElement;
          const watched = node && node.closest("#controlMessage, #stateText");
          if (watched) seen.push(watched.id + ": " + watched.textContent);
        }
        sessionStorage.setItem("seen", JSON.stringify(seen));
      }).observe(document.body, { childList: true, characterData: true, subtree: true });
    });
  });
}

const seenMessages = (page) => page.evaluate(() => JSON.parse(sessionStorage.getItem("seen") || "[]"));
const text = (page, selector) => page.locator(selector).textContent();
const disabledButtons = (page) =>
  Promise.all(BUTTONS.map((selector) => page.locator(selector).isDisabled()));

// A request sent and answered after everything before it: requests the page
// would have sent by then are recorded.
async function settle(page) {
  await page.evaluate(() => fetch("/health").then((answer) => answer.status));
}

async function healthRecord(page) {
  const answer = await page.request.get(BASE + "/health");
  assert.equal(answer.status(), 200);
  return answer.json();
}

async function metrics(page, card) {
  return page.locator(card + " .metric").evaluateAll((nodes) =>
    nodes.map((node) => [node.querySelector("strong").textContent, node.querySelector("span").textContent])
  );
}

async function box(page, selector) {
  const found = await page.locator(selector).first().boundingBox();
  assert.ok(found, "no box for " + selector);
  return found;
}

// The words of the page's own text (outside code and log boxes) that the
// browser laid out across two lines, or past the edge of the box they stand
// in, each as "word (where)". A word is a run of non-blank characters; it
// may go on on the next line just after a hyphen or a slash, so the pieces
// that must each stay on one line end there.
async function brokenWords(page) {
  return page.evaluate(() => {
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!/\S/.test(node.data) || parent.closest("code, pre, script, style")) continue;
      const frame = (parent.closest(".metric, .card, .sidebar, .topbar") || document.body).getBoundingClientRect();
      for (const piece of node.data.matchAll(/[^\s\-\/]*[\-\/]|[^\s\-\/]+/g)) {
        const range = document.createRange();
        range.setStart(node, piece.index);
        range.setEnd(node, piece.index + piece[0].length);
        const rects = [...range.getClientRects()].filter((rect) => rect.width > 0);
        if (rects.length === 0) continue;
        // Boxes of one line overlap in height (a fall-back font may sit a
        // little higher or lower); a box wholly below another is a new line.
        const lowestTop = Math.max(...rects.map((rect) => rect.top));
        const highestBottom = Math.min(...rects.map((rect) => rect.bottom));
        const left = Math.min(...rects.map((rect) => rect.left));
        const right = Math.max(...rects.map((rect) => rect.right));
        const where = parent.tagName.toLowerCase() + (parent.className ? "." + parent.className : "");
        if (lowestTop >= highestBottom) found.push(piece[0] + " (across lines in " + where + ")");
        else if (left < frame.left - 0.5 || right > frame.right + 0.5) {
          found.push(piece[0] + " (outside its box in " + where + ")");
        }
      }
    }
    return found;
  });
}

// Whether the input shows its placeholder whole.
async function placeholderFits(page, selector) {
  return page.locator(selector).evaluate((input) => {
    const style = getComputedStyle(input);
    const context = document.createElement("canvas").getContext("2d");
    context.font = style.font;
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return context.measureText(input.placeholder).width <= room;
  });
}

const distinct = (values) => new Set(values.map((value) => Math.round(value))).size;

const scenarios = {
  async structure(page) {
    const record = await healthRecord(page);
    const sent = recordRequests(page);
    const logo = [];
    page.on("response", (answer) => {
      if (new URL(answer.url()).pathname === "/logo.png") logo.push(answer.headers()["content-type"]);
    });
    for (const path of ["/", "/dashboard"]) {
      sent.length = 0;
      const answer = await page.goto(BASE + path, { waitUntil: "load" });
      assert.equal(answer.status(), 200, path);
      assert.equal(await page.title(), "VORN Agent");
      assert.equal(await page.evaluate(() => document.documentElement.lang), "ru");
      assert.equal(await text(page, "h1"), "VORN Agent");
      assert.equal(await text(page, ".subtitle"), "http://127.0.0.1:48731 · только localhost");
      assert.equal(await text(page, "#statePill #stateText"), "Running");
      assert.equal(await page.locator("#statePill .dot").count(), 1);
      assert.deepEqual(
        await page.locator("main > section > h2").allTextContents(),
        ["Status", "Local API", "Diagnostics", "Capabilities", "Logs"]
      );
      assert.deepEqual(
        await page.locator("main > section").evaluateAll((nodes) => nodes.map((node) => node.id)),
        ["status", "", "diagnostics", "", "logs"]
      );
      assert.equal(await text(page, ".sidebar .side-title"), "Agent");
      assert.deepEqual(
        await page.locator(".sidebar nav a").evaluateAll((links) =>
          links.map((link) => [
            link.querySelector("span").textContent,
            link.querySelector("small").textContent,
            link.getAttribute("href"),
            link.classList.contains("active"),
          ])
        ),
        [
          ["Status", "live", "#status", true],
          ["Diagnostics", "read-only", "#diagnostics", false],
          ["Logs", "masked", "#logs", false],
        ]
      );
      assert.equal(
        await text(page, ".sidebar .notice"),
        "Пароли и токены не показываются в dashboard и маскируются в логах."
      );
      assert.deepEqual(
        await page.locator("#status .actions > *").evaluateAll((nodes) =>
          nodes.map((node) => [
            node.id || node.tagName,
            node.textContent,
            node.getAttribute("href"),
            node.getAttribute("target"),
            (node.getAttribute("rel") || "").includes("noreferrer"),
          ])
        ),
        [
          ["startButton", "Start", null, null, false],
          ["restartButton", "Restart", null, null, false],
          ["stopButton", "Stop", null, null, false],
          ["A", "Health JSON", "/health", "_blank", true],
          ["A", "Status JSON", "/v1/status", "_blank", true],
          ["A", "Open Virized", "https://" + process.env.VORN_CLOUD_WEB_HOST + "/integrator", "_blank", true],
        ]
      );
      assert.equal(await text(page, "#controlMessage"), START_NOTICE);
      assert.equal(
        await page.locator("main > section").nth(1).locator(".notice").textContent(),
        "Cloud не ходит в локальные IP объекта. Virized общается с Agent на этом компьютере, " +
          "Agent уже находится в сети объекта."
      );
      assert.equal(
        await text(page, "#diagnostics p"),
        "WB preflight проверяет доступность портов и локальный Gateway. Действие запускается только вручную."
      );
      assert.equal(await page.locator("#wbHost").getAttribute("placeholder"), "WB IP, например 192.168.0.220");
      assert.equal(await page.locator("#wbHost").getAttribute("autocomplete"), "off");
      assert.equal(await text(page, "#diagnostics button"), "Run preflight");
      assert.equal(await page.locator("#wbResult").evaluate((node) => node.tagName), "PRE");
      assert.equal(await text(page, "#wbResult"), "Результат появится здесь.");

      // The status values, from the record the page was built from.
      const status = await metrics(page, "#status");
      assert.deepEqual(
        status.map(([, label]) => label),
        ["version", "service state", "uptime", "process id"]
      );
      assert.deepEqual(status[0], [record.version, "version"]);
      assert.deepEqual(status[1], ["running", "service state"]);
      assert.match(status[2][0], /^(\d+s|\d+m \d+s)$/);
      assert.deepEqual(status[3], [process.env.VORN_AGENT_PID, "process id"]);
      assert.deepEqual(await metrics(page, "main > section:nth-child(2)"), [
        [record.host, "bind host"],
        ["48731", "port"],
        [record.system, "system"],
        [record.python, "python"],
      ]);

      // Besides the page itself, only the logo.
      assert.deepEqual(sent, ["GET " + path, "GET /logo.png"]);
      const image = page.locator("header img");
      assert.equal(await image.getAttribute("alt"), "VORN");
      assert.equal((await image.boundingBox()).width, 122);
      assert.ok(await image.evaluate((node) => node.complete && node.naturalWidth > 0), "logo not shown");
    }
    // The logo is the PNG beside the program (the cache may answer the second page).
    assert.equal(logo[0], "image/png");
  },

  async capabilities(page) {
    const record = await healthRecord(page);
    await page.goto(BASE + "/");
    const rows = await page.locator(".capabilities tr").evaluateAll((trs) =>
      trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].querySelector("code").textContent])
    );
    assert.equal(record.capabilities.length, 12);
    assert.deepEqual(
      rows,
      record.capabilities.map((id) => [LABELS[id], id])
    );
  },

  async logs(page) {
    await page.goto(BASE + "/");
    assert.equal(await text(page, "#logs > p"), "Рабочая папка: " + process.env.VORN_AGENT_CWD);
    assert.equal(await page.locator("#logs > p code").textContent(), process.env.VORN_AGENT_CWD);
    const blocks = await page.locator("#logs .log").evaluateAll((nodes) =>
      nodes.map((node) => [node.querySelector("h3").textContent, node.querySelector("pre").textContent])
    );
    const [out, err] = JSON.parse(process.env.VORN_LOG_PATHS);
    assert.deepEqual(blocks, [
      [out, "first line\n<script>window.injected = true</script>\n<b>bold</b> & \"quoted\""],
      [err, "Пока пусто"],
    ]);
    assert.equal(await page.locator("#logs script, #logs b").count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
  },

  async "no-logs"(page) {
    await page.goto(BASE + "/");
    assert.deepEqual(await page.locator("#logs > *").allTextContents(), [
      "Logs",
      "Рабочая папка: " + process.env.VORN_AGENT_CWD,
      NO_LOGS,
    ]);
  },

  async "preflight-blank"(page) {
    await page.goto(BASE + "/");
    const sent = recordRequests(page);
    for (const value of ["", "   \t  "]) {
      await page.fill("#wbHost", value);
      await page.click("text=Run preflight");
      assert.equal(await text(page, "#wbResult"), ASK_FOR_IP, JSON.stringify(value));
    }
    await settle(page);
    assert.deepEqual(sent, ["GET /health"]);
  },

  async preflight(page) {
    await page.goto(BASE + "/");
    const cases = [
      // Closed ports on this namespace's loopback: the agent's own answer.
      { typed: "  127.0.0.1 ", host: "127.0.0.1", fulfil: null },
      // A refusal is shown the same way.
      { typed: "127.0.0.2", host: "127.0.0.2", fulfil: { ok: false, detail: "refused <here>" } },
    ];
    for (const c of cases) {
      let shownWhileSent = null;
      let sent = null;
      await page.route("**/v1/preflight", async (route) => {
        shownWhileSent = await text(page, "#wbResult");
        sent = route.request();
        if (c.fulfil) {
          await route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify(c.fulfil) });
        } else {
          await route.continue();
        }
      });
      await page.fill("#wbHost", c.typed);
      const [answer] = await Promise.all([
        page.waitForResponse((response) => response.url().endsWith("/v1/preflight")),
        page.click("text=Run preflight"),
      ]);
      const body = await answer.json();
      const expected = JSON.stringify(body, null, 2);
      await page.waitForFunction((want) => document.getElementById("wbResult").textContent === want, expected);
      assert.equal(shownWhileSent, "Проверяю " + c.host + "...");
      assert.equal(sent.method(), "POST");
      assert.equal(sent.headers()["content-type"], "application/json");
      assert.deepEqual(sent.postDataJSON(), { host: c.host });
      if (c.fulfil) {
        assert.deepEqual(body, c.fulfil);
      } else {
        assert.equal(answer.status(), 200);
        assert.equal(body.host, "127.0.0.1");
      }
      await page.unroute("**/v1/preflight");
    }
  },

  // A controller that answers: the test host named by VORN_PREFLIGHT_HOST,
  // whose SSH server and MQTT broker listen.
  async "preflight-host"(page) {
    const host = process.env.VORN_PREFLIGHT_HOST;
    assert.ok(host, "VORN_PREFLIGHT_HOST is not set");
    await page.goto(BASE + "/");
    await page.fill("#wbHost", host);
    const [answer] = await Promise.all([
      page.waitForResponse((response) => response.url().endsWith("/v1/preflight")),
      page.click("text=Run preflight"),
    ]);
    assert.equal(answer.status(), 200);
    const body = await answer.json();
    const expected = JSON.stringify(body, null, 2);
    await page.waitForFunction((want) => document.getElementById("wbResult").textContent === want, expected);
    assert.equal(body.host, host);
    assert.equal(body.ports.service_access.ok, true);
    assert.equal(body.ports.mqtt.ok, true);
  },

  async start(page) {
    await page.goto(BASE + "/");
    const cases = [
      { abort: false, expect: null },
      { abort: true, expect: /^Agent не ответил: .+/ },
    ];
    for (const c of cases) {
      let whileSent = null;
      await page.route("**/v1/start", async (route) => {
        whileSent = [await text(page, "#controlMessage"), await disabledButtons(page)];
        await (c.abort ? route.abort() : route.continue());
      });
      const answered = c.abort
        ? null
        : page.waitForResponse((response) => response.url().endsWith("/v1/start"));
      await page.click("#startButton");
      await page.waitForFunction(() => !document.getElementById("startButton").disabled);
      assert.deepEqual(whileSent, ["Проверяю локальный Agent...", [true, true, true]]);
      const shown = await text(page, "#controlMessage");
      if (c.abort) {
        assert.match(shown, c.expect);
      } else {
        const body = await (await answered).json();
        assert.equal(body.state, "running");
        assert.ok(body.detail, "the agent's answer has no detail");
        assert.equal(shown, body.detail);
      }
      assert.deepEqual(await disabledButtons(page), [false, false, false]);
      await page.unroute("**/v1/start");
    }
  },

  async declined(page) {
    await page.goto(BASE + "/");
    const sent = recordRequests(page);
    const cases = [
      ["#restartButton", RESTART_QUESTION],
      ["#stopButton", STOP_QUESTION],
    ];
    for (const [button, question] of cases) {
      const asked = [];
      page.once("dialog", (dialog) => {
        asked.push([dialog.type(), dialog.message()]);
        return dialog.dismiss();
      });
      await page.click(button);
      assert.deepEqual(asked, [["confirm", question]]);
    }
    await settle(page);
    assert.deepEqual(sent, ["GET /health"]);
    assert.equal(await text(page, "#controlMessage"), START_NOTICE);
    assert.equal(await text(page, "#stateText"), "Running");
    assert.deepEqual(await disabledButtons(page), [false, false, false]);
  },

  async restart(page) {
    await recordMessages(page);
    await page.goto(BASE + "/");
    const record = await healthRecord(page);
    const sent = recordRequests(page);
    page.once("dialog", (dialog) => dialog.accept());
    await page.evaluate(() => (window.beforeRestart = true));
    await Promise.all([
      page.waitForEvent("load", { timeout: TIMEOUT_MS }),
      page.click("#restartButton"),
    ]);
    assert.equal(await page.evaluate(() => window.beforeRestart), undefined, "the page was not reloaded");
    assert.deepEqual(await seenMessages(page), [
      "controlMessage: Agent перезапускается...",
      "controlMessage: Agent снова работает: " + record.version,
    ]);
    // The restart, probes until one answers, then the page again.
    const reload = sent.indexOf("GET /");
    assert.ok(reload >= 2, sent.join(", "));
    assert.equal(sent[0], "POST /v1/restart");
    assert.ok(sent.slice(1, reload).every((request) => request === "GET /health"), sent.join(", "));
    assert.equal(await text(page, "#controlMessage"), START_NOTICE);
  },

  async "restart-slow"(page) {
    await recordMessages(page);
    await page.goto(BASE + "/");
    // The agent never goes away here; it is only never heard from.
    await page.route("**/v1/restart", (route) => route.abort());
    let probes = 0;
    await page.route("**/health", (route) => {
      probes += 1;
      return route.abort();
    });
    page.once("dialog", (dialog) => dialog.accept());
    await page.click("#restartButton");
    await page.waitForFunction(
      (want) => document.getElementById("controlMessage").textContent === want,
      SLOW_RESTART,
      { timeout: TIMEOUT_MS }
    );
    assert.equal(probes, 21);
    assert.deepEqual(await disabledButtons(page), [false, false, false]);
    assert.deepEqual(await seenMessages(page), [
      "controlMessage: Agent перезапускается...",
      "controlMessage: " + SLOW_RESTART,
    ]);
  },

  async stop(page) {
    await recordMessages(page);
    await page.goto(BASE + "/");
    page.once("dialog", (dialog) => dialog.accept());
    const [answer] = await Promise.all([
      page.waitForResponse((response) => response.url().endsWith("/v1/stop")),
      page.click("#stopButton"),
    ]);
    assert.equal(answer.status(), 200);
    await page.waitForFunction(() => document.getElementById("stateText").textContent === "Stopping");
    assert.equal(await text(page, "#controlMessage"), STOPPING_NOTICE);
    assert.deepEqual(await disabledButtons(page), [true, true, true]);
    assert.deepEqual(await seenMessages(page), ["stateText: Stopping", "controlMessage: " + STOPPING_NOTICE]);
  },

  // The page at the widths installers' screens give it, from a phone-sized
  // window to a wide monitor, with a laptop's 1366 px and the breakpoints'
  // both sides among them. Metric rows have four columns where their card
  // holds four values side by side, otherwise two, and one on narrow screens.
  async layout(page) {
    mkdirSync(process.env.VORN_ARTIFACTS, { recursive: true });
    const widths = [
      { width: 1920, sidebarBeside: true, gridColumns: 2, metricColumns: [4, 4], stacked: false },
      { width: 1366, sidebarBeside: true, gridColumns: 2, metricColumns: [4, 2], stacked: false },
      { width: 1280, sidebarBeside: true, gridColumns: 2, metricColumns: [4, 2], stacked: false },
      { width: 981, sidebarBeside: true, gridColumns: 2, metricColumns: [2, 2], stacked: false },
      { width: 980, sidebarBeside: false, gridColumns: 1, metricColumns: [2, 2], stacked: false },
      { width: 900, sidebarBeside: false, gridColumns: 1, metricColumns: [2, 2], stacked: false },
      { width: 621, sidebarBeside: false, gridColumns: 1, metricColumns: [2, 2], stacked: false },
      { width: 600, sidebarBeside: false, gridColumns: 1, metricColumns: [1, 1], stacked: true },
    ];
    for (const c of widths) {
      const where = "at " + c.width + " px";
      await page.setViewportSize({ width: c.width, height: 900 });
      await page.goto(BASE + "/");
      await page.screenshot({ path: join(process.env.VORN_ARTIFACTS, "dashboard-" + c.width + ".png"), fullPage: true });
      assert.deepEqual(await brokenWords(page), [], where + ": words laid out across two lines or outside their box");
      assert.ok(await placeholderFits(page, "#wbHost"), where + ": the IP field cuts its example short");

      const sidebar = await box(page, ".sidebar");
      const content = await box(page, "main");
      if (c.sidebarBeside) {
        assert.equal(sidebar.width, 260, where);
        assert.ok(sidebar.x + sidebar.width <= content.x && sidebar.y === content.y, where);
      } else {
        assert.ok(sidebar.y + sidebar.height <= content.y, where + ": sidebar not above the content");
        assert.equal(sidebar.width, content.width, where);
      }
      const border = await page.locator(".sidebar").evaluate((node) => {
        const style = getComputedStyle(node);
        return [style.borderRightWidth, style.borderBottomWidth];
      });
      assert.deepEqual(border, c.sidebarBeside ? ["1px", "0px"] : ["0px", "1px"], where);

      const cards = await page.locator("main > section").evaluateAll((nodes) =>
        nodes.map((node) => node.getBoundingClientRect().x)
      );
      assert.equal(distinct(cards), c.gridColumns, where + ": card columns " + cards);
      const logs = await box(page, "#logs");
      const status = await box(page, "#status");
      const api = await box(page, "main > section:nth-child(2)");
      assert.equal(Math.round(logs.x), Math.round(status.x), where);
      assert.equal(Math.round(logs.width), Math.round(content.width - 2 * (status.x - content.x)), where);
      if (c.gridColumns === 2) {
        // 1.2 to 0.8 of the room between the cards, the second at least 320 px.
        const room = status.width + api.width;
        assert.ok(Math.abs(api.width - Math.max(320, room * 0.4)) < 1, where + " ratio " + [status.width, api.width]);
      }
      for (const [index, card] of ["#status", "main > section:nth-child(2)"].entries()) {
        const metricBoxes = await page.locator(card + " .metric").evaluateAll((nodes) =>
          nodes.map((node) => node.getBoundingClientRect())
        );
        const columns = c.metricColumns[index];
        assert.equal(distinct(metricBoxes.map((m) => m.x)), columns, where + ": metric columns of " + card);
        assert.equal(distinct(metricBoxes.map((m) => m.y)), 4 / columns, where + ": metric rows of " + card);
      }

      const brand = await box(page, ".brand");
      const pill = await box(page, "#statePill");
      const logo = await box(page, ".brand img");
      const title = await box(page, ".brand h1");
      if (c.stacked) {
        assert.ok(pill.y >= brand.y + brand.height && pill.x === brand.x, where + ": pill not under the title");
        assert.ok(title.y >= logo.y + logo.height && title.x === logo.x, where + ": title not under the logo");
      } else {
        assert.ok(pill.x >= brand.x + brand.width && pill.y < brand.y + brand.height, where + ": pill not beside");
        assert.ok(title.x >= logo.x + logo.width, where + ": title not beside the logo");
      }
    }
  },

  async style(page) {
    await page.goto(BASE + "/");
    await page.evaluate(() => (document.getElementById("stopButton").disabled = true));
    const cases = [
      ["body", "background-color", "rgb(16, 20, 18)"],
      ["body", "color", "rgb(244, 250, 246)"],
      [".topbar", "background-color", "rgb(18, 24, 21)"],
      [".sidebar", "background-color", "rgb(17, 23, 20)"],
      ["#status", "background-color", "rgb(29, 37, 33)"],
      ["#status", "border-top-left-radius", "8px"],
      ["#startButton", "background-color", "rgb(85, 217, 139)"],
      ["#startButton", "color", "rgb(7, 19, 15)"],
      ["#restartButton", "color", "rgb(255, 228, 162)"],
      ["#stopButton", "color", "rgb(255, 192, 192)"],
      ["#statePill", "color", "rgb(146, 240, 181)"],
      ["#statePill", "min-height", "36px"],
      ["#statePill", "border-top-left-radius", "8px"],
      [".dot", "width", "9px"],
      ["#startButton", "min-height", "40px"],
      ["#startButton", "border-top-left-radius", "8px"],
      ["#wbHost", "min-height", "40px"],
      ["#wbHost", "border-top-left-radius", "8px"],
      [".nav", "min-height", "42px"],
      [".capabilities code", "color", "rgb(185, 255, 209)"],
      ["#wbResult", "min-height", "152px"],
      ["#wbResult", "max-height", "260px"],
      ["#wbResult", "white-space", "pre-wrap"],
      ["#wbResult", "overflow-y", "auto"],
      ["#stopButton", "opacity", "0.7"],
      ["#stopButton", "cursor", "wait"],
      ["#startButton", "cursor", "pointer"],
    ];
    for (const [selector, property, expected] of cases) {
      const value = await page
        .locator(selector)
        .first()
        .evaluate((node, name) => getComputedStyle(node).getPropertyValue(name), property);
      assert.equal(value, expected, selector + " " + property);
    }
    assert.match(await page.evaluate(() => getComputedStyle(document.body).fontFamily), /^Inter,/);
    assert.match(await page.locator("#wbResult").evaluate((node) => getComputedStyle(node).fontFamily), /monospace/);
  },
};

async function main() {
  const name = process.argv[2];
  const scenario = scenarios[name];
  if (!scenario) {
    console.error("unknown scenario: " + name + "; known: " + Object.keys(scenarios).join(", "));
    return 2;
  }
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    // Root runs the tests; the network namespace holds only loopback.
    args: ["--no-sandbox", "--no-proxy-server", "--disable-gpu"],
    timeout: TIMEOUT_MS,
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.setDefaultTimeout(TIMEOUT_MS);
    page.on("pageerror", (error) => console.error("page error: " + error.message));
    await scenario(page);
    console.log("scenario " + name + " passed");
    return 0;
  } catch (error) {
    console.error("scenario " + name + " failed: " + (error.stack || error));
    return 1;
  } finally {
    await browser.close();
  }
}

process.exitCode = await main();
