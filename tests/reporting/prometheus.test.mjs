// Debian's real Prometheus scrapes a real `kestrova dashboard`'s /metrics on loopback; each query
// of the shipped Grafana dashboard answers what the ledger holds, and promtool passes the text.
// Run by CTest with the built programs' paths in the environment.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import os from "node:os";

const env = process.env;
for (const name of ["KESTROVA_BIN", "KESTROVA_PAGE_FIXTURE", "KESTROVA_GRAFANA_DASHBOARD"])
  assert.ok(env[name], `${name} must be set (run this through ctest)`);
for (const program of ["prometheus", "promtool"])
  if (spawnSync("sh", ["-c", `command -v ${program}`]).status !== 0)
    throw new Error(`${program} is missing: install Debian's prometheus (apt-get install prometheus, as scripts/setup does)`);

const tmpRoot = env.KESTROVA_TEST_TMP || os.tmpdir();
fs.mkdirSync(tmpRoot, { recursive: true });
const tmp = fs.mkdtempSync(path.join(tmpRoot, "prometheus-"));
const dbPath = path.join(tmp, "data", "k.db");
const home = path.join(tmp, "home");
fs.mkdirSync(home, { recursive: true });

const pad = (n) => String(n).padStart(2, "0");
const localDate = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
// Noon today for the agent and the fixture alike (test builds honour KESTROVA_CLOCK_SHIFT), so
// "the last 31 days" is the same set of days for both at any hour.
const noon = new Date();
noon.setHours(12, 0, 0, 0);
const CLOCK_SHIFT = String((noon.getTime() - Date.now()) / 1000);
const dayBack = (n) => {
  const d = new Date(noon);
  d.setDate(d.getDate() - n);
  return localDate(d);
};

// Conversation-days: today, yesterday (two models in one conversation), 10 days back, and 40
// days back (older than the day series keep, still in the counters).
const LEDGER = [
  { slug: "claude", conversation_id: "a", day: dayBack(0), tool: "Claude Code CLI", models: "claude-sonnet-4",
    tokens_input: 100, tokens_output: 40, tokens_cache_read: 500, tokens_cache_creation: 60, tokens_total: 700, cost_usd: 1.25 },
  { slug: "claude", conversation_id: "b", day: dayBack(0), tool: "Claude Code CLI", models: "claude-opus-4",
    tokens_input: 10, tokens_output: 5, tokens_total: 15, cost_usd: 0.5 },
  { slug: "codex", conversation_id: "c", day: dayBack(1), tool: "Codex CLI", models: "gpt-5,gpt-5-mini",
    tokens_input: 1000, tokens_output: 200, tokens_cache_read: 300, tokens_total: 1550, cost_usd: 0.75 },
  { slug: "claude", conversation_id: "a", day: dayBack(10), tool: "Claude Code CLI", models: "claude-sonnet-4",
    tokens_input: 7, tokens_output: 3, tokens_total: 10, cost_usd: 2.0 },
  { slug: "claude", conversation_id: "old", day: dayBack(40), tool: "Claude Code CLI", models: "claude-sonnet-4",
    tokens_input: 1, tokens_output: 1, tokens_total: 2, cost_usd: 9.0 },
];
const OPEN = [{ tool: "Claude Code", start: new Date(noon.getTime() - 300_000).toISOString(), meta: { terminal: "tmux" } },
  { tool: "Codex CLI", start: new Date(noon.getTime() - 60_000).toISOString(), meta: { terminal: "tmux" } }];

// Plan limits as the assistants last said, read a minute before the agent's noon.
const seen = Math.floor(noon.getTime() / 1000) - 60;
const LIMITS = [
  { tool: "claude", window: "five_hour", used_percent: 42, resets_at: seen + 3600, observed_at: seen },
  { tool: "claude", window: "seven_day", used_percent: 17, resets_at: seen + 86400, observed_at: seen },
  { tool: "codex", window: "five_hour", used_percent: 80, resets_at: seen + 600, observed_at: seen },
];

let agent, prometheus, agentPort, promPort;

function waitForLine(child, pattern, what) {
  return new Promise((resolve, reject) => {
    let seen = "";
    const look = (d) => {
      seen += d;
      const m = seen.match(pattern);
      if (m) resolve(m);
    };
    child.stdout.on("data", look);
    child.stderr.on("data", look);
    child.on("exit", (code) => reject(new Error(`${what} exited with ${code}: ${seen}`)));
  });
}

before(async () => {
  const rows = path.join(tmp, "rows.json");
  fs.writeFileSync(rows, JSON.stringify([...LEDGER.map((l) => ({ ledger: l })), ...OPEN, ...LIMITS.map((l) => ({ limit: l }))]));
  execFileSync(env.KESTROVA_PAGE_FIXTURE, [dbPath, rows], { env: { ...env, KESTROVA_CLOCK_SHIFT: CLOCK_SHIFT } });
  agent = spawn(env.KESTROVA_BIN, ["dashboard", "--no-browser", "--port", "0"], {
    env: { PATH: env.PATH, HOME: home, TZ: env.TZ || "", KESTROVA_DB_PATH: dbPath, KESTROVA_VENDOR_DIR: "",
      KESTROVA_CLOCK_SHIFT: CLOCK_SHIFT },
    stdio: ["ignore", "pipe", "pipe"],
  });
  agentPort = Number((await waitForLine(agent, /dashboard at http:\/\/127\.0\.0\.1:(\d+)\//, "kestrova dashboard"))[1]);

  // Scrapes every second; nothing remote, no rules, data in the temp folder; the OS picks its port.
  const config = path.join(tmp, "prometheus.yml");
  fs.writeFileSync(config, [
    "global:", "  scrape_interval: 1s", "  scrape_timeout: 1s", "scrape_configs:", "  - job_name: kestrova",
    "    metrics_path: /metrics", "    static_configs:", `      - targets: ["127.0.0.1:${agentPort}"]`, ""].join("\n"));
  prometheus = spawn("prometheus", [`--config.file=${config}`, `--storage.tsdb.path=${path.join(tmp, "tsdb")}`,
    "--web.listen-address=127.0.0.1:0", "--storage.tsdb.retention.time=1h"], {
    env: { PATH: env.PATH, HOME: home }, stdio: ["ignore", "pipe", "pipe"], cwd: tmp,
  });
  promPort = Number((await waitForLine(prometheus, /msg="Listening on" address=127\.0\.0\.1:(\d+)/, "prometheus"))[1]);
});

after(async () => {
  for (const child of [prometheus, agent])
    if (child && child.exitCode === null) {
      const gone = new Promise((r) => child.on("exit", r));
      child.kill("SIGTERM");
      await gone;
    }
  fs.rmSync(tmp, { recursive: true, force: true });
});

async function query(expr) {
  const r = await fetch(`http://127.0.0.1:${promPort}/api/v1/query?query=${encodeURIComponent(expr)}`);
  const body = await r.json();
  assert.equal(body.status, "success", `${expr}: ${JSON.stringify(body)}`);
  return body.data.result;
}

// Label values (in `by` order, joined with "|") to the sample's value.
const byLabels = (result, by) => Object.fromEntries(result.map((s) => [by.map((k) => s.metric[k] ?? "").join("|"), Number(s.value[1])]));
const sumBy = (rows, key, value) => {
  const out = {};
  for (const r of rows) out[key(r)] = (out[key(r)] || 0) + value(r);
  return out;
};

function assertClose(actual, expected, what) {
  assert.deepEqual(Object.keys(actual).sort(), Object.keys(expected).sort(), what);
  for (const [k, v] of Object.entries(expected)) assert.ok(Math.abs(actual[k] - v) < 1e-9, `${what} ${k}: ${actual[k]}, not ${v}`);
}

test("promtool passes the exposition", async () => {
  const text = await (await fetch(`http://127.0.0.1:${agentPort}/metrics`)).text();
  const checked = spawnSync("promtool", ["check", "metrics"], { input: text, encoding: "utf8" });
  assert.equal(checked.status, 0, checked.stdout + checked.stderr);
  assert.equal((checked.stdout + checked.stderr).trim(), "");  // not even a lint warning
});

test("each query of the Grafana dashboard answers what the ledger holds, once Prometheus has scraped the agent", async () => {
  const deadline = Date.now() + 30_000;
  while ((await query("kestrova_build_info")).length === 0) {
    assert.ok(Date.now() < deadline, "Prometheus never scraped the agent");
    await new Promise((r) => setTimeout(r, 250));
  }
  const recent = LEDGER.filter((l) => l.day >= dayBack(30));
  const kinds = { input: "tokens_input", output: "tokens_output", cache_read: "tokens_cache_read",
    cache_creation: "tokens_cache_creation" };
  const version = execFileSync(env.KESTROVA_BIN, ["--version"], { encoding: "utf8" }).trim().replace(/^kestrova /, "");
  // Each panel's answer, worked out from the ledger above; a panel without one here fails.
  const expected = {
    "Cost per day by tool": [["day", "tool"], sumBy(recent, (l) => `${l.day}|${l.tool}`, (l) => l.cost_usd)],
    "Cost per day by model": [["day", "model"], sumBy(recent, (l) => `${l.day}|${l.models}`, (l) => l.cost_usd)],
    "Tokens by kind": [["kind"], {
      ...Object.fromEntries(Object.entries(kinds).map(([k, f]) => [k, LEDGER.reduce((a, l) => a + (l[f] || 0), 0)])),
      reasoning: LEDGER.reduce((a, l) => a + l.tokens_total - Object.values(kinds).reduce((b, f) => b + (l[f] || 0), 0), 0),
    }],
    // Every known tool has its series, at 0 when nothing of it runs.
    "Open sessions": [["tool"], null],
    "Cost since the ledger began by tool and model": [["tool", "model"], null],
    "Agent version": [["version"], { [version]: 1 }],
    "Plan limits used": [["tool", "window"], Object.fromEntries(LIMITS.map((l) => [`${l.tool}|${l.window}`, l.used_percent / 100]))],
  };
  const dashboard = JSON.parse(fs.readFileSync(env.KESTROVA_GRAFANA_DASHBOARD, "utf8"));
  assert.deepEqual(dashboard.panels.map((p) => p.title).sort(), Object.keys(expected).sort());
  for (const panel of dashboard.panels) {
    assert.equal(panel.targets.length, 1, panel.title);
    const expr = panel.targets[0].expr.replaceAll("$__range", "1h").replaceAll("$__rate_interval", "1m").replaceAll("$__interval", "1m");
    const [by, want] = expected[panel.title];
    const got = byLabels(await query(expr), by);
    if (panel.title === "Open sessions") {
      assert.equal(got["Claude Code CLI"], 1);
      assert.equal(got["Codex CLI"], 1);
      assert.equal(Object.values(got).reduce((a, b) => a + b, 0), OPEN.length);
    } else if (panel.title === "Cost since the ledger began by tool and model") {
      const ledger = sumBy(LEDGER, (l) => `${l.tool}|${l.models}`, (l) => l.cost_usd);
      assertClose(Object.fromEntries(Object.entries(got).filter(([k, v]) => v !== 0 || ledger[k] !== undefined)), ledger, panel.title);
      // A known tool with nothing yet reads 0 under no model.
      assert.equal(got["Gemini CLI|"], 0);
    } else {
      assertClose(got, want, panel.title);
    }
  }
  // The 40-day-old day is in the counters but no longer has a day series.
  assert.deepEqual(await query(`kestrova_day_cost_dollars{day="${dayBack(40)}"}`), []);
});
