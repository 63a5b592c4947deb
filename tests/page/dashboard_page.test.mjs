// The dashboard page in headless Chromium against a real `kestrova dashboard` serving a temp
// store that holds a known day. Run by CTest with the built programs' paths in the environment.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import os from "node:os";

const CHROMIUM = "/usr/bin/chromium";
const env = process.env;
for (const name of ["KESTROVA_BIN", "KESTROVA_PAGE_FIXTURE", "KESTROVA_VENDOR_MODULES", "KESTROVA_ARTIFACTS"])
  assert.ok(env[name], `${name} must be set (run this through ctest)`);

const tmpRoot = env.KESTROVA_TEST_TMP || os.tmpdir();
fs.mkdirSync(tmpRoot, { recursive: true });
const tmp = fs.mkdtempSync(path.join(tmpRoot, "page-"));
const home = path.join(tmp, "home");
const dbPath = path.join(tmp, "data", "k.db");
fs.mkdirSync(home, { recursive: true });

let browser;
let server;  // the running `kestrova dashboard`
let port = 0;

const pad = (n) => String(n).padStart(2, "0");
const localDate = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
// The test runs at noon of today, whatever the hour: the dashboard it starts, the fixture and the
// page all shift their clocks by the same amount (test builds honour KESTROVA_CLOCK_SHIFT).
const noon = new Date();
noon.setHours(12, 0, 0, 0);
const SHIFT_MS = noon.getTime() - Date.now();
const CLOCK_SHIFT = String(SHIFT_MS / 1000);
const nowMs = () => Date.now() + SHIFT_MS;
const midnight = new Date(noon);
midnight.setHours(0, 0, 0, 0);
const today = localDate(midnight);
const at = (secondsAfterMidnight) => new Date(midnight.getTime() + secondsAfterMidnight * 1000).toISOString();
const XSS_REPO = "/home/u/<img src=x onerror=window.__pwned=1>";

// 29 past days of conversation-days: Claude Code $0.10 × days back, Codex $0.50 every third day.
const LEDGER_DAYS = Array.from({ length: 29 }, (_, k) => {
  const back = k + 1;
  const d = new Date(midnight);
  d.setDate(d.getDate() - back);
  return [localDate(d), Math.round(back * 10) / 100, back % 3 === 0 ? 0.5 : 0];
});

// The usage tool's stand-in: prints the answer written for a slug, or fails.
function writeUsageStandIn(liveStart) {
  const npx = path.join(tmp, "npx");
  fs.writeFileSync(npx, `#!/bin/sh\ncat '${tmp}/answer-'"$3"'.json' 2>/dev/null || exit 1\n`, { mode: 0o755 });
  const last = new Date(nowMs()).toISOString();
  const entry = {
    sessionId: "conv-live", projectPath: "-home-u-live", inputTokens: 150, outputTokens: 150, cacheReadTokens: 0,
    cacheCreationTokens: 0, totalTokens: 300, totalCost: 0.75, firstActivity: liveStart, lastActivity: last,
    modelsUsed: ["claude-sonnet-4"],
  };
  fs.writeFileSync(path.join(tmp, "answer-claude.json"), JSON.stringify({ sessions: [entry] }));
  // The tool lists conversations from its logs: their folder exists (one with none is not run).
  fs.mkdirSync(path.join(home, ".claude", "projects"), { recursive: true });
  fs.writeFileSync(path.join(tmp, "answer-codex.json"), JSON.stringify({ sessions: [] }));
  return npx;
}

function writeKnownDay() {
  // The open session started ten minutes ago.
  const liveStart = new Date(nowMs() - 600_000).toISOString();
  const npx = writeUsageStandIn(liveStart);
  const rows = [
    { tool: "Aider", start: at(3600), end: at(3600 + 3725), meta: { repo: XSS_REPO, terminal: "iTerm2", tier: "<b>pro</b>" },
      fields: { enrichment_status: "matched", cost_usd: 0.004, tokens_total: 1234567, models: "gpt-4o" } },
    { tool: "Gemini CLI", start: at(7200), end: at(7200 + 125), meta: { repo: "/home/u/site", source: "desktop" },
      fields: { enrichment_status: "matched", cost_usd: 0.01, tokens_total: 500, models: "gemini-2.5-pro" } },
    { tool: "Aider", start: at(9000), end: at(9000 + 42), meta: { repo: "", terminal: "tmux" },
      fields: { enrichment_status: "no_data", cost_usd: 0, tokens_total: 10 } },
    { tool: "Aider", start: at(9500), end: at(9560), meta: { repo: "/home/u/zeta", terminal: "tmux" },
      fields: { enrichment_status: "matched", cost_usd: 0, tokens_total: 2000, models: "claude-zeta-9",
                unpriced_models: "claude-zeta-9" } },
    { tool: "Claude Code", start: liveStart, meta: { repo: "/home/u/live", terminal: "Terminal" } },
    ...LEDGER_DAYS.flatMap(([day, claude, codex], i) => [
      { ledger: { conversation_id: `c${i}`, day, repo: "/home/u/alpha", models: "claude-sonnet-4", tokens_total: 1000,
                  cost_usd: claude } },
      ...(codex ? [{ ledger: { slug: "codex", conversation_id: `x${i}`, day, tool: "Codex CLI", repo: "/home/u/beta",
                               models: "gpt-5", tokens_total: 100, cost_usd: codex } }] : []),
    ]),
  ];
  const file = path.join(tmp, "rows.json");
  fs.writeFileSync(file, JSON.stringify(rows));
  execFileSync(env.KESTROVA_PAGE_FIXTURE, [dbPath, file], { env: { ...env, KESTROVA_CLOCK_SHIFT: CLOCK_SHIFT } });
  return npx;
}

let npxPath;

function startServer(askedPort) {
  return new Promise((resolve, reject) => {
    const child = spawn(env.KESTROVA_BIN, ["dashboard", "--no-browser", "--port", String(askedPort)], {
      env: {
        PATH: env.PATH, HOME: home, TZ: env.TZ || "", KESTROVA_DB_PATH: dbPath, KESTROVA_VENDOR_DIR: "",
        KESTROVA_NPX_BIN: npxPath, KESTROVA_MIN_ENRICH_DURATION: "60", KESTROVA_CLOCK_SHIFT: CLOCK_SHIFT,
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/dashboard at http:\/\/127\.0\.0\.1:(\d+)\/\. Ctrl\+C to stop\./);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.stderr.on("data", (d) => (err += d));
    child.on("exit", (code) => reject(new Error(`kestrova dashboard exited with ${code}: ${err}`)));
  });
}

function stopServer() {
  return new Promise((resolve) => {
    let out = "";
    server.stdout.on("data", (d) => (out += d));
    server.removeAllListeners("exit");
    server.on("exit", (code) => resolve({ code, out }));
    server.kill("SIGTERM");
  });
}

before(async () => {
  if (!fs.existsSync(CHROMIUM))
    throw new Error(`${CHROMIUM} is missing: install Debian's chromium (apt-get install chromium, as scripts/setup does)`);
  npxPath = writeKnownDay();
  ({ child: server, port } = await startServer(0));
  const require = createRequire(path.join(env.KESTROVA_VENDOR_MODULES, "noop.js"));
  const puppeteer = require("puppeteer-core");
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--lang=en-US", `--user-data-dir=${path.join(tmp, "chromium")}`],
  });
  fs.mkdirSync(env.KESTROVA_ARTIFACTS, { recursive: true });
});

after(async () => {
  if (browser) await browser.close();
  if (server && server.exitCode === null) await stopServer();
  fs.rmSync(tmp, { recursive: true, force: true });
});

async function openPage({ dark = false, beforeLoad, width = 1280, query = "" } = {}) {
  const page = await browser.newPage();
  // The page's "now" is the test's.
  await page.evaluateOnNewDocument((shift) => {
    const Real = Date;
    window.Date = class extends Real {
      constructor(...a) { if (a.length === 0) super(Real.now() + shift); else super(...a); }
      static now() { return Real.now() + shift; }
    };
  }, SHIFT_MS);
  await page.setViewport({ width, height: width < 640 ? 844 : 900 });
  await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: dark ? "dark" : "light" }]);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(`http://127.0.0.1:${port}/${query}`);
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("updated"), { timeout: 15000 });
  page.errors = errors;
  return page;
}

const cards = (page) => page.$$eval(".card", (cs) => cs.map((c) => [c.querySelector(".label").textContent,
  c.querySelector(".value").textContent]));

// Each chart row: name, the bar's drawn width as a share of its track, and the amount text.
const chartRows = (page) => page.$$eval(".chart-row", (rows) => rows.map((r) => [
  r.querySelector(".chart-name").textContent,
  r.querySelector(".bar").getBoundingClientRect().width / r.querySelector(".track").getBoundingClientRect().width * 100,
  r.querySelector(".amount").textContent,
]));

function assertChart(actual, expected) {
  assert.deepEqual(actual.map(([n, , a]) => [n, a]), expected.map(([n, , a]) => [n, a]));
  actual.forEach(([n, width], i) => assert.ok(Math.abs(width - expected[i][1]) < 0.3, `${n}: bar at ${width}%, not ${expected[i][1]}%`));
}

function paletteColour(name, dark) {
  const light = ["rgb(0, 88, 171)", "rgb(200, 106, 33)", "rgb(0, 146, 150)", "rgb(185, 58, 52)", "rgb(108, 99, 196)",
    "rgb(63, 140, 70)", "rgb(164, 78, 143)"];
  const darkSet = ["rgb(62, 144, 220)", "rgb(198, 117, 42)", "rgb(0, 166, 171)", "rgb(217, 92, 87)", "rgb(139, 127, 219)",
    "rgb(76, 158, 82)", "rgb(188, 105, 169)"];
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) >>> 0;
  return (dark ? darkSet : light)[h % 7];
}

const tableRows = (page) => page.$$eval("#sessions tbody tr.row", (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));

test("the known day: cards, chart, table, badges and text shown literally", async () => {
  const page = await openPage();
  assert.equal(await page.title(), "Kestrova");
  assert.deepEqual(await cards(page), [
    ["Sessions", "5"], ["Cost (final)", "$0.0140 + unpriced"], ["Cost (live)", "~$0.7500"], ["Tokens", "1,237,377"],
    ["Tools used", "3"],
  ]);
  assert.equal(await page.$eval("#card-live", (e) => getComputedStyle(e).color), "rgb(0, 88, 171)");  // --accent
  // Labels are written as quoted and drawn in capitals.
  assert.equal(await page.$eval(".label", (e) => getComputedStyle(e).textTransform), "uppercase");

  // Largest first; widths against the largest tool; shares of the day's sum. One part is under a
  // cent, so the cards and every part show 4 places and visibly add up (0.0140 + 0.7500).
  await new Promise((r) => setTimeout(r, 1000));  // bars grow over 0.7s
  const drawn = [
    ["Claude Code CLI", 100, "$0.7500 · 98%"],
    ["Gemini CLI Desktop", 1.3, "$0.0100 · 1%"],
    ["Aider", 0.5, "$0.0040 + unpriced · 1%"],  // its claude-zeta-9 row has no price
  ];
  assertChart(await chartRows(page), drawn);
  // A refresh moves nothing back to zero: just after the next answer the bars stand where they were.
  await page.waitForResponse((r) => r.url().includes("/api/sessions"), { timeout: 8000 });
  await new Promise((r) => setTimeout(r, 60));
  assertChart(await chartRows(page), drawn);
  assert.equal(await page.$eval(".chart-name", (e) => e.title), "Claude Code CLI");

  const cells = await tableRows(page);
  const headers = await page.$$eval("#sessions th", (hs) => hs.map((h) => h.textContent));
  assert.deepEqual(headers, ["Tool", "Duration", "Repo", "Model", "Tokens", "Cost", "Status", "Tier", "Terminal"]);
  const byRepo = Object.fromEntries(cells.map((c) => [c[2], c]));
  assert.deepEqual(byRepo[XSS_REPO], ["Aider", "1h2m", XSS_REPO, "gpt-4o", "1,234,567", "$0.0040", "closed", "<b>pro</b>", "iTerm2"]);
  assert.deepEqual(byRepo["/home/u/site"], ["Gemini CLI Desktop", "2m5s", "/home/u/site", "gemini-2.5-pro", "500", "$0.0100", "closed", "-", "desktop"]);
  assert.deepEqual(byRepo["-"], ["Aider", "42s", "-", "-", "10", "$0.0000", "no_data", "-", "tmux"]);
  // Tokens without a price are never "$0.00".
  assert.deepEqual(byRepo["/home/u/zeta"], ["Aider", "1m0s", "/home/u/zeta", "claude-zeta-9", "2,000", "unpriced", "closed", "-", "tmux"]);
  assert.equal(await page.$eval(`#sessions td[title="no price for claude-zeta-9"]`, (e) => e.textContent), "unpriced");
  const live = byRepo["/home/u/live"];
  assert.equal(live[0], "Claude Code CLI");
  assert.match(live[1], /^\d+m\d+s$|^\d+s$/);  // an open row carries its time so far
  assert.equal(live[5], "~$0.7500");  // one precision for the column: another row is under a cent
  assert.equal(live[6], "live");

  // Markup from the payload stays text: no image element, nothing run.
  assert.equal(await page.$("#sessions img"), null);
  assert.equal(await page.$("#sessions td b"), null);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.$eval(`#sessions td[title="${XSS_REPO}"]`, (e) => e.classList.contains("repo")), true);

  // Badge styles: live in --accent with a pulsing dot, closed in --green, others neutral.
  const badges = await page.$$eval("#sessions .badge", (bs) => Object.fromEntries(bs.map((b) => [b.textContent, {
    color: getComputedStyle(b).color,
    dot: getComputedStyle(b.querySelector(".dot")).backgroundColor,
    pulsing: getComputedStyle(b.querySelector(".dot")).animationName,
  }])));
  assert.deepEqual(badges.live, { color: "rgb(0, 88, 171)", dot: "rgb(0, 88, 171)", pulsing: "pulse" });
  assert.deepEqual(badges.closed, { color: "rgb(0, 110, 114)", dot: "rgb(0, 110, 114)", pulsing: "none" });
  assert.deepEqual(badges.no_data, { color: "rgb(79, 94, 105)", dot: "rgb(89, 103, 115)", pulsing: "none" });
  assert.equal(await page.$eval("#sessions .pill", (p) => getComputedStyle(p).color), "rgb(150, 84, 37)");

  // The tool colour hash picks the same palette entry in chart and table.
  const swatches = await page.$$eval(".chart-row", (rows) => rows.map((r) => r.querySelector(".swatch").style.background));
  assert.deepEqual(swatches, ["Claude Code CLI", "Gemini CLI Desktop", "Aider"].map((n) => paletteColour(n, false)));
  const tableSwatches = await page.$$eval("#sessions tbody .swatch", (ss) => ss.map((e) => [e.parentElement.textContent, e.style.background]));
  for (const [name, colour] of tableSwatches) assert.equal(colour, paletteColour(name, false), name);
  assert.deepEqual(page.errors, []);
  await page.screenshot({ path: path.join(env.KESTROVA_ARTIFACTS, "dashboard-light.png"), fullPage: true });
  await page.close();
});

test("the dark colour set under a dark preference", async () => {
  const page = await openPage({ dark: true });
  await new Promise((r) => setTimeout(r, 1000));  // let the bars finish growing before the picture
  const look = await page.evaluate(() => ({
    bg: getComputedStyle(document.documentElement).backgroundColor,
    text: getComputedStyle(document.body).color,
    live: getComputedStyle(document.getElementById("card-live")).color,
    swatch: document.querySelector(".chart-row .swatch").style.background,
  }));
  assert.deepEqual(look, { bg: "rgb(11, 22, 32)", text: "rgb(232, 238, 243)", live: "rgb(106, 172, 229)",
    swatch: paletteColour("Claude Code CLI", true) });
  await page.screenshot({ path: path.join(env.KESTROVA_ARTIFACTS, "dashboard-dark.png"), fullPage: true });
  await page.close();
});

test("the last 30 days: a stacked bar a day, the breakdowns, and a clicked day's sessions", async () => {
  for (const dark of [false, true]) {
    const page = await openPage({ dark });
    const asked = page.waitForRequest((r) => r.url().includes("/api/range?from="));
    await page.click('.tabs button[data-range="30"]');
    assert.match((await asked).url(), new RegExp(`/api/range\\?from=${LEDGER_DAYS[28][0]}&to=${today}$`));
    await page.waitForFunction(() => document.querySelectorAll("#daily g.day").length === 30 &&
      document.querySelectorAll("#range-day tbody tr").length > 0, { timeout: 15000 });

    // Every bar's height is its day's cost on one scale; its segments are the day's tools.
    const bars = await page.$$eval("#daily g.day", (gs) => gs.map((g) => ({
      date: g.dataset.date,
      segs: [...g.querySelectorAll("rect.seg")].map((r) => [r.dataset.name, Number(r.dataset.cost), r.getBBox().height]),
    })));
    const expected = new Map(LEDGER_DAYS.map(([day, claude, codex]) => [day, { "Claude Code CLI": claude, ...(codex ? { "Codex CLI": codex } : {}) }]));
    expected.set(today, { "Claude Code CLI": 0.75, "Gemini CLI Desktop": 0.01, "Aider": 0.004 });
    const perDollar = bars.find((b) => b.date === LEDGER_DAYS[28][0]).segs[0][2] / 2.9;
    assert.deepEqual(bars.map((b) => b.date), [...LEDGER_DAYS.map(([d]) => d).reverse(), today]);
    for (const bar of bars) {
      const want = expected.get(bar.date);
      assert.deepEqual(Object.fromEntries(bar.segs.filter(([, c]) => c > 0).map(([t, c]) => [t, c])), want, bar.date);
      const height = bar.segs.reduce((h, s) => h + s[2], 0);
      const cost = Object.values(want).reduce((a, b) => a + b, 0);
      assert.ok(Math.abs(height - cost * perDollar) < 0.5, `${bar.date}: ${height}px for $${cost}`);
    }
    // The breakdowns, largest first.
    const rowsOf = (id) => page.$$eval(`#${id} .chart-row`, (rs) => rs.map((r) => [r.querySelector(".chart-name").textContent,
      r.querySelector(".amount b").textContent]));
    assert.deepEqual(await rowsOf("by-tool"), [["Claude Code CLI", "$44.2500"], ["Codex CLI", "$4.5000"],
      ["Gemini CLI Desktop", "$0.0100"], ["Aider", "$0.0040"]]);
    assert.deepEqual((await rowsOf("by-repo")).slice(0, 2), [["alpha", "$43.5000"], ["beta", "$4.5000"]]);
    assert.equal((await rowsOf("by-model"))[0][0], "claude-sonnet-4");
    // Tokens without a price are marked, never drawn as free ("$0.0000 · 0%").
    const zeta = await page.$$eval("#by-model .chart-row", (rs) => rs.map((r) => [r.querySelector(".chart-name").textContent,
      r.querySelector(".amount").textContent]).filter(([name]) => name === "claude-zeta-9"));
    assert.deepEqual(zeta, [["claude-zeta-9", "unpriced"]]);
    assert.equal(await page.$eval("#headline", (e) => e.hidden), true);
    assert.equal(await page.$eval("#card-cost", (e) => e.textContent), "$48.7640 + unpriced");

    // A clicked day lists its sessions below.
    const [day, claude, codex] = LEDGER_DAYS[2];
    const listed = page.waitForRequest((r) => r.url().endsWith(`/api/sessions?date=${day}`));
    await page.click(`#daily g.day[data-date="${day}"] rect.hit`);
    await listed;
    await page.waitForFunction((d) => document.getElementById("range-day-title").textContent === `Sessions on ${d}`, {}, day);
    await page.waitForFunction(() => document.querySelectorAll("#range-day tbody tr.row").length === 2);
    const listedRows = (await page.$$eval("#range-day tbody tr.row", (rs) => rs.map((r) => [r.cells[0].textContent, r.cells[5].textContent])));
    assert.deepEqual(listedRows.sort(), [["Claude Code CLI", "$" + claude.toFixed(2)], ["Codex CLI", "$" + codex.toFixed(2)]]);
    assert.deepEqual(await page.$$eval('#daily g.day[aria-pressed="true"]', (gs) => gs.map((g) => g.dataset.date)), [day]);
    assert.deepEqual(page.errors, []);
    await page.screenshot({ path: path.join(env.KESTROVA_ARTIFACTS, `range-30-${dark ? "dark" : "light"}.png`), fullPage: true });
    await page.close();
  }
});

test("a from-to range the server refuses says why", async () => {
  const page = await openPage();
  await page.click('.tabs button[data-range="custom"]');
  await page.$eval("#from", (e) => {
    e.value = "2026-02-01";
    e.dispatchEvent(new Event("change"));
  });
  await page.$eval("#to", (e) => {
    e.value = "2026-01-01";
    e.dispatchEvent(new Event("change"));
  });
  await page.waitForFunction(() => document.getElementById("status").textContent === "from is after to", { timeout: 8000 });
  await page.close();
});

test("a changed date asks for that date; an empty day shows zero cards and both empty states", async () => {
  const page = await openPage();
  const asked = page.waitForRequest((r) => r.url().endsWith("/api/sessions?date=2020-02-03"));
  await page.$eval("#date", (e) => {
    e.value = "2020-02-03";
    e.dispatchEvent(new Event("change"));
  });
  await asked;
  await page.waitForFunction(() => document.querySelectorAll("#chart .empty").length === 1);
  assert.deepEqual(await cards(page), [
    ["Sessions", "0"], ["Cost (final)", "$0.00"], ["Cost (live)", "-"], ["Tokens", "0"], ["Tools used", "0"],
  ]);
  assert.equal(await page.$eval("#chart", (e) => e.textContent), "No sessions yet for this date");
  assert.equal(await page.$eval("#sessions", (e) => e.textContent), "No sessions recorded for this date");
  assert.equal(await page.$("#sessions table"), null);
  await page.close();
});

test("formats and chart edge cases from a crafted payload", async () => {
  const row = (over) => ({ tool: "t", duration_seconds: 1, repo: "", model: null, tokens_total: null, cost_usd: null,
    is_live: false, status: "matched", display_status: "closed (approx)", tier: null, terminal: null, ...over });
  const payload = {
    date: today,
    totals: { session_count: 3, total_cost: 0.4, live_cost_total: 0, api_value_total: 9, total_tokens: 0, active_tools: 2,
      headline: "Today: 3 session(s) \u00b7 $0.40" },
    per_tool: { "Zero": { cli_cost: 0, desktop_cost: 0 }, "Solo": { cli_cost: 0.4 } },
    sessions: [
      row({ tool: "a", duration_seconds: null, status: "live", display_status: "live", is_live: true }),
      row({ tool: "b", duration_seconds: 0.4, cost_usd: 117.531, display_status: "closed (approx)" }),
      row({ tool: "c", duration_seconds: 7322.9, cost_usd: 0, terminal: "desktop" }),
      row({ tool: "d", duration_seconds: 12.9, duration_from_log: true, cost_usd: 0.01, source: "log" }),
    ],
  };
  const page = await openPage({
    beforeLoad: async (p) => {
      await p.setRequestInterception(true);
      p.on("request", (r) => (r.url().includes("/api/sessions")
        ? r.respond({ status: 200, contentType: "application/json", body: JSON.stringify(payload) })
        : r.continue()));
    },
  });
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(await page.$eval("#card-live", (e) => e.textContent), "-");
  // The largest tool fills its track whatever the amount; a zero tool still gets its row.
  assertChart(await chartRows(page), [["Solo", 100, "$0.40 · 100%"], ["Zero", 0, "$0.00 · 0%"]]);
  assert.deepEqual((await tableRows(page)).map((c) => [c[1], c[5], c[6], c[8]]), [
    ["ongoing", "~-", "live", ""],
    ["0s", "$117.53", "closed (approx)", ""],
    ["2h2m", "$0.00", "closed (approx)", "desktop"],
    ["~12s", "$0.01", "closed (approx)", "log"],
  ]);
  // The agent words the day's figure; the page shows it as sent. A log's span says it is one.
  assert.equal(await page.$eval("#headline", (e) => e.textContent), "Today: 3 session(s) \u00b7 $0.40");
  assert.match(await page.$$eval("#sessions tbody tr.row", (rs) => rs[3].cells[1].title), /log's first to last/);
  const swatch = await page.$eval("#sessions tbody tr .swatch", (s) => s.style.background);
  assert.equal(swatch, "rgb(164, 78, 143)");  // "a" hashes to 97, entry 6
  await page.close();
});

test("past midnight the picker offers the new day but stays on its own", async () => {
  const page = await openPage({
    beforeLoad: (p) => p.evaluateOnNewDocument(() => {
      // A clock the test can move: shifts every "now" the page sees.
      const Real = Date;
      let shift = 0;
      window.__moveClock = (ms) => { shift += ms; };
      window.Date = class extends Real {
        constructor(...a) { if (a.length === 0) super(Real.now() + shift); else super(...a); }
        static now() { return Real.now() + shift; }
      };
    }),
  });
  const before = await page.$eval("#date", (e) => [e.value, e.max]);
  assert.deepEqual(before, [today, today]);
  const asked = page.waitForRequest((r) => r.url().endsWith(`/api/sessions?date=${today}`), { timeout: 8000 });
  await page.evaluate(() => {
    const now = new Date();
    const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1, 0, 0, 30);
    window.__moveClock(next - now);
  });
  await asked;  // the next refresh still asks for the day on show
  const tomorrow = await page.evaluate(() => {
    const d = new Date();
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  });
  assert.notEqual(tomorrow, today);
  await page.waitForFunction((t) => document.getElementById("date").max === t, { timeout: 8000 }, tomorrow);
  assert.equal(await page.$eval("#date", (e) => e.value), today);
  await page.close();
});

test("connection lost within one refresh of the server stopping, and back when it returns", async () => {
  const page = await openPage();
  const stopped = await stopServer();
  assert.equal(stopped.code, 0);
  assert.equal(stopped.out, "\nkestrova: stopping dashboard.\n");
  // The next refresh (at most 5s away) fails; the label says so until the next one-second update.
  await page.waitForFunction(() => document.getElementById("status").textContent === "connection lost", { timeout: 6000, polling: 50 });
  assert.equal(await page.$eval("#card-sessions", (e) => e.textContent), "5");  // the last drawing stays
  ({ child: server } = await startServer(port));
  await page.waitForFunction(() => document.getElementById("status").textContent === "updated just now", { timeout: 8000, polling: 50 });
  await page.close();
});

test("the command: a busy port is one line naming it; the browser is opened on the page's address", async () => {
  const busy = spawn(env.KESTROVA_BIN, ["dashboard", "--no-browser", "--port", String(port)], {
    env: { PATH: env.PATH, HOME: home, KESTROVA_DB_PATH: dbPath, KESTROVA_CLOCK_SHIFT: CLOCK_SHIFT },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let err = "";
  busy.stderr.on("data", (d) => (err += d));
  const code = await new Promise((resolve) => busy.on("exit", resolve));
  assert.equal(code, 1);
  assert.equal(err.trim().split("\n").length, 1, err);
  assert.match(err, new RegExp(`port ${port}\\b`));

  // The desktop's opener, stood in for on the PATH the command sees.
  const bin = path.join(tmp, "bin");
  fs.mkdirSync(bin, { recursive: true });
  const opened = path.join(tmp, "opened");
  fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" > '${opened}'\n`, { mode: 0o755 });
  const child = spawn(env.KESTROVA_BIN, ["dashboard", "--port", "0"], {
    env: { PATH: `${bin}:${env.PATH}`, HOME: home, KESTROVA_DB_PATH: dbPath, KESTROVA_DASHBOARD_HOST: "127.0.0.1",
           KESTROVA_CLOCK_SHIFT: CLOCK_SHIFT },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  const deadline = Date.now() + 10000;
  while (!fs.existsSync(opened) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  child.kill("SIGINT");
  assert.equal(await exited, 0);
  const url = out.match(/dashboard at (\S+)\. Ctrl\+C to stop\./)[1];
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/$/);
  assert.equal(fs.readFileSync(opened, "utf8"), url + "\n");
  assert.ok(out.endsWith("\nkestrova: stopping dashboard.\n"), out);
});

// --- What every user meets: contrast, the keyboard, a phone, links, and more to see. ---

const TABS = ["day", "7", "30", "custom"];
const settled = (ms = 900) => new Promise((r) => setTimeout(r, ms));  // bars grow over 0.7s

// Shows a tab and waits for its answer to be drawn.
async function showTab(page, tab) {
  if (tab !== "day") {
    const asked = page.waitForResponse((r) => r.url().includes("/api/range?"), { timeout: 8000 });
    await page.click(`#tab-${tab}`);
    await asked;
    await page.waitForFunction(() => document.querySelectorAll("#daily g.day").length > 0 &&
      document.getElementById("range-day").childElementCount > 0, { timeout: 15000 });
  }
  await settled();
}

function luminance(hex) {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
    .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
const contrast = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};
const toHex = (css) => {
  const m = css.match(/rgba?\((\d+), (\d+), (\d+)/);
  return m ? "#" + m.slice(1, 4).map((n) => Number(n).toString(16).padStart(2, "0")).join("") : css.trim().toLowerCase();
};
const mix = (hex, over, share) => "#" + [1, 3, 5].map((i) => Math.round(parseInt(hex.slice(i, i + 2), 16) * share +
  parseInt(over.slice(i, i + 2), 16) * (1 - share)).toString(16).padStart(2, "0")).join("");

// Marks (swatches, chart segments, card icons) at 3:1 against what they are drawn on.
async function assertMarks(page, where) {
  const seen = await page.evaluate(() => {
    const css = getComputedStyle(document.documentElement);
    const v = (n) => css.getPropertyValue(n).trim();
    const visible = (e) => e.getClientRects().length > 0;
    return {
      backs: [v("--card"), v("--card-2"), v("--border-soft")],
      marks: [...document.querySelectorAll(".swatch, rect.seg")].filter(visible)
        .map((e) => e.tagName === "rect" ? e.getAttribute("fill") : getComputedStyle(e).backgroundColor),
      icons: [...document.querySelectorAll(".icon")].map((e) => getComputedStyle(e).color),
    };
  });
  assert.ok(seen.marks.length > 0, where);
  for (const mark of new Set(seen.marks.map(toHex)))
    for (const back of seen.backs)
      assert.ok(contrast(mark, back) >= 3, `${where}: mark ${mark} on ${back} is ${contrast(mark, back).toFixed(2)}:1`);
  for (const icon of new Set(seen.icons.map(toHex)))
    assert.ok(contrast(icon, mix(icon, seen.backs[1], 0.14)) >= 3, `${where}: icon ${icon} on its tint`);
}

test("no WCAG 2 AA violations by axe-core and marks at 3:1, light and dark, every tab, at 1280 and 390 wide; screenshots", async () => {
  const axePath = path.join(env.KESTROVA_VENDOR_MODULES, "axe-core", "axe.min.js");
  assert.ok(fs.existsSync(axePath), `${axePath} is missing: scripts/setup installs axe-core`);
  for (const width of [1280, 390])
    for (const dark of [false, true]) {
      const page = await openPage({ dark, width });
      await page.addScriptTag({ path: axePath });
      for (const tab of TABS) {
        await showTab(page, tab);
        // A phone's folded details count too: open the first row's.
        if (width < 640) {
          const shown = [];
          for (const b of await page.$$("tbody tr.row .more")) if (await b.boundingBox()) shown.push(b);
          if (shown.length) await shown[0].click();
        }
        const where = `${width}px ${dark ? "dark" : "light"} ${tab}`;
        const result = await page.evaluate(() => axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa"] } }));
        const found = result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ") + " " + n.failureSummary).join("; ")}`);
        assert.deepEqual(found, [], where);
        await assertMarks(page, where);
        await page.screenshot({ path: path.join(env.KESTROVA_ARTIFACTS, `page-${width}-${dark ? "dark" : "light"}-${tab}.png`), fullPage: true });
      }
      assert.deepEqual(page.errors, []);
      await page.close();
    }
});

test("the keyboard: the tabs are one Tab stop moved by the arrows; a day's bar is reached and listed with Enter", async () => {
  const page = await openPage();
  const active = () => page.evaluate(() => document.activeElement.id || document.activeElement.dataset.date || document.activeElement.tagName);
  assert.deepEqual(await page.$$eval('[role="tab"]', (ts) => ts.map((t) => t.tabIndex)), [0, -1, -1, -1]);
  await page.focus("#tab-day");
  await page.keyboard.press("Tab");
  assert.equal(await active(), "date");  // past the whole tablist in one press
  await page.keyboard.down("Shift");
  await page.keyboard.press("Tab");
  await page.keyboard.up("Shift");
  assert.equal(await active(), "tab-day");
  for (const [key, tab] of [["ArrowRight", "7"], ["End", "custom"], ["ArrowRight", "day"], ["ArrowLeft", "custom"], ["Home", "day"], ["ArrowRight", "7"], ["ArrowRight", "30"]]) {
    await page.keyboard.press(key);
    assert.equal(await active(), `tab-${tab}`, key);
    assert.equal(await page.$eval(`#tab-${tab}`, (t) => t.getAttribute("aria-selected")), "true");
    assert.deepEqual(await page.$$eval('[role="tab"]', (ts) => ts.filter((t) => t.tabIndex === 0).map((t) => t.id)), [`tab-${tab}`]);
  }
  assert.equal(new URL(page.url()).search, "?range=30d");
  await page.waitForFunction(() => document.querySelectorAll("#daily g.day").length === 30, { timeout: 15000 });

  // The bars are one Tab stop too, at the listed day (today); the arrows walk, Enter lists.
  assert.deepEqual(await page.$$eval('#daily g.day[tabindex="0"]', (gs) => gs.map((g) => g.dataset.date)), [today]);
  await page.$eval('#daily g.day[tabindex="0"]', (g) => g.focus());
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowLeft");
  const day = LEDGER_DAYS[1][0];
  assert.equal(await active(), day);
  const listed = page.waitForRequest((r) => r.url().endsWith(`/api/sessions?date=${day}`), { timeout: 8000 });
  await page.keyboard.press("Enter");
  await listed;
  await page.waitForFunction((d) => document.getElementById("range-day-title").textContent === `Sessions on ${d}`, {}, day);
  assert.equal(new URL(page.url()).search, `?range=30d&date=${day}`);
  assert.equal(await page.$eval(`#daily g.day[data-date="${day}"]`, (g) => g.getAttribute("aria-pressed")), "true");
  assert.match(await page.$eval(`#daily g.day[data-date="${day}"]`, (g) => g.getAttribute("aria-label")),
    new RegExp(`^${day}: \\$`));
  // The next refresh redraws the chart; the keyboard stays on the same day.
  await page.waitForResponse((r) => r.url().includes("/api/range?"), { timeout: 8000 });
  await settled(200);
  assert.equal(await active(), day);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a phone, 390 wide: thinned day labels, stacked breakdowns, the table in three columns with the rest in details", async () => {
  for (const width of [390, 1280]) {
    const page = await openPage({ width });
    // The day's table: tool, tokens and cost on a phone; every column on a desktop.
    const shownHeads = () => page.$$eval("#sessions th", (hs) => hs.filter((h) => h.getClientRects().length).map((h) => h.textContent));
    const noSideScroll = () => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
    if (width === 390) {
      assert.deepEqual(await shownHeads(), ["Tool", "Tokens", "Cost"]);
      assert.ok(await noSideScroll(), "the page scrolls sideways");
      const fits = await page.$eval("#sessions .scroll", (e) => [e.scrollWidth, e.clientWidth]);
      assert.ok(fits[0] <= fits[1], `the phone's table is ${fits[0]}px in ${fits[1]}px`);
      const row = await page.$$eval("#sessions tbody tr.row", (rs) => rs.findIndex((r) => r.textContent.includes("gpt-4o")));
      const button = (await page.$$("#sessions tbody tr.row .more"))[row];
      await button.click();
      const details = await page.$$eval("#sessions tbody tr.details", (ds) => ds.filter((d) => d.getClientRects().length)
        .map((d) => [...d.querySelectorAll("dt")].map((t) => t.textContent + "=" + t.nextElementSibling.textContent)));
      assert.deepEqual(details, [["Duration=1h2m", `Repo=${XSS_REPO}`, "Model=gpt-4o", "Status=closed", "Tier=<b>pro</b>", "Terminal=iTerm2"]]);
      assert.equal(await button.evaluate((b) => b.getAttribute("aria-expanded")), "true");
      // Kept open across the next refresh.
      await page.waitForResponse((r) => r.url().includes("/api/sessions"), { timeout: 8000 });
      await settled(200);
      assert.equal(await page.$$eval("#sessions tbody tr.details", (ds) => ds.filter((d) => d.getClientRects().length).length), 1);
    } else {
      assert.deepEqual(await shownHeads(), ["Tool", "Duration", "Repo", "Model", "Tokens", "Cost", "Status", "Tier", "Terminal"]);
      assert.equal(await page.$$eval("#sessions tbody tr.details", (ds) => ds.filter((d) => d.getClientRects().length).length), 0);
    }

    await showTab(page, "30");
    const labels = await page.$$eval("#daily g.day", (gs) => {
      const box = gs[0].ownerSVGElement.getBoundingClientRect();
      return gs.flatMap((g) => [...g.querySelectorAll("text.axis")].map((t) => {
        const r = t.getBoundingClientRect();
        return { date: g.dataset.date, text: t.textContent, left: r.left - box.left, right: r.right - box.left, width: box.width };
      }));
    });
    const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
    labels.forEach((l, i) => {
      assert.ok(l.left >= 0 && l.right <= l.width + 0.5, `${width}: label ${l.text} runs past the chart`);
      if (i > 0) assert.ok(l.left > labels[i - 1].right, `${width}: ${labels[i - 1].text} and ${l.text} overlap`);
      const month = months[Number(l.date.slice(5, 7)) - 1];
      const day = Number(l.date.slice(8));
      if (width === 390) assert.ok(l.text === month || (day % 5 === 0 && l.text === String(day)), `${l.date}: ${l.text}`);
      else assert.equal(l.text, day === 1 || i === 0 ? `${month} ${day}` : String(day), l.date);
    });
    if (width === 1280) assert.equal(labels.length, 30);
    // The month is named at its first day whenever the range holds one.
    const first = LEDGER_DAYS.map(([d]) => d).concat(today).find((d) => d.endsWith("-01") && d !== LEDGER_DAYS[28][0]);
    if (first) assert.ok(labels.some((l) => l.date === first && months.includes(l.text.split(" ")[0])), `no month at ${first}`);

    // Breakdowns: one column on a phone, bars as wide as the card; side by side on a desktop.
    const tops = await page.$$eval(".grid2 section", (ss) => ss.map((s) => Math.round(s.getBoundingClientRect().top)));
    assert.equal(tops[0] === tops[1], width === 1280, `breakdown tops ${tops}`);
    const shares = await page.$$eval("#by-tool .chart-row", (rs) => rs.map((r) =>
      r.querySelector(".track").getBoundingClientRect().width / r.getBoundingClientRect().width));
    for (const share of shares) assert.ok(width === 390 ? share > 0.95 : share > 0.3, `${width}: track at ${share}`);
    // No name cut where the row has room for it.
    const cut = await page.$$eval("#by-model .chart-name", (ns) => ns.filter((n) => n.scrollWidth > n.clientWidth).map((n) => n.textContent));
    assert.deepEqual(cut, []);
    if (width === 390) assert.ok(await noSideScroll(), "the range scrolls sideways");
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test("the view in the address: range, date, tool and text filters kept on reload, back and forward; the favicon", async () => {
  const day = LEDGER_DAYS[2][0];
  const page = await openPage({ query: `?range=30d&date=${day}` });
  const state = () => page.evaluate(() => ({
    tab: document.querySelector('[role="tab"][aria-selected="true"]').id,
    title: document.getElementById("range-day-title").textContent,
    search: location.search,
  }));
  await page.waitForFunction((d) => document.getElementById("range-day-title").textContent === `Sessions on ${d}`, { timeout: 15000 }, day);
  assert.deepEqual(await state(), { tab: "tab-30", title: `Sessions on ${day}`, search: `?range=30d&date=${day}` });
  await page.reload();
  await page.waitForFunction((d) => document.getElementById("range-day-title").textContent === `Sessions on ${d}`, { timeout: 15000 }, day);
  assert.equal((await state()).tab, "tab-30");

  await page.click("#tab-day");
  assert.equal((await state()).search, "");  // today's day view is the plain address
  await page.goBack();
  await page.waitForFunction((d) => document.getElementById("range-day-title").textContent === `Sessions on ${d}` &&
    !document.getElementById("range-view").hidden, { timeout: 15000 }, day);
  assert.deepEqual(await state(), { tab: "tab-30", title: `Sessions on ${day}`, search: `?range=30d&date=${day}` });
  await page.goForward();
  await page.waitForFunction(() => document.getElementById("range-view").hidden);
  assert.equal((await state()).tab, "tab-day");
  await page.close();

  // A past day, and the two filters of its rows.
  const past = await openPage({ query: `?date=${LEDGER_DAYS[0][0]}` });
  assert.equal(await past.$eval("#date", (e) => e.value), LEDGER_DAYS[0][0]);
  await past.close();
  const filteredPage = await openPage({ query: "?tool=Aider" });
  assert.deepEqual((await tableRows(filteredPage)).map((c) => c[0]), ["Aider", "Aider", "Aider"]);
  assert.equal(await filteredPage.$eval("#tool-chip", (c) => [c.hidden, c.textContent].join()), "false,Tool: Aider");
  assert.equal(await filteredPage.$eval("#filter-count", (c) => c.textContent), "3 of 5 rows");
  await filteredPage.type("#filter", "zeta");
  assert.deepEqual((await tableRows(filteredPage)).map((c) => c[2]), ["/home/u/zeta"]);
  assert.equal(new URL(filteredPage.url()).search, "?tool=Aider&q=zeta");
  await filteredPage.reload();
  await filteredPage.waitForFunction(() => document.getElementById("status").textContent.startsWith("updated"));
  assert.deepEqual((await tableRows(filteredPage)).map((c) => c[2]), ["/home/u/zeta"]);
  assert.equal(await filteredPage.$eval("#filter", (e) => e.value), "zeta");
  await filteredPage.click("#tool-chip");
  assert.equal(new URL(filteredPage.url()).search, "?q=zeta");
  // A tool's name in the chart filters to it and shows it pressed.
  await filteredPage.$eval("#filter", (e) => { e.value = ""; e.dispatchEvent(new Event("input")); });
  await filteredPage.click('#chart button.chart-name[data-focus="Gemini CLI Desktop"]');
  assert.deepEqual((await tableRows(filteredPage)).map((c) => c[0]), ["Gemini CLI Desktop"]);
  assert.equal(await filteredPage.$eval('#chart button.chart-name[data-focus="Gemini CLI Desktop"]', (b) => b.getAttribute("aria-pressed")), "true");
  await filteredPage.close();

  // The packaged icon, for the page's link and for the browser's own guess.
  const icon = fs.readFileSync(env.KESTROVA_ICON, "utf8");
  for (const where of ["/favicon.svg", "/favicon.ico"]) {
    const r = await fetch(`http://127.0.0.1:${port}${where}`);
    assert.equal(r.status, 200, where);
    assert.equal(r.headers.get("content-type"), "image/svg+xml");
    assert.equal(await r.text(), icon);
  }
  const linked = await openPage();
  assert.equal(await linked.$eval('link[rel="icon"]', (l) => new URL(l.href).pathname), "/favicon.svg");
  await linked.close();
});

test("cost by hour adds up to the day; the range's bars by model; one precision per cost column", async () => {
  const page = await openPage();
  await settled();
  const hours = await page.$$eval("#hours g.day", (gs) => gs.map((g) => Object.fromEntries([...g.querySelectorAll("rect.seg")]
    .map((r) => [r.dataset.name, Number(r.dataset.cost)]))));
  assert.equal(hours.length, 24);
  const sum = (o) => Object.values(o).reduce((a, b) => a + b, 0);
  const total = hours.reduce((a, h) => a + sum(h), 0);
  assert.ok(Math.abs(total - (0.014 + 0.75)) < 0.0005, `the hours add up to ${total}`);
  const byTool = {};
  for (const h of hours) for (const [t, c] of Object.entries(h)) byTool[t] = (byTool[t] || 0) + c;
  assert.ok(Math.abs(byTool["Aider"] - 0.004) < 0.0002 && Math.abs(byTool["Gemini CLI Desktop"] - 0.01) < 0.0002, JSON.stringify(byTool));
  // Aider ran 01:00 to 02:02, Gemini 02:00 to 02:02; the open session the last ten minutes.
  assert.deepEqual(Object.keys(hours[1]), ["Aider"]);
  assert.deepEqual(Object.keys(hours[2]).sort(), ["Aider", "Gemini CLI Desktop"]);
  assert.ok(hours[11]["Claude Code CLI"] > 0.6, JSON.stringify(hours[11]));

  await showTab(page, "30");
  await page.click('.toggle button[data-by="model"]');
  await page.waitForFunction(() => document.querySelector("#daily rect.seg[data-name='claude-sonnet-4']"), { timeout: 8000 });
  assert.match(new URL(page.url()).search, /by=model/);
  const bars = await page.$$eval("#daily g.day", (gs) => Object.fromEntries(gs.map((g) => [g.dataset.date,
    Object.fromEntries([...g.querySelectorAll("rect.seg")].map((r) => [r.dataset.name, Number(r.dataset.cost)]))])));
  for (const [d, claude, codex] of LEDGER_DAYS)
    assert.deepEqual(bars[d], { "claude-sonnet-4": claude, ...(codex ? { "gpt-5": codex } : {}) }, d);
  assert.deepEqual(await page.$$eval("#legend span", (ls) => ls.map((l) => l.textContent)).then((l) => l.includes("gpt-5")), true);
  await page.close();

  // Costs of one column share their precision: a cent and less beside dollars.
  const row = (tool, cost) => ({ tool, duration_seconds: 60, repo: "/r", model: "m", tokens_total: 10, cost_usd: cost,
    is_live: false, status: "matched", display_status: "closed", tier: null, terminal: "tmux", priced_by: "telemetry" });
  const payload = { date: today, totals: { session_count: 3, total_cost: 1.5581, live_cost_total: 0, total_tokens: 30, active_tools: 1 },
    per_tool: { t: { cli_cost: 1.5581 } }, sessions: [row("t", 0.05), row("t", 0.0081), row("t", 1.5)] };
  const crafted = await openPage({
    beforeLoad: async (p) => {
      await p.setRequestInterception(true);
      p.on("request", (r) => (r.url().includes("/api/sessions")
        ? r.respond({ status: 200, contentType: "application/json", body: JSON.stringify(payload) })
        : r.continue()));
    },
  });
  assert.deepEqual((await tableRows(crafted)).map((c) => c[5]), ["$0.0500^", "$0.0081^", "$1.5000^"]);
  assert.equal(await crafted.$eval("#hours", (e) => e.textContent), "No hours for this date");
  await crafted.close();
});

test("a big day: a page of rows, the rest counted and shown a page more at a click; the filter searches them all", async () => {
  // 1,234 priced rows on a day 40 days back, outside every other test's days; each in a folder of its own.
  const d = new Date(midnight);
  d.setDate(d.getDate() - 40);
  const bigDay = localDate(d);
  const N = 1234;
  const rows = Array.from({ length: N }, (_, c) => ({
    tool: "Claude Code", start: new Date(d.getTime() + 3600_000 + c * 20_000).toISOString(),
    end: new Date(d.getTime() + 3600_000 + c * 20_000 + 15_000).toISOString(),
    meta: { repo: `/home/u/big${c}`, terminal: "tmux" },
    fields: { enrichment_status: "matched", enrichment_external_id: `big-${c}`, tokens_total: 10, cost_usd: 0.01 },
  }));
  const file = path.join(tmp, "big-rows.json");
  fs.writeFileSync(file, JSON.stringify(rows));
  execFileSync(env.KESTROVA_PAGE_FIXTURE, [dbPath, file], { env: { ...env, KESTROVA_CLOCK_SHIFT: CLOCK_SHIFT } });

  const page = await openPage({ query: `?date=${bigDay}` });
  const repos = () => page.$$eval("#sessions tbody tr.row", (rs) => rs.map((r) => r.cells[2].textContent));
  const moreText = () => page.$eval("#sessions", (b) => b.querySelector(".rows-more")?.textContent ?? null);
  const expected = (from, to) => rows.slice(from, to).map((r) => r.meta.repo);
  // The cards are the whole day's; the table its newest page, in the day's order, the earlier rows counted.
  assert.deepEqual(await cards(page), [
    ["Sessions", String(N)], ["Cost (final)", "$12.34"], ["Cost (live)", "-"], ["Tokens", "12,340"], ["Tools used", "1"],
  ]);
  assert.deepEqual(await repos(), expected(N - 500, N));
  assert.equal(await moreText(), "734 more rowsShow 500 more");
  await (await page.$("#sessions .rows-more")).screenshot({ path: path.join(env.KESTROVA_ARTIFACTS, "big-day-more.png") });

  let asked = page.waitForRequest((r) => r.url().endsWith(`/api/sessions?date=${bigDay}&limit=1000`));
  await page.click("#sessions .rows-more button");
  await asked;
  await page.waitForFunction(() => document.querySelectorAll("#sessions tbody tr.row").length === 1000, { timeout: 8000 });
  assert.deepEqual(await repos(), expected(N - 1000, N));
  assert.equal(await moreText(), "234 more rowsShow 234 more");
  // The keyboard stays on the control that asked.
  assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), "more:sessions");
  // The next refresh keeps every row shown so far.
  await page.waitForResponse((r) => r.url().endsWith("&limit=1000"), { timeout: 8000 });
  assert.equal((await repos()).length, 1000);
  await page.click("#sessions .rows-more button");
  await page.waitForFunction((n) => document.querySelectorAll("#sessions tbody tr.row").length === n, { timeout: 8000 }, N);
  assert.deepEqual(await repos(), expected(0, N));  // each row once, in order
  assert.equal(await moreText(), null);

  // The filter finds rows the page was never sent: big12, big120 to big129 and big1200 to big1233.
  await page.reload();
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("updated"));
  assert.equal((await repos()).length, 500);
  asked = page.waitForRequest((r) => r.url().endsWith(`/api/sessions?date=${bigDay}&q=big12`), { timeout: 8000 });
  await page.type("#filter", "big12");
  await asked;
  const want = rows.map((r) => r.meta.repo).filter((r) => r.includes("big12"));
  assert.equal(want.length, 45);
  await page.waitForFunction((n) => document.querySelectorAll("#sessions tbody tr.row").length === n, { timeout: 8000 }, want.length);
  assert.deepEqual(await repos(), want);
  assert.equal(await page.$eval("#filter-count", (c) => c.textContent), `45 of ${N} rows`);
  assert.equal(await moreText(), null);
  assert.deepEqual(page.errors, []);
  await page.close();
});
