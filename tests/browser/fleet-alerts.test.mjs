// The fleet page's alerts in headless Chromium, with desktop notifications
// granted, against live services whose FUSE volumes cross each threshold
// (a fill critical and one warning, a share used), a service stopped after
// its first report, one never reachable, one hung on a file system before
// its first report, a path that starts to fail, and a volume cleaned up.
//
// Needs ORVANE_BIN, what `bash scripts/deps.sh browser` installs, and root
// with FUSE and python3-fusepy for the test file systems
// (`bash scripts/deps.sh reliability`).
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  ARTIFACTS_DIR,
  WEB_DIR,
  closeStaticServer,
  launchBrowser,
  mountBlockfs,
  near,
  readPng,
  sleep,
  startService,
  startStaticServer,
  stopService,
} from './support.mjs';

const STEP_LIMIT_MS = 60_000;
const PERIOD_S = 0.5;
const GiB = 2 ** 30;
const RULES_KEY = 'orvane-fleet:alert-rules';
// Thresholds for a test that lasts minutes: full within 20 min a warning,
// 3 min critical; each wait and hold in seconds.
const RULES = {
  fill: {
    warningMs: 20 * 60e3,
    criticalMs: 3 * 60e3,
    forMs: 1000,
    clearMs: 3000,
  },
  used: { percent: 95, clearMs: 2000 },
  service: { afterMs: 3000, clearMs: 2000 },
  path: { forMs: 1000, clearMs: 2000 },
};

// Before any script of the page: the rules kept in this browser (once),
// and every notification the page makes recorded as it is made.
function prepare([key, rules]) {
  if (localStorage.getItem(key) === null) localStorage.setItem(key, JSON.stringify(rules));
  const Real = window.Notification;
  window.__notes = [];
  window.Notification = class Recorded extends Real {
    constructor(title, options = {}) {
      super(title, options);
      window.__notes.push({
        title,
        body: options.body,
        tag: options.tag,
        note: this,
      });
    }
  };
}

const alertsOf = (page) =>
  page.$$eval('.alerts-list .alert', (items) =>
    items.map((li) => ({
      rule: li.dataset.rule,
      severity: li.dataset.severity,
      service: li.dataset.service,
      path: li.dataset.path ?? null,
      since: Number(li.dataset.since),
      text: li.querySelector('.alert-text').textContent,
    })),
  );
const notesOf = (page) => page.evaluate(() => window.__notes.map(({ title, body, tag }) => ({ title, body, tag })));
const idOf = (rule, service, p) => (p === null ? `${rule}\u0000${service}` : `${rule}\u0000${service}\u0000${p}`);

describe('the fleet page alerts', { timeout: 12 * STEP_LIMIT_MS }, () => {
  let vols;
  let volumes;
  let hung;
  let failing;
  let staticServer;
  let browser;
  let page;
  const services = {};
  const pageErrors = [];
  const v = (name) => vols.path(name);
  let expected;
  let fleetUrl;

  before(
    async () => {
      const bin = process.env.ORVANE_BIN;
      assert.ok(bin, 'ORVANE_BIN must name the built service binary');
      const start = Date.now() / 1000;
      // 4 GiB volumes with `available` bytes that reach zero in `seconds`:
      // full in under 3 min (critical), in 10 min (a warning), 97 % used and
      // flat, one to be cleaned up, one that never crosses anything.
      const volume = (available, seconds) => ({
        total: 4 * GiB,
        available,
        rate: seconds ? available / seconds : 0,
        start,
      });
      volumes = {
        critical: volume(2 * GiB, 170),
        warning: volume(2 * GiB, 600),
        used: volume(0.12 * GiB, 0),
        cleaned: volume(2 * GiB, 170),
        quiet: volume(2 * GiB, 0),
      };
      vols = await mountBlockfs(volumes);
      hung = await mountBlockfs();
      await hung.hold();
      failing = await mkdtemp(path.join(os.tmpdir(), 'orvane-alerts-'));
      const started = await Promise.all([
        startService(bin, ['critical', 'warning', 'used', 'cleaned', 'quiet'].map(v)),
        startService(bin, ['/']),
        startService(bin, ['/']),
        startService(bin, ['/tmp', hung.mountpoint]),
        startService(bin, ['/tmp', failing]),
      ]);
      [services.volumes, services.stopped, services.never, services.hung, services.failing] = started;
      await stopService(services.never);

      staticServer = await startStaticServer(WEB_DIR);
      browser = await launchBrowser({ width: 1200, height: 900 }, STEP_LIMIT_MS);
      browser.context.setDefaultTimeout(30_000);
      await browser.context.grantPermissions(['notifications'], {
        origin: staticServer.origin,
      });
      await browser.context.addInitScript(prepare, [RULES_KEY, RULES]);
      page = await browser.context.newPage();
      page.on('pageerror', (error) => pageErrors.push(error.message));
      page.on('console', (message) => {
        if (message.type() === 'error') pageErrors.push(message.text());
      });
      const fleet = [
        `${services.volumes.base} volumes`,
        `${services.stopped.base} stopped`,
        `${services.never.base} never`,
        `${services.hung.base} hung`,
        `${services.failing.base} failing`,
      ];
      const query = new URLSearchParams([['period', String(PERIOD_S)], ...fleet.map((entry) => ['service', entry])]);
      fleetUrl = `${staticServer.origin}/fleet/?${query}`;
      await page.goto(fleetUrl);
      await page.waitForFunction(
        (base) => document.querySelector(`.row[data-service="${base}"][data-state="ok"]`),
        services.stopped.base,
      );
      // After its first report: stopped, and a path that starts to fail.
      await stopService(services.stopped);
      await rm(failing, { recursive: true, force: true });

      const b = (name) => services[name].base;
      expected = [
        ['fill', 'critical', b('volumes'), v('critical')],
        ['fill', 'critical', b('volumes'), v('cleaned')],
        ['fill', 'warning', b('volumes'), v('warning')],
        ['used', 'warning', b('volumes'), v('used')],
        ['service', 'critical', b('stopped'), null],
        ['service', 'critical', b('never'), null],
        ['service', 'warning', b('hung'), null],
        ['path', 'warning', b('failing'), failing],
      ];
    },
    { timeout: 3 * STEP_LIMIT_MS },
  );

  after(async () => {
    if (browser) await browser.close();
    await closeStaticServer(staticServer);
    await Promise.all(Object.values(services).map(stopService));
    if (vols) await vols.close();
    if (hung) await hung.close();
    if (failing) await rm(failing, { recursive: true, force: true });
  });

  const has = (alerts, [rule, severity, service, p]) =>
    alerts.some((a) => a.rule === rule && a.severity === severity && a.service === service && a.path === p);

  it('each threshold crossed fires its alert: in the list, the title and the icon', async () => {
    await page.waitForFunction(
      (wanted) =>
        wanted.every(([rule, severity, service, p]) =>
          [...document.querySelectorAll('.alerts-list .alert')].some(
            (li) =>
              li.dataset.rule === rule &&
              li.dataset.severity === severity &&
              li.dataset.service === service &&
              (li.dataset.path ?? null) === p,
          ),
        ),
      expected,
      { timeout: 2 * STEP_LIMIT_MS },
    );
    const alerts = await alertsOf(page);
    for (const wanted of expected) assert.ok(has(alerts, wanted), `${wanted.join(' ')} in ${JSON.stringify(alerts)}`);
    // The quiet volume and the services' other paths fire nothing.
    assert.ok(!alerts.some((a) => a.path === v('quiet') || a.path === '/tmp' || a.path === '/'));
    // Critical first.
    const levels = alerts.map((a) => (a.severity === 'critical' ? 2 : 1));
    assert.deepEqual(
      levels,
      [...levels].sort((x, y) => y - x),
    );
    const text = (rule, service, p) =>
      alerts.find((a) => a.rule === rule && a.service === service && a.path === p).text;
    assert.match(text('fill', services.volumes.base, v('critical')), /^full in \d+ (min|s)/);
    assert.equal(text('used', services.volumes.base, v('used')), '97.0 % used');
    assert.equal(text('service', services.never.base, null), 'down: no connection, no report yet');
    assert.equal(text('service', services.stopped.base, null), 'down: no connection');
    assert.match(text('service', services.hung.base, null), /^waiting \d+ (s|min( \d+ s)?) on a file system$/);
    assert.equal(text('path', services.failing.base, failing), 'fails: no such file or directory');

    const { title, count, icon, worst } = await page.evaluate(() => {
      const link = document.querySelector('link[rel~="icon"]');
      return {
        title: document.title,
        count: document.querySelectorAll('.alerts-list .alert').length,
        icon: link.href,
        worst: link.dataset.worst,
      };
    });
    assert.equal(title, `(${count}) Orvane · fleet storage`);
    assert.equal(worst, 'critical');
    // The icon: a disc in the critical colour (a pixel near its edge: the
    // count's digits are in the middle).
    await mkdir(ARTIFACTS_DIR, { recursive: true });
    const iconFile = path.join(ARTIFACTS_DIR, 'fleet-alerts-icon.png');
    await writeFile(iconFile, Buffer.from(icon.split(',')[1], 'base64'));
    const png = await readPng(iconFile);
    assert.equal(png.width, 32);
    assert.ok(near(png.pixel(16, 3), [0xc2, 0x41, 0x2d], 24), `icon edge ${png.pixel(16, 3)}`);
  });

  it('one desktop notification per alert, not one per poll', async () => {
    await sleep(10 * PERIOD_S * 1000);
    const notes = await notesOf(page);
    const tags = notes.map((n) => n.tag);
    assert.equal(new Set(tags).size, tags.length, `a tag notified twice: ${tags.join(', ')}`);
    for (const [rule, severity, service, p] of expected) {
      const note = notes.find((n) => n.tag === idOf(rule, service, p));
      assert.ok(note, `no notification for ${rule} ${service} ${p}`);
      assert.ok(note.title.startsWith(`${severity}: `), note.title);
    }
    assert.ok(notes.some((n) => n.title === `warning: volumes ${v('used')}` && n.body === '97.0 % used'));
  });

  it('clicking a notification opens the page at its row', async () => {
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.evaluate(
      (tag) => window.__notes.find((n) => n.tag === tag).note.dispatchEvent(new Event('click')),
      idOf('used', services.volumes.base, v('used')),
    );
    await page.waitForFunction((p) => document.activeElement?.closest('.row')?.dataset.path === p, v('used'));
    const inView = await page.evaluate(() => {
      const box = document.activeElement.closest('.row').getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;
    });
    assert.ok(inView, 'the row is in view');
    // So does an alert of the list.
    await page.click(`.alerts-list .alert[data-rule="path"] .alert-open`);
    await page.waitForFunction((p) => document.activeElement?.closest('.row')?.dataset.path === p, failing);
  });

  it('a clean-up resolves its alert and fires nothing', async () => {
    const cleanedId = idOf('fill', services.volumes.base, v('cleaned'));
    const before = (await notesOf(page)).length;
    // Only the cleaned volume changes: freed to 3.5 GiB, and no longer filling.
    await vols.setVolumes({
      ...volumes,
      cleaned: {
        total: 4 * GiB,
        available: 3.5 * GiB,
        rate: 0,
        start: Date.now() / 1000,
      },
    });
    await page.waitForFunction((p) => !document.querySelector(`.alerts-list .alert[data-path="${p}"]`), v('cleaned'), {
      timeout: STEP_LIMIT_MS,
    });
    await page.click('.alerts-history summary');
    const events = await page.$$eval('.alerts-events .alert-event', (items) =>
      items.map((li) => [li.dataset.kind, li.dataset.rule, li.dataset.path ?? null]),
    );
    assert.ok(
      events.some(([kind, rule, p]) => kind === 'resolved' && rule === 'fill' && p === v('cleaned')),
      JSON.stringify(events),
    );
    // Long enough for its new trend to be judged: still nothing.
    await sleep(20_000);
    const alerts = await alertsOf(page);
    assert.ok(!alerts.some((a) => a.path === v('cleaned')), JSON.stringify(alerts));
    const later = (await notesOf(page)).slice(before);
    assert.ok(!later.some((n) => n.tag.endsWith(`\u0000${v('cleaned')}`)), JSON.stringify(later));
    assert.ok(!later.some((n) => n.tag === cleanedId));
  });

  it('a file system that answers again resolves the waiting service', async () => {
    await hung.release();
    await page.waitForFunction(
      (base) => !document.querySelector(`.alerts-list .alert[data-rule="service"][data-service="${base}"]`),
      services.hung.base,
      { timeout: STEP_LIMIT_MS },
    );
  });

  it('a link to one service, then the page reopened: alerts carry on, none notify again', async () => {
    const before = await alertsOf(page);
    const left = Date.now();
    // A view of one service first: the others' alerts are not over.
    const one = new URLSearchParams([
      ['period', String(PERIOD_S)],
      ['service', `${services.failing.base} failing`],
    ]);
    await page.goto(`${staticServer.origin}/fleet/?${one}`);
    await page.waitForFunction(
      (base) => document.querySelector(`.alerts-list .alert[data-service="${base}"]`),
      services.failing.base,
    );
    await sleep(10 * PERIOD_S * 1000);
    assert.deepEqual(
      (await alertsOf(page)).map((a) => a.service),
      [services.failing.base],
    );
    assert.deepEqual(await notesOf(page), []);
    await page.goto(fleetUrl);
    await page.waitForFunction((n) => document.querySelectorAll('.alerts-list .alert').length >= n, before.length);
    await sleep(20 * PERIOD_S * 1000);
    const now = await alertsOf(page);
    for (const alert of before) {
      const same = now.find((a) => a.rule === alert.rule && a.service === alert.service && a.path === alert.path);
      assert.ok(same, `${alert.rule} ${alert.path ?? alert.service} gone after reopening`);
      assert.equal(same.since, alert.since);
    }
    const tags = new Set(before.map((a) => idOf(a.rule, a.service, a.path)));
    const again = (await notesOf(page)).filter((n) => tags.has(n.tag));
    assert.deepEqual(again, []);
    const resolved = await page.$$eval('.alerts-events .alert-event[data-kind="resolved"]', (items) =>
      items.map((li) => [Number(li.dataset.time), li.dataset.rule, li.dataset.service]),
    );
    assert.deepEqual(
      resolved.filter(([time]) => time >= left),
      [],
    );
  });

  it('a rule changed in the page applies at once and is kept', async () => {
    await page.click('.alerts-rules summary');
    await page.fill('input[name="used.percent"]', '99');
    await page.dispatchEvent('input[name="used.percent"]', 'change');
    await page.waitForFunction(
      (p) => !document.querySelector(`.alerts-list .alert[data-rule="used"][data-path="${p}"]`),
      v('used'),
    );
    const kept = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), RULES_KEY);
    assert.equal(kept.used.percent, 99);

    await mkdir(ARTIFACTS_DIR, { recursive: true });
    await page.evaluate(() => window.scrollTo(0, 0));
    await sleep(500);
    const file = path.join(ARTIFACTS_DIR, 'fleet-alerts.png');
    await page.screenshot({ path: file });
    console.log(`screenshot: ${file}`);
    assert.deepEqual(pageErrors, []);
  });

  // Last: it leaves the database at a version the page does not know.
  it('a newer page upgrading the database is not held up by this one', async () => {
    const other = await browser.context.newPage();
    try {
      await other.goto(`${staticServer.origin}/fleet/alerts.css`);
      const opened = await other.evaluate(
        () =>
          new Promise((resolve) => {
            const req = indexedDB.open('orvane-fleet', 1000);
            req.onsuccess = () => {
              req.result.close();
              resolve('opened');
            };
            req.onblocked = () => setTimeout(() => resolve('blocked'), 5000);
            req.onerror = () => resolve(String(req.error));
          }),
      );
      assert.equal(opened, 'opened');
    } finally {
      await other.close();
    }
  });
});
