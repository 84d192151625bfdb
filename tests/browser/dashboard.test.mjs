// Drives web/dashboard in headless Chromium against a running service.
//
// The service and the page are served from two loopback ports, so every
// request the page makes to the service is cross-origin and depends on the
// service's CORS answers. Needs ORVANE_BIN (the built service) and what
// `bash scripts/deps.sh browser` installs.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  ARTIFACTS_DIR,
  WEB_DIR,
  closeStaticServer,
  freePort,
  httpGet,
  launchBrowser,
  near,
  readPng,
  rgb,
  startService,
  startStaticServer,
  stopService,
} from './support.mjs';

// Each step's limit; a step that overstays fails and the clean-up still runs.
const STEP_LIMIT_MS = 60_000;

const MISSING = '/nonexistent-orvane-path';
// Not a path that exists either; it is here to show up in the page as text.
const MARKUP = '/nonexistent-orvane-<img src=x onerror="window.__injected=1">';
// Far wider than the page.
const LONG = `/nonexistent-orvane-${'long-directory-name/'.repeat(8)}end`;
const PATHS = ['/', MISSING, '/tmp', MARKUP, LONG];
const MEASURED = ['/', '/tmp'];
const FAILED = [MISSING, MARKUP, LONG];

// ---------------------------------------------------------------- helpers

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
  return page.$$eval('.paths [data-path]', (rows) =>
    rows.map((row) => {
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
    }),
  );
}

function waitForRowCount(page, count) {
  return page.waitForFunction((n) => document.querySelectorAll('.paths [data-path]').length === n, count);
}

// ---------------------------------------------------------------- suite

describe('the dashboard against a live service on another origin', { timeout: 5 * STEP_LIMIT_MS }, () => {
  let service;
  let staticServer;
  let browser;
  let context;
  let page;
  let dashboardUrl;
  let rows;
  let byPath;
  let reported;
  const pageErrors = [];

  before(
    async () => {
      const bin = process.env.ORVANE_BIN;
      assert.ok(bin, 'ORVANE_BIN must name the built service binary');
      service = await startService(bin, PATHS);
      // The pages' folder: the dashboard loads what the pages share from it.
      staticServer = await startStaticServer(WEB_DIR);
      const pageOrigin = staticServer.origin;
      dashboardUrl = (serviceAddress) =>
        serviceAddress === undefined
          ? `${pageOrigin}/dashboard/`
          : `${pageOrigin}/dashboard/?service=${encodeURIComponent(serviceAddress)}`;

      browser = await launchBrowser({ width: 900, height: 820 }, STEP_LIMIT_MS);
      context = browser.context;
      context.setDefaultTimeout(20_000);

      const watchErrors = (p) => p.on('pageerror', (error) => pageErrors.push(error.message));
      context.pages().forEach(watchErrors);
      context.on('page', watchErrors);

      page = context.pages()[0] ?? (await context.newPage());
      await page.goto(dashboardUrl(service.base));
      await waitForRowCount(page, PATHS.length).catch(async (error) => {
        const notice = await page.textContent('.notice').catch(() => null);
        throw new Error(`the dashboard never showed ${PATHS.length} rows; notice: ${JSON.stringify(notice)}`, {
          cause: error,
        });
      });
      // The rows as first shown, and the service's own report to hold them against.
      rows = await readRows(page);
      byPath = new Map(rows.map((row) => [row.path, row]));
      const report = JSON.parse((await httpGet(`${service.base}/storage`)).body);
      reported = new Map(report.map((entry) => [entry.path, entry]));
    },
    { timeout: 2 * STEP_LIMIT_MS },
  );

  after(async () => {
    if (browser) await browser.close();
    await closeStaticServer(staticServer);
    await stopService(service);
  });

  it('one row per configured path, in configured order', async () => {
    assert.deepEqual(
      rows.map((row) => row.path),
      PATHS,
    );
    assert.deepEqual(
      rows.map((row) => row.name),
      PATHS,
    );
  });

  it('a path that could not be measured shows its error and no bar', async () => {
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

  it('a measured path shows a bar, its percentage and binary sizes', async () => {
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
      assert.ok(
        Math.abs(total.bytes - entry.totalBytes) <= total.halfStep,
        `${p} total ${row.total} vs ${entry.totalBytes} bytes`,
      );
      parseBinary(row.used);
      parseBinary(row.available);
    }
  });

  it('byte sizes switch units at 1024 and never show 1024.0 of a unit', async () => {
    const cases = [
      [0, '0 B'],
      [1023, '1023 B'],
      [1024, '1.0 KiB'],
      [1536, '1.5 KiB'],
      [1024 * 1024 - 1, '1.0 MiB'],
      [270553174016, '252.0 GiB'],
      [3 * 1024 ** 4, '3.0 TiB'],
      [2 * 1024 ** 5, '2.0 PiB'],
      [-1, '—'],
      [Number.NaN, '—'],
      [null, '—'],
      ['1024', '—'],
    ];
    const shown = await page.evaluate(
      (values) => values.map((v) => window.OrvaneDashboard.formatBytes(v)),
      cases.map(([value]) => value),
    );
    assert.deepEqual(
      shown,
      cases.map(([, text]) => text),
    );
  });

  it('markup in a path is shown as text, never parsed', async () => {
    const row = byPath.get(MARKUP);
    assert.equal(row.name, MARKUP);
    const injected = await page.evaluate(() => ({
      images: document.querySelectorAll('img').length,
      ran: window.__injected !== undefined,
    }));
    assert.deepEqual(injected, { images: 0, ran: false });
  });

  it('a very long path is cut short instead of widening the page', async () => {
    const layout = await page.evaluate(() => {
      const list = document.querySelector('.paths').getBoundingClientRect().width;
      const rows = [...document.querySelectorAll('.paths [data-path]')].map((row) => row.getBoundingClientRect().width);
      const root = document.documentElement;
      return { list, rows, overflow: root.scrollWidth - root.clientWidth };
    });
    assert.equal(layout.overflow, 0);
    for (const width of layout.rows) assert.equal(width, layout.list);
    assert.equal(byPath.get(LONG).name, LONG);
  });

  it('the health indicator shows the service healthy', async () => {
    await page.waitForSelector('.health[data-health="ok"]');
    assert.equal(await page.textContent('.health-text'), 'Healthy');
    assert.equal(await page.isHidden('.notice'), true);
  });

  it('a cross-origin GET /storage that needs a preflight succeeds', async () => {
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
    assert.deepEqual(
      result.body.map((entry) => entry.path),
      PATHS,
    );
  });

  it('GET /health is readable cross-origin', async () => {
    const result = await page.evaluate(async (base) => {
      const response = await fetch(`${base}/health`);
      return { status: response.status, text: await response.text() };
    }, service.base);
    assert.deepEqual(result, { status: 200, text: 'OK' });
  });

  it('with no service given the page points at the default address', async () => {
    const other = await context.newPage();
    try {
      await other.goto(dashboardUrl());
      assert.equal(await other.inputValue('#service-address'), 'http://127.0.0.1:6060');
    } finally {
      await other.close();
    }
  });

  it('an unreachable service is reported, and connecting to another one works', async () => {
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

  it('the screenshot shows each bar filled as far as its percentage', async () => {
    await mkdir(ARTIFACTS_DIR, { recursive: true });
    const screenshot = path.join(ARTIFACTS_DIR, 'dashboard.png');
    await page.screenshot({ path: screenshot, fullPage: true });
    const png = await readPng(screenshot);
    console.log(`screenshot: ${screenshot}`);

    const layout = await page.evaluate(() => ({
      width: document.documentElement.scrollWidth,
      height: document.documentElement.scrollHeight,
      scale: window.devicePixelRatio,
      bars: [...document.querySelectorAll('.paths [data-path] .bar')].map((bar) => {
        const box = bar.getBoundingClientRect();
        return {
          path: bar.closest('[data-path]').getAttribute('data-path'),
          left: box.left + window.scrollX,
          width: box.width,
          middle: box.top + window.scrollY + box.height / 2,
          percent: Number(bar.getAttribute('aria-valuenow')),
          fill: getComputedStyle(bar.querySelector('.bar-fill')).backgroundColor,
          track: getComputedStyle(bar).backgroundColor,
        };
      }),
    }));
    assert.deepEqual(
      { width: png.width, height: png.height },
      { width: layout.width * layout.scale, height: layout.height * layout.scale },
    );
    assert.deepEqual(
      layout.bars.map((bar) => bar.path),
      MEASURED,
    );
    for (const bar of layout.bars) {
      const fill = rgb(bar.fill);
      const track = rgb(bar.track);
      assert.ok(!near(fill, track), `${bar.path}: fill and track share a colour`);
      // A few pixels inside each end, clear of the rounded corners and of
      // the blended pixel where the fill ends.
      const end = bar.left + (bar.width * bar.percent) / 100;
      const at = (x) => png.pixel(x * layout.scale, bar.middle * layout.scale);
      if (bar.percent >= 3) {
        assert.ok(near(at(end - 4), fill), `${bar.path} at ${bar.percent}%: ${at(end - 4)} is not the fill ${fill}`);
      }
      if (bar.percent <= 97) {
        assert.ok(near(at(end + 4), track), `${bar.path} at ${bar.percent}%: ${at(end + 4)} is not the track ${track}`);
      }
    }
  });

  // Runs last: it takes the service away.
  it('losing the service shows on the next refresh, last data greyed out', async () => {
    await stopService(service);
    await page.waitForSelector('.notice[data-kind="unreachable"]');
    await page.waitForSelector('.health[data-health="unreachable"]');
    assert.equal(await page.locator('.paths[data-stale] [data-path]').count(), PATHS.length);
    await page.screenshot({ path: path.join(ARTIFACTS_DIR, 'dashboard-unreachable.png'), fullPage: true });
  });

  it('no uncaught errors in the page', () => {
    assert.deepEqual(pageErrors, []);
  });
});
