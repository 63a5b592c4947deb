// The page's plan limits card in headless Chromium against a real `kestrova dashboard` whose store
// holds limit snapshots: a bar per window, the countdown, the projection and the pace; a window
// past its reset reads as reset. Run by CTest with the built programs' paths in the environment.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import os from "node:os";

const CHROMIUM = "/usr/bin/chromium";
const env = process.env;
for (const name of ["KESTROVA_BIN", "KESTROVA_VENDOR_MODULES"]) assert.ok(env[name], `${name} must be set (run this through ctest)`);

const tmpRoot = env.KESTROVA_TEST_TMP || os.tmpdir();
fs.mkdirSync(tmpRoot, { recursive: true });
const tmp = fs.mkdtempSync(path.join(tmpRoot, "limits-page-"));
const home = path.join(tmp, "home");
const dbPath = path.join(tmp, "data", "k.db");
fs.mkdirSync(home, { recursive: true });
let browser, server, port;

const childEnv = { PATH: env.PATH, HOME: home, TZ: "UTC", KESTROVA_DB_PATH: dbPath, KESTROVA_VENDOR_DIR: "" };

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(env.KESTROVA_BIN, ["dashboard", "--no-browser", "--port", "0"], { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
    let out = "", err = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/dashboard at http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.stderr.on("data", (d) => (err += d));
    child.on("exit", (code) => reject(new Error(`kestrova dashboard exited with ${code}: ${err}`)));
  });
}

before(async () => {
  const now = Math.floor(Date.now() / 1000);
  // Claude's 5-hour window: 30 % half an hour ago, 60 % now, resetting in 2 hours: full in 40
  // minutes at this pace. Codex's week: past its reset.
  const rows = [
    ["claude", "five_hour", now - 1800, 30, now + 7200],
    ["claude", "five_hour", now - 60, 60, now + 7200],
    ["codex", "seven_day", now - 7200, 95, now - 60],
  ].map(([t, w, at, used, reset]) => `INSERT INTO limit_snapshots VALUES ('${t}', '${w}', ${at}, ${used}, ${reset}, NULL, NULL);`);
  // A database of an older program holding only the snapshots: opening it brings the rest.
  fs.mkdirSync(path.dirname(dbPath), { recursive: true });
  execFileSync("sqlite3", [dbPath, "CREATE TABLE limit_snapshots (tool TEXT NOT NULL, limit_window TEXT NOT NULL, " +
    "observed_at INTEGER NOT NULL, used_percent REAL NOT NULL, resets_at INTEGER, plan TEXT, session_id TEXT, " +
    "PRIMARY KEY (tool, limit_window, observed_at));\n" + rows.join("\n")]);
  ({ child: server, port } = await startServer());
  const require = createRequire(path.join(env.KESTROVA_VENDOR_MODULES, "noop.js"));
  const puppeteer = require("puppeteer-core");
  browser = await puppeteer.launch({
    executablePath: CHROMIUM, headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--lang=en-US", `--user-data-dir=${path.join(tmp, "chromium")}`],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server && server.exitCode === null) server.kill("SIGTERM");
  fs.rmSync(tmp, { recursive: true, force: true });
});

test("the limits card shows a bar per window, the countdown, the projection and the pace", async () => {
  const page = await browser.newPage();
  await page.emulateTimezone("UTC");
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => !document.getElementById("limits-card").hidden, { timeout: 20000 });
  const limits = await page.$$eval("#limits .limit", (rows) => rows.map((r) => ({
    name: r.querySelector(".limit-name").textContent,
    note: r.querySelector(".limit-note").textContent,
    now: r.querySelector("[role=progressbar]").getAttribute("aria-valuenow"),
    width: r.querySelector(".limit-fill").style.width,
  })));
  assert.deepEqual(errors, []);
  assert.equal(limits.length, 2);
  assert.equal(limits[0].name, "Claude 5-hour");
  assert.equal(limits[0].now, "60");
  assert.equal(limits[0].width, "60%");
  assert.match(limits[0].note, /resets \d\d:\d\d \(in (1 h 5\d|2 h 0) min\)/);
  assert.match(limits[0].note, /at this pace full at \d\d:\d\d/);
  // 30 points in the last half hour: 60 % an hour, give or take the seconds the test takes.
  const pace = Number(limits[0].note.match(/(\d+\.\d)% an hour/)[1]);
  assert.ok(pace > 55 && pace < 65, limits[0].note);
  assert.equal(limits[1].name, "Codex week");
  assert.equal(limits[1].now, "0");
  assert.match(limits[1].note, /^reset$/);
  await page.close();
});
