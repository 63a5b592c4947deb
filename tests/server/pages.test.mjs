// The account service's website in headless Chromium: sign-up with a pairing link, the day's
// dashboard, the devices page and the team view, against a real kestrova-server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const puppeteer = require(path.join(process.env.KESTROVA_VENDOR, 'node_modules/puppeteer-core'));

const root = mkdtempSync(path.join(process.env.KESTROVA_TEST_TMP || tmpdir(), 'pages-'));
let server, base, browser;
if (process.env.KESTROVA_ARTIFACTS) mkdirSync(process.env.KESTROVA_ARTIFACTS, { recursive: true });

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.KESTROVA_SERVER_BIN, ['--listen', '127.0.0.1:0', '--db', path.join(root, 's.db')], {
      env: { ...process.env, KESTROVA_SERVER_ADMIN: 'boss@team.test', KESTROVA_SERVER_ADMIN_PASSWORD: 'boss-password' },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) resolve([child, m[1]]);
    });
    child.on('exit', (code) => reject(new Error(`kestrova-server exited with ${code}`)));
  });
}

async function api(p, body, token) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const r = await fetch(base + p, { method: 'POST', headers, body: JSON.stringify(body) });
  return [r.status, await r.json()];
}

// hh:mm of `day` on the local clock, as UTC text: the server files a record under its local day,
// so a fixed UTC hour would fall on the day before or after in some zones.
function localIso(day, hour, minute = 0) {
  const [y, m, d] = day.split('-').map(Number);
  return new Date(y, m - 1, d, hour, minute).toISOString();
}

function record(id, over = {}) {
  return {
    agent_session_id: id, tool: 'Claude Code', source: 'cli', external_id: null, repo: '/src/app', terminal: 'kitty',
    command: 'claude', tier: 'pro', started_at: localIso('2026-12-10', 9), ended_at: localIso('2026-12-10', 9, 30),
    duration_seconds: 1800, tokens_input: 1, tokens_output: 1, tokens_cache_read: 0, tokens_cache_creation: 0,
    tokens_total: 1234567, cost_usd: 0.004, messages: null, api_equivalent_usd: null, models: 'sonnet',
    enrichment_status: 'matched', enrichment_source: 'ccusage', enrichment_external_id: `c${id}`, enriched_at: null, ...over,
  };
}

async function newPage() {
  const page = await browser.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') page.errors.push(m.text()); });
  return page;
}

async function text(page, selector) {
  return page.$eval(selector, (e) => e.textContent);
}

before(async () => {
  [server, base] = await startServer();
  browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--user-data-dir=${path.join(root, 'profile')}`],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
});

test('a pairing link signs a new person up, connects the machine and shows its usage', async () => {
  const nonce = 'pagesnonce0123456789abcdefghijklmnopqrstuvw';
  // The agent says what the machine calls itself and how often it uploads.
  assert.equal((await api('/v1/pairing/open', { nonce, machine_id: 'm1', hostname: 'dev-laptop', upload_interval: 20 }))[0], 200);
  const page = await newPage();
  await page.goto(`${base}/dashboard?pair=${nonce}&platform=macos`);
  assert.match(await text(page, 'h2'), /Sign in/);
  await page.click('a[href^="/signup"]');
  await page.waitForSelector('input[name=email]');
  await page.type('input[name=email]', 'dev@team.test');
  await page.type('input[name=password]', 'dev-password');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  // Sign-up never says whether the address had an account: the new account signs in next.
  assert.match(await text(page, '#notice'), /Sign in to continue/);
  assert.equal(await page.$eval('input[name=email]', (e) => e.value), 'dev@team.test');
  if (process.env.KESTROVA_ARTIFACTS)
    await page.screenshot({ path: path.join(process.env.KESTROVA_ARTIFACTS, 'server-signed-up.png'), fullPage: true });
  await page.type('input[name=password]', 'dev-password');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(await text(page, '#connected'), 'This machine is now connected.');
  assert.match(await text(page, '#interval'), /^dev-laptop uploads its usage every 20 seconds\./);
  if (process.env.KESTROVA_ARTIFACTS)
    await page.screenshot({ path: path.join(process.env.KESTROVA_ARTIFACTS, 'server-connected.png'), fullPage: true });
  const [, got] = await api('/v1/pairing/collect', { nonce });
  assert.equal(got.ready, true);

  const evil = '<img src=x onerror="document.title=\'owned\'">';
  const live = record(3, { enrichment_external_id: 'c1', tokens_total: 2000000, cost_usd: 1.5, enrichment_status: 'live',
    ended_at: null, duration_seconds: null, started_at: localIso('2026-12-10', 10) });
  const [status] = await api('/v1/sessions', { sessions: [record(1), record(2, { tool: 'Codex CLI', repo: evil }), live] },
    got.token);
  assert.equal(status, 200);

  await page.goto(`${base}/dashboard?date=2026-12-10`);
  const cards = await page.$$eval('.card .value', (els) => els.map((e) => e.textContent));
  // Records 1 and 3 are one conversation (c1): counted once, at its fresher, live record.
  assert.deepEqual(cards, ['2', '$0.0040', '~$1.50', '3,234,567', '2']);
  const rows = await page.$$eval('tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.equal(rows.length, 2);
  assert.deepEqual(rows[0].slice(0, 2), [' Claude Code CLI', 'dev-laptop']);
  assert.match(rows[0][2], /^\d+h\d+m$/, 'a running conversation counts its time up to now');
  assert.equal(rows[1][2], '30m0s');
  assert.equal(rows[0][6], '~$1.50');
  assert.equal(rows[0][7], 'live');
  // A long folder is cut from the left, whole on hover, and always shown as the text it is.
  assert.equal(await page.$eval('tbody tr:nth-child(2) td.repo', (td) => td.title), evil);
  assert.ok(rows[1][3].startsWith('…') && evil.endsWith(rows[1][3].slice(1)), rows[1][3]);
  assert.equal(await page.$('td img'), null);
  assert.notEqual(await page.title(), 'owned');
  const chart = await page.$$eval('section:nth-of-type(1) .bar-row .amount', (els) => els.map((e) => e.textContent));
  assert.deepEqual(chart, ['$1.50 · 100%', '$0.0040 · 0%']);
  const fill = await page.$eval('section:nth-of-type(1) .bar', (e) => e.offsetWidth / e.parentElement.offsetWidth);
  assert.ok(fill > 0.99, `the largest tool fills its track (${fill})`);
  if (process.env.KESTROVA_ARTIFACTS) {
    await page.setViewport({ width: 1280, height: 900 });
    await page.screenshot({ path: path.join(process.env.KESTROVA_ARTIFACTS, 'server-dashboard.png'), fullPage: true });
  }

  await page.goto(`${base}/dashboard?date=2026-12-11`);
  assert.deepEqual(await page.$$eval('.empty', (els) => els.map((e) => e.textContent)),
    ['No sessions yet for this date', 'No sessions yet for this date', 'No sessions recorded for this date']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('devices can be revoked from the devices page, and only the administrator sees the team', async () => {
  const page = await newPage();
  await page.goto(`${base}/signin`);
  await page.type('input[name=email]', 'dev@team.test');
  await page.type('input[name=password]', 'dev-password');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  await page.goto(`${base}/devices`);
  assert.equal(await page.$eval('tbody tr input[name=name]', (e) => e.value), 'dev-laptop');
  assert.match(await text(page, 'tbody tr'), /dev-laptop.*macos.*every 20 seconds.*connected/);
  await Promise.all([page.waitForNavigation(), page.click('form[action="/devices/revoke"] button')]);
  assert.match(await text(page, 'tbody tr'), /revoked/);
  assert.equal(await page.$('form[action="/devices/revoke"]'), null);
  assert.deepEqual(page.errors, []);
  const team = await page.goto(`${base}/team`);
  assert.equal(team.status(), 403);

  const boss = await browser.createBrowserContext();
  const bp = await boss.newPage();
  await bp.goto(`${base}/signin`);
  await bp.type('input[name=email]', 'boss@team.test');
  await bp.type('input[name=password]', 'boss-password');
  await Promise.all([bp.waitForNavigation(), bp.click('button[type=submit]')]);
  await bp.goto(`${base}/team?date=2026-12-10`);
  const accounts = await bp.$$eval('section:nth-of-type(1) tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual(accounts, [['dev@team.test', '2', '3,234,567', '$1.50']]);
  if (process.env.KESTROVA_ARTIFACTS) {
    await bp.setViewport({ width: 1280, height: 900 });
    await bp.screenshot({ path: path.join(process.env.KESTROVA_ARTIFACTS, 'server-team.png'), fullPage: true });
  }
  // A range: the same account over the days around it, and its CSV link.
  await bp.goto(`${base}/team?from=2026-12-08&to=2026-12-12`);
  const ranged = await bp.$$eval('section:nth-of-type(1) tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual(ranged, [['dev@team.test', '2', '3,234,567', '$1.50', '100%']]);
  assert.equal(await bp.$eval('a[href^="/team.csv"]', (a) => a.getAttribute('href')), '/team.csv?from=2026-12-08&to=2026-12-12');
  if (process.env.KESTROVA_ARTIFACTS) {
    await bp.screenshot({ path: path.join(process.env.KESTROVA_ARTIFACTS, 'server-team-range.png'), fullPage: true });
  }
  await boss.close();
  await page.close();
});

test('the team site: cost by date, folders apart, machines by name, times in the reader\'s zone, labelled fields', async () => {
  // Two machines of one person: one names itself, one (an older agent) does not.
  const boss = await browser.createBrowserContext();
  const page = await boss.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.emulateTimezone('Asia/Kolkata');  // +05:30: a zone whose times differ from UTC's by a half hour
  await page.goto(`${base}/signin`);
  await page.type('#email', 'boss@team.test');
  await page.type('#password', 'boss-password');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  const tokens = [];
  for (const [i, open] of [{ hostname: 'build-box', upload_interval: 120 }, {}].entries()) {
    const nonce = `teamsitenonce${i}`.padEnd(43, 'q');
    assert.equal((await api('/v1/pairing/open', { nonce, machine_id: `team-m${i}`, ...open }))[0], 200);
    await page.goto(`${base}/dashboard?pair=${nonce}&platform=linux`);
    await Promise.all([page.waitForNavigation(), page.click('form[action="/pair"] button')]);
    assert.match(await text(page, '#interval'), i === 0 ? /^build-box uploads its usage every 2 minutes\./ :
      /^The linux machine uploads its usage at its own interval/);
    tokens.push((await api('/v1/pairing/collect', { nonce }))[1].token);
  }
  const home = '/home/a-rather-long-user-name/work/projects';
  const folders = [`${home}/alpha`, `${home}/beta`, `${home}/gamma`];
  const days = ['2026-11-28', '2026-11-30', '2026-12-01', '2026-12-03'];
  let id = 100;
  for (const [t, token] of tokens.entries()) {
    const sessions = days.map((day, d) => record(++id, {
      started_at: localIso(day, 10), ended_at: localIso(day, 10, 30), repo: folders[(d + t) % 3],
      cost_usd: 1 + d + t, tokens_total: 1000, tool: d % 2 ? 'Codex CLI' : 'Claude Code', enrichment_external_id: `t${id}`,
    }));
    assert.equal((await api('/v1/sessions', { sessions }, token))[0], 200);
  }

  // The devices page: each machine by its own name or its number, renamed in place, times in the reader's zone.
  await page.goto(`${base}/devices`);
  const names = await page.$$eval('input[name=name]', (els) => els.map((e) => e.value));
  assert.deepEqual(names, ['build-box', 'linux #3']);
  const stamp = await page.$eval('time', (t) => [t.dateTime, t.textContent, t.title]);
  assert.match(stamp[2], /^\d{4}-\d\d-\d\d \d\d:\d\d UTC$/, 'the UTC time stays on hover');
  const want = new Date(stamp[0]).toLocaleString('en-US', { timeZone: 'Asia/Kolkata', hour: '2-digit', minute: '2-digit' });
  assert.ok(stamp[1].includes(want.slice(0, 5)), `${stamp[1]} is the reader's local time ${want}`);
  const field = await page.$$('input[name=name]');
  await field[1].evaluate((e) => { e.value = ''; });
  await field[1].type('Dana\'s laptop');
  await Promise.all([page.waitForNavigation(), page.click('tbody tr:nth-child(2) form[action="/devices/rename"] button')]);
  assert.deepEqual(await page.$$eval('input[name=name]', (els) => els.map((e) => e.value)), ['build-box', 'Dana\'s laptop']);
  if (process.env.KESTROVA_ARTIFACTS) {
    await page.setViewport({ width: 1280, height: 900 });
    await page.screenshot({ path: path.join(process.env.KESTROVA_ARTIFACTS, 'server-devices.png'), fullPage: true });
  }
  await page.goto(`${base}/dashboard?date=2026-12-01`);
  assert.deepEqual((await page.$$eval('tbody tr', (trs) => trs.map((tr) => tr.cells[1].textContent))).sort(),
    ['Dana\'s laptop', 'build-box']);

  // The range: a bar per date in date order, stacked by tool; folders told apart, whole on hover.
  await page.goto(`${base}/team?from=2026-11-27&to=2026-12-03`);
  const bars = await page.$$eval('#daily g.day', (gs) => gs.map((g) => [g.dataset.date, g.querySelectorAll('rect.seg').length,
    g.querySelector('title').textContent.split('\n')[0]]));
  assert.deepEqual(bars.map((b) => b[0]), ['2026-11-27', '2026-11-28', '2026-11-29', '2026-11-30', '2026-12-01', '2026-12-02', '2026-12-03']);
  assert.deepEqual(bars.map((b) => b[1]), [0, 1, 0, 1, 1, 0, 1]);
  assert.deepEqual(bars.map((b) => b[2]), ['2026-11-27: $0.00', '2026-11-28: $3.00', '2026-11-29: $0.00', '2026-11-30: $5.00',
    '2026-12-01: $7.00', '2026-12-02: $0.00', '2026-12-03: $9.00']);
  const labels = await page.$$eval('#daily text.axis', (ts) => ts.map((t) => t.textContent));
  assert.deepEqual(labels.slice(3), ['Nov 27', '28', '29', '30', 'Dec 1', '2', '3']);
  const byFolder = await page.$$eval('section', (ss) => ss.find((s) => s.querySelector('h2').textContent === 'Cost by folder')
    .querySelectorAll('.name')).then(() => page.evaluate(() => [...[...document.querySelectorAll('section')]
      .find((s) => s.querySelector('h2').textContent === 'Cost by folder').querySelectorAll('.name')]
      .map((n) => [n.textContent, n.title])));
  assert.equal(byFolder.length, 3);
  assert.deepEqual(byFolder.map((f) => f[1]).sort(), folders);
  assert.equal(new Set(byFolder.map((f) => f[0])).size, 3, 'three folders, three names');
  for (const [shown, full] of byFolder) assert.ok(shown.startsWith('…/') && full.endsWith(shown.slice(1)), shown);
  if (process.env.KESTROVA_ARTIFACTS) {
    await page.screenshot({ path: path.join(process.env.KESTROVA_ARTIFACTS, 'server-team-range-chart.png'), fullPage: true });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    await page.screenshot({ path: path.join(process.env.KESTROVA_ARTIFACTS, 'server-team-range-chart-dark.png'), fullPage: true });
    await page.setViewport({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(process.env.KESTROVA_ARTIFACTS, 'server-team-range-chart-phone.png'), fullPage: true });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
    await page.setViewport({ width: 1280, height: 900 });
  }

  // Every field a person fills in has a label, on every page of the site.
  for (const p of ['/devices', '/dashboard', '/team', '/team?from=2026-11-27&to=2026-12-03']) {
    await page.goto(base + p);
    const unlabelled = await page.$$eval('input:not([type=hidden])', (els) => els.filter((e) => e.labels.length === 0).map((e) => e.name));
    assert.deepEqual(unlabelled, [], p);
  }
  const signedOut = await browser.createBrowserContext();
  const out = await signedOut.newPage();
  for (const p of ['/signin', '/signup']) {
    await out.goto(base + p);
    assert.deepEqual(await out.$$eval('input:not([type=hidden])', (els) => els.filter((e) => e.labels.length === 0).map((e) => e.name)), [], p);
  }
  await signedOut.close();
  assert.deepEqual(page.errors, []);
  await boss.close();
});
