// Drives examples/dashboard in headless Chromium against a running service.
//
// The service and the page are served from two loopback ports, so every
// request the page makes to the service is cross-origin and depends on the
// service's CORS answers. Needs ORVANE_BIN (the built service) and what
// `bash scripts/deps.sh browser` installs.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const DASHBOARD_DIR = path.resolve(HERE, '../../examples/dashboard');
const ARTIFACTS_DIR = path.join(HERE, 'artifacts');
const CHROMIUM = '/usr/bin/chromium';
const OVERALL_LIMIT_MS = 120_000;

const MISSING = '/nonexistent-orvane-path';
// Not a path that exists either; it is here to show up in the page as text.
const MARKUP = '/nonexistent-orvane-<img src=x onerror="window.__injected=1">';
// Far wider than the page.
const LONG = `/nonexistent-orvane-${'long-directory-name/'.repeat(8)}end`;
const PATHS = ['/', MISSING, '/tmp', MARKUP, LONG];
const MEASURED = ['/', '/tmp'];
const FAILED = [MISSING, MARKUP, LONG];

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// ---------------------------------------------------------------- helpers

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function httpGet(url) {
  return new Promise((resolve, reject) => {
    const request = http.get(url, { timeout: 2000 }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () =>
        resolve({ status: response.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      response.on('error', reject);
    });
    request.on('timeout', () => request.destroy(new Error(`GET ${url} timed out`)));
    request.on('error', reject);
  });
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

function waitForExit(child, ms) {
  if (exited(child)) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

async function stopService(service) {
  if (!service || exited(service.child)) return;
  process.kill(service.child.pid, 'SIGTERM');
  if (!(await waitForExit(service.child, 5000))) {
    process.kill(service.child.pid, 'SIGKILL');
    await waitForExit(service.child, 5000);
  }
}

// Starts the service on a free loopback port and waits until /health answers.
// A port taken between probing and binding is retried on another one.
async function startService(bin) {
  for (let attempt = 1; attempt <= 3; attempt += 1) {
    const port = await freePort();
    const child = spawn(bin, [], {
      env: { ...process.env, PORT: `127.0.0.1:${port}`, STORAGE_PATHS: PATHS.join(',') },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const service = { child, port, base: `http://127.0.0.1:${port}`, output: '' };
    child.stdout.on('data', (chunk) => { service.output += chunk; });
    child.stderr.on('data', (chunk) => { service.output += chunk; });
    child.on('error', (error) => { service.output += `spawn failed: ${error.message}\n`; });

    for (let poll = 0; poll < 200 && !exited(child); poll += 1) {
      try {
        const { status, body } = await httpGet(`${service.base}/health`);
        if (status === 200 && body === 'OK') return service;
      } catch {
        // not listening yet
      }
      await sleep(50);
    }
    await stopService(service);
    console.error(`service did not come up on port ${port} (attempt ${attempt}):\n${service.output}`);
  }
  throw new Error('could not start the service');
}

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// Serves the files of examples/dashboard, and nothing above it, on a loopback
// port of its own: the page's origin.
function startStaticServer() {
  const server = http.createServer(async (request, response) => {
    const { pathname } = new URL(request.url, 'http://placeholder');
    const name = pathname === '/' ? 'index.html' : pathname.slice(1);
    const type = CONTENT_TYPES[path.extname(name)];
    if (request.method !== 'GET' || !/^[\w.-]+$/.test(name) || type === undefined) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(path.join(DASHBOARD_DIR, name));
      response.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

function closeStaticServer(server) {
  if (!server) return Promise.resolve();
  server.closeAllConnections();
  return new Promise((resolve) => server.close(() => resolve()));
}

// "12.3 GiB" -> bytes, checking the shape on the way: a number below 1024 in
// one of the binary units, never below 1 unless it is in bytes.
const UNIT_POWERS = { B: 0, KiB: 1, MiB: 2, GiB: 3, TiB: 4 };
function parseBinary(text) {
  const match = /^(\d+(?:\.\d)?) (B|KiB|MiB|GiB|TiB)$/.exec(text);
  assert.ok(match, `not a binary byte size: ${JSON.stringify(text)}`);
  const value = Number(match[1]);
  const power = UNIT_POWERS[match[2]];
  assert.ok(value < 1024 || match[2] === 'TiB', `${text} should use a larger unit`);
  assert.ok(value >= 1 || power === 0, `${text} should use a smaller unit`);
  return { bytes: value * 1024 ** power, halfStep: power === 0 ? 0.5 : 0.05 * 1024 ** power };
}

// What the page shows for each row, in document order.
function readRows(page) {
  return page.$$eval('.paths [data-path]', (rows) => rows.map((row) => {
    const text = (selector) => row.querySelector(selector)?.textContent ?? null;
    const fill = row.querySelector('.bar .bar-fill');
    return {
      path: row.getAttribute('data-path'),
      state: row.getAttribute('data-state'),
      name: text('.path-name'),
      error: text('.error'),
      hasBar: row.querySelector('.bar') !== null,
      percent: text('.percent'),
      valueNow: row.querySelector('.bar')?.getAttribute('aria-valuenow') ?? null,
      fillWidth: fill ? fill.style.width : null,
      used: text('.used'),
      available: text('.available'),
      total: text('.total'),
    };
  }));
}

function waitForRowCount(page, count) {
  return page.waitForFunction(
    (n) => document.querySelectorAll('.paths [data-path]').length === n, count);
}

// ---------------------------------------------------------------- runner

let passed = 0;
let failed = 0;

async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok    ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`FAIL  ${name}`);
    console.log(String(error?.stack ?? error).replace(/^/gm, '      '));
  }
}

// ---------------------------------------------------------------- suite

async function main() {
  const bin = process.env.ORVANE_BIN;
  assert.ok(bin, 'ORVANE_BIN must name the built service binary');

  let service;
  let staticServer;
  let context;
  let profileDir;
  const teardown = () => {
    // Last resort when the whole run overstays: Playwright ends the browser
    // it launched when this process exits, the service is ended here.
    if (service && !exited(service.child)) service.child.kill('SIGKILL');
    if (profileDir) rmSync(profileDir, { recursive: true, force: true });
  };
  const watchdog = setTimeout(() => {
    console.log(`FAIL  the suite did not finish within ${OVERALL_LIMIT_MS / 1000} s`);
    teardown();
    process.exit(1);
  }, OVERALL_LIMIT_MS);
  watchdog.unref();

  try {
    service = await startService(bin);
    staticServer = await startStaticServer();
    const pageOrigin = `http://127.0.0.1:${staticServer.address().port}`;
    const dashboardUrl = (serviceAddress) => (serviceAddress === undefined
      ? `${pageOrigin}/`
      : `${pageOrigin}/?service=${encodeURIComponent(serviceAddress)}`);

    profileDir = await mkdtemp(path.join(os.tmpdir(), 'orvane-browser-'));
    context = await chromium.launchPersistentContext(profileDir, {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: { width: 900, height: 820 },
      timeout: 60_000,
    });
    context.setDefaultTimeout(20_000);

    const pageErrors = [];
    const watchErrors = (p) => p.on('pageerror', (error) => pageErrors.push(error.message));
    context.pages().forEach(watchErrors);
    context.on('page', watchErrors);

    const page = context.pages()[0] ?? await context.newPage();
    await page.goto(dashboardUrl(service.base));
    await waitForRowCount(page, PATHS.length).catch(async (error) => {
      const notice = await page.textContent('.notice').catch(() => null);
      throw new Error(`the dashboard never showed ${PATHS.length} rows; notice: ${JSON.stringify(notice)}`,
        { cause: error });
    });
    const rows = await readRows(page);
    const byPath = new Map(rows.map((row) => [row.path, row]));
    const report = JSON.parse((await httpGet(`${service.base}/storage`)).body);
    const reported = new Map(report.map((entry) => [entry.path, entry]));

    await check('one row per configured path, in configured order', async () => {
      assert.deepEqual(rows.map((row) => row.path), PATHS);
      assert.deepEqual(rows.map((row) => row.name), PATHS);
    });

    await check('a path that could not be measured shows its error and no bar', async () => {
      for (const p of FAILED) {
        const row = byPath.get(p);
        assert.equal(row.state, 'error', p);
        assert.equal(row.error, 'no such file or directory', p);
        assert.equal(row.hasBar, false, p);
        assert.equal(row.percent, null, p);
        assert.equal(row.total, null, p);
      }
      for (const p of MEASURED) assert.equal(byPath.get(p).error, null, p);
    });

    await check('a measured path shows a bar, its percentage and binary sizes', async () => {
      for (const p of MEASURED) {
        const row = byPath.get(p);
        const entry = reported.get(p);
        assert.ok(entry && entry.error === undefined, `service reported ${p}: ${JSON.stringify(entry)}`);
        assert.equal(row.state, 'ok', p);
        assert.equal(row.hasBar, true, p);

        const match = /^(\d{1,3}\.\d)%$/.exec(row.percent);
        assert.ok(match, `${p} percent label: ${row.percent}`);
        const shown = Number(match[1]);
        assert.ok(shown >= 0 && shown <= 100, `${p}: ${shown}`);
        // The bar and its label tell the same number.
        assert.equal(Number(row.valueNow), shown, p);
        assert.ok(Math.abs(parseFloat(row.fillWidth) - shown) < 0.05, `${p} width ${row.fillWidth}`);
        // Live file systems move a little between the page's fetch and ours.
        assert.ok(Math.abs(shown - entry.percentUsed) < 1, `${p}: ${shown} vs ${entry.percentUsed}`);

        // Sizes of a file system do not move: the total must be the byte count
        // in 1024-based units, not the service's decimal GB.
        const total = parseBinary(row.total);
        assert.ok(Math.abs(total.bytes - entry.totalBytes) <= total.halfStep,
          `${p} total ${row.total} vs ${entry.totalBytes} bytes`);
        parseBinary(row.used);
        parseBinary(row.available);
      }
    });

    await check('byte sizes switch units at 1024 and never show 1024.0 of a unit', async () => {
      const cases = [
        [0, '0 B'],
        [1023, '1023 B'],
        [1024, '1.0 KiB'],
        [1536, '1.5 KiB'],
        [1024 * 1024 - 1, '1.0 MiB'],
        [270553174016, '252.0 GiB'],
        [3 * 1024 ** 4, '3.0 TiB'],
        [2 * 1024 ** 5, '2048.0 TiB'],
        [-1, '—'],
        [Number.NaN, '—'],
        [null, '—'],
        ['1024', '—'],
      ];
      const shown = await page.evaluate(
        (values) => values.map((v) => window.OrvaneDashboard.formatBytes(v)),
        cases.map(([value]) => value));
      assert.deepEqual(shown, cases.map(([, text]) => text));
    });

    await check('markup in a path is shown as text, never parsed', async () => {
      const row = byPath.get(MARKUP);
      assert.equal(row.name, MARKUP);
      const injected = await page.evaluate(() => ({
        images: document.querySelectorAll('img').length,
        ran: window.__injected !== undefined,
      }));
      assert.deepEqual(injected, { images: 0, ran: false });
    });

    await check('a very long path is cut short instead of widening the page', async () => {
      const layout = await page.evaluate(() => {
        const list = document.querySelector('.paths').getBoundingClientRect().width;
        const rows = [...document.querySelectorAll('.paths [data-path]')]
          .map((row) => row.getBoundingClientRect().width);
        const root = document.documentElement;
        return { list, rows, overflow: root.scrollWidth - root.clientWidth };
      });
      assert.equal(layout.overflow, 0);
      for (const width of layout.rows) assert.equal(width, layout.list);
      assert.equal(byPath.get(LONG).name, LONG);
    });

    await check('the health indicator shows the service healthy', async () => {
      await page.waitForSelector('.health[data-health="ok"]');
      assert.equal(await page.textContent('.health-text'), 'Healthy');
      assert.equal(await page.isHidden('.notice'), true);
    });

    await check('a cross-origin GET /storage that needs a preflight succeeds', async () => {
      const result = await page.evaluate(async (base) => {
        const response = await fetch(`${base}/storage`, { headers: { 'X-Probe': '1' } });
        return {
          origin: window.location.origin,
          status: response.status,
          type: response.headers.get('content-type'),
          body: await response.json(),
        };
      }, service.base);
      // Same origin would need no CORS at all and prove nothing.
      assert.notEqual(result.origin, new URL(service.base).origin);
      assert.equal(result.status, 200);
      assert.match(result.type, /^application\/json/);
      assert.deepEqual(result.body.map((entry) => entry.path), PATHS);
    });

    await check('GET /health is readable cross-origin', async () => {
      const result = await page.evaluate(async (base) => {
        const response = await fetch(`${base}/health`);
        return { status: response.status, text: await response.text() };
      }, service.base);
      assert.deepEqual(result, { status: 200, text: 'OK' });
    });

    await check('with no service given the page points at the default address', async () => {
      const other = await context.newPage();
      try {
        await other.goto(dashboardUrl());
        assert.equal(await other.inputValue('#service-address'), 'http://127.0.0.1:6060');
      } finally {
        await other.close();
      }
    });

    await check('an unreachable service is reported, and connecting to another one works', async () => {
      const closedPort = await freePort();
      const nowhere = `http://127.0.0.1:${closedPort}`;
      const other = await context.newPage();
      try {
        await other.goto(dashboardUrl(nowhere));
        await other.waitForSelector('.notice[data-kind="unreachable"]');
        assert.match(await other.textContent('.notice'), new RegExp(`unreachable at ${nowhere}`));
        await other.waitForSelector('.health[data-health="unreachable"]');
        assert.equal(await other.locator('.paths [data-path]').count(), 0);

        await other.fill('#service-address', `${service.base}/`);
        await other.click('form.service button');
        await waitForRowCount(other, PATHS.length);
        assert.equal(await other.isHidden('.notice'), true);
        assert.equal(await other.inputValue('#service-address'), service.base);
        assert.equal(new URL(other.url()).searchParams.get('service'), service.base);
      } finally {
        await other.close();
      }
    });

    await mkdir(ARTIFACTS_DIR, { recursive: true });
    const screenshot = path.join(ARTIFACTS_DIR, 'dashboard.png');
    await page.screenshot({ path: screenshot, fullPage: true });
    assert.ok((await stat(screenshot)).size > 0);
    console.log(`screenshot: ${screenshot}`);

    // Runs last: it takes the service away.
    await check('losing the service shows on the next refresh, last data greyed out', async () => {
      await stopService(service);
      await page.waitForSelector('.notice[data-kind="unreachable"]');
      await page.waitForSelector('.health[data-health="unreachable"]');
      assert.equal(await page.locator('.paths[data-stale] [data-path]').count(), PATHS.length);
      await page.screenshot({ path: path.join(ARTIFACTS_DIR, 'dashboard-unreachable.png'), fullPage: true });
    });

    await check('no uncaught errors in the page', async () => {
      assert.deepEqual(pageErrors, []);
    });
  } finally {
    if (context) await context.close().catch((error) => console.error(`closing the browser: ${error.message}`));
    await closeStaticServer(staticServer);
    await stopService(service);
    if (profileDir) await rm(profileDir, { recursive: true, force: true });
    clearTimeout(watchdog);
  }
}

try {
  await main();
} catch (error) {
  failed += 1;
  console.log(`FAIL  setting up the suite\n${String(error?.stack ?? error).replace(/^/gm, '      ')}`);
}
console.log(`${passed} passed, ${failed} failed`);
process.exitCode = failed === 0 ? 0 : 1;
