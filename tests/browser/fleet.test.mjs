// Drives web/fleet in headless Chromium against a few dozen live
// services: plain ones, one whose FUSE volumes fill at known rates, one with
// seeded histories for the forecast's edge cases, one whose statfs hangs,
// one that is stopped, one with paths that fail; and, on a page of their
// own, services that never answer beside one that does.
//
// Needs ORVANE_BIN, what `bash scripts/deps.sh browser` installs, and root
// with FUSE and python3-fusepy for the test file systems
// (`bash scripts/deps.sh reliability`).
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { pathToFileURL } from 'node:url';
import {
  ARTIFACTS_DIR,
  WEB_DIR,
  closeStaticServer,
  freePort,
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
const CAP = 4;
// The page's rule: a forecast needs 30 periods of trend.
const TREND_MS = 30 * PERIOD_S * 1000;
const PLAIN = 30;
const GiB = 2 ** 30;
const HOUR = 3600e3;
const MISSING = '/nonexistent-orvane-path';
const MARKUP = '/nonexistent-orvane-<img src=x onerror="window.__injected=1">';
const MARKUP_NAME = 'errors <img src=x onerror="window.__injected=2">';

// Counts a page's requests to the services as they start and end (at the
// answer's head, so a request counts here no longer than in the page), as
// the browser's network layer sees them: the page makes them from a worker.
function watchRequests(page) {
  const log = { active: new Map(), starts: [], maxPending: 0, open: new Map() };
  page.on('request', (request) => {
    const url = request.url();
    if (!/^http:\/\/127\.0\.0\.1:\d+\/(storage|health)$/.test(url)) return;
    const pending = (log.active.get(url) || 0) + 1;
    log.active.set(url, pending);
    log.maxPending = Math.max(log.maxPending, pending);
    // [url, start, end] in ms since the epoch; end stays null while the
    // request is out.
    const entry = [url, Date.now(), null];
    log.starts.push(entry);
    log.open.set(request, entry);
  });
  const settle = (request) => {
    const entry = log.open.get(request);
    if (!entry) return;
    log.open.delete(request);
    log.active.set(entry[0], log.active.get(entry[0]) - 1);
    entry[2] = Date.now();
  };
  page.on('response', (response) => settle(response.request()));
  page.on('requestfailed', settle);
  return log;
}

// The rows as the page first paints them after opening, before anything
// else runs (a mutation observer's callback runs before the next task),
// with the fleet's core on the page (?worker=0), where the test reaches
// its store: the reading of stored series is held back a few seconds
// more, so that reports arrive before it; the times of the samples taken
// are kept to check.
function watchFirstPaint(read) {
  new MutationObserver((changes, observer) => {
    if (!document.body || !document.body.hasAttribute('data-history-rendered')) return;
    observer.disconnect();
    const core = window.OrvaneFleet.fleet.core.local;
    if (!core) return;
    const { store, model } = core;
    const loadAll = store.loadAll.bind(store);
    store.loadAll = async (...args) => {
      await new Promise((resolve) => setTimeout(resolve, 3000));
      return loadAll(...args);
    };
    window.__taken = new Map();
    const append = store.append.bind(store);
    store.append = (key, time, ...rest) => {
      if (!window.__taken.has(key)) window.__taken.set(key, []);
      window.__taken.get(key).push(time);
      return append(key, time, ...rest);
    };
    window.__firstPaint = {
      // eslint-disable-next-line no-new-func
      rows: new Function(`return (${read})`)()([...document.querySelectorAll('.rows .row')]),
      unread: [...model.rows.values()].filter((row) => row.stored).length,
      // The first rows in order, in view: their sparklines' last day read.
      topStored: model.order
        .slice(0, 10)
        .filter((row) => row.stored)
        .map((row) => ({ id: row.id, digested: row.digested, samples: row.series.length })),
    };
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-history-rendered'] });
}

// The list once the filter's rows have come (the list is busy until then).
function filtered(page) {
  return page.waitForSelector('.rows:not([aria-busy])', { state: 'attached' });
}

async function filterBy(page, text) {
  await page.fill('#filter', text);
  await filtered(page);
}

// Every row as the page shows it, in document order.
function readRows(page) {
  return page.$$eval('.rows .row', rowsOf);
}

function rowsOf(rows) {
  return rows.map((row) => {
    const text = (selector) => {
      const node = row.querySelector(selector);
      return node && !node.hidden ? node.textContent : null;
    };
    const number = (name) => (row.hasAttribute(name) ? Number(row.getAttribute(name)) : null);
    return {
      service: row.getAttribute('data-service'),
      path: row.getAttribute('data-path'),
      state: row.getAttribute('data-state'),
      forecast: row.getAttribute('data-forecast'),
      fullAt: number('data-full-at'),
      since: number('data-since'),
      samples: number('data-samples'),
      updated: number('data-updated'),
      hidden: row.hidden,
      name: text('.service-name'),
      pathText: text('.path'),
      status: text('.status'),
      percent: text('.percent'),
      eta: text('.eta'),
      etaDetail: text('.eta-detail'),
      error: text('.error'),
      link: row.querySelector('a.open').href,
    };
  });
}

// The rows as the page next puts them in order (it moves rows at most once
// a second, while their texts change with every answer).
function readRowsAtSort(page) {
  return page.evaluate(
    (read) =>
      new Promise((resolve) => {
        const { view } = window.OrvaneFleet.fleet;
        const place = view.place;
        view.place = function placeAndRead() {
          place.call(this);
          view.place = place;
          // eslint-disable-next-line no-new-func
          resolve(new Function(`return (${read})`)()([...document.querySelectorAll('.rows .row')]));
        };
      }),
    rowsOf.toString(),
  );
}

// A history ending now - 0: samples every stepMs over spanMs, the
// available bytes from level(time).
function seed(id, { spanMs, stepMs, total, level, end }) {
  const t = [];
  const available = [];
  for (let time = end - spanMs; time <= end; time += stepMs) {
    t.push(time);
    available.push(Math.round(level(time)));
  }
  return { id, t, available, total: t.map(() => total) };
}

describe('the fleet page against a few dozen live services', { timeout: 10 * STEP_LIMIT_MS }, () => {
  const services = {};
  const plain = [];
  let fills;
  let hung;
  let early;
  let firstMinute;
  let fleetFile;
  let staticServer;
  let otherOrigin;
  let browser;
  let page;
  let volumes;
  let seededAt;
  let fleetUrl;
  let requests;
  const pageErrors = [];
  const id = (service, p) => `${service.base}\u0000${p}`;
  const row = (rows, service, p) => rows.find((r) => r.service === service.base && r.path === p);

  before(
    async () => {
      const bin = process.env.ORVANE_BIN;
      assert.ok(bin, 'ORVANE_BIN must name the built service binary');
      const start = Date.now() / 1000;
      seededAt = Date.now();
      // Rates in bytes a second; `start` anchors the fall on the clock.
      volumes = {
        'fill-fast': { total: 4 * GiB, available: 2 * GiB, rate: (2 * GiB) / 100, start },
        'fill-slow': { total: 8 * GiB, available: 6 * GiB, rate: (6 * GiB) / 400, start },
        // Continues the seeded two-hour fill at the same rate.
        steady: { total: 4 * GiB, available: 1 * GiB, rate: GiB / 7200, start: seededAt / 1000 },
        year: { total: 100 * GiB, available: 10 * GiB, rate: 0, start },
        flat: { total: 4 * GiB, available: 2 * GiB, rate: 0, start },
        bigger: { total: 16 * GiB, available: 12 * GiB, rate: 0, start },
        cleaned: { total: 4 * GiB, available: 3 * GiB, rate: 0, start },
      };
      fills = await mountBlockfs(volumes);
      hung = await mountBlockfs();
      early = await mountBlockfs();
      const v = (name) => fills.path(name);
      const started = await Promise.all([
        ...Array.from({ length: PLAIN }, () => startService(bin, ['/', '/tmp'])),
        startService(bin, [v('fill-fast'), v('fill-slow')]),
        startService(bin, ['steady', 'year', 'flat', 'bigger', 'cleaned'].map(v)),
        startService(bin, ['/tmp', hung.mountpoint]),
        startService(bin, ['/']),
        startService(bin, ['/', MISSING, MARKUP]),
        startService(bin, ['/tmp', early.mountpoint, '/proc']),
        startService(bin, ['/']),
        startService(bin, ['/']),
      ]);
      plain.push(...started.slice(0, PLAIN));
      [
        services.fill,
        services.seeded,
        services.hung,
        services.stopped,
        services.errors,
        services.hungEarly,
        services.never,
        services.neverToo,
      ] = started.slice(PLAIN);
      // Gone before any page asks them: their ports refuse connections.
      await Promise.all([stopService(services.never), stopService(services.neverToo)]);

      const seedPage =
        '<!doctype html><script src="/fleet/forecast.js"></script><script src="/fleet/history.js"></script>' +
        '<script src="/fleet/series-keeper.js"></script><script src="/fleet/store.js"></script>';
      staticServer = await startStaticServer(WEB_DIR, { '/seed.html': ['text/html', seedPage] });
      const fleetJson = JSON.stringify({ services: [{ url: plain[0].base, name: 'from the file' }, plain[1].base] });
      // Served afresh with each request: a test changes it.
      fleetFile = { '/fleet/fleet.json': ['application/json', fleetJson] };
      otherOrigin = await startStaticServer(WEB_DIR, fleetFile);
      // Its own origin, so that its fleet lists and history stay apart.
      firstMinute = await startStaticServer(WEB_DIR);

      browser = await launchBrowser({ width: 1200, height: 900 }, STEP_LIMIT_MS);
      browser.context.setDefaultTimeout(30_000);
      // The list binds every row (a window as tall as the list), so that
      // the tests read whole lists from the DOM; the test of the window
      // itself sets it back.
      await browser.context.addInitScript(() => {
        window.addEventListener(
          'DOMContentLoaded',
          () => {
            if (self.OrvaneList) self.OrvaneList.VirtualList.overscanPx = Infinity;
          },
          { capture: true },
        );
      });
      browser.context.on('page', (p) => {
        p.on('pageerror', (error) => pageErrors.push(error.message));
        // A row the page failed to paint is said on the console.
        p.on('console', (message) => {
          if (message.type() === 'error' && message.text().startsWith('fleet:')) pageErrors.push(message.text());
        });
      });
      page = await browser.context.newPage();
      requests = watchRequests(page);

      // Histories as if the page had watched these volumes before.
      const s = services.seeded;
      const seeds = [
        seed(id(s, v('steady')), {
          spanMs: 2 * HOUR,
          stepMs: 10_000,
          total: 4 * GiB,
          end: seededAt,
          level: (time) => GiB + (GiB / 7200) * ((seededAt - time) / 1000),
        }),
        // 1 MiB a day, 10 GiB left: 28 years.
        seed(id(s, v('year')), {
          spanMs: 24 * HOUR,
          stepMs: 60_000,
          total: 100 * GiB,
          end: seededAt - 60_000,
          level: (time) => 10 * GiB + 2 ** 20 * ((seededAt - time) / (24 * HOUR)),
        }),
        seed(id(s, v('flat')), {
          spanMs: 2 * HOUR,
          stepMs: 10_000,
          total: 4 * GiB,
          end: seededAt - 10_000,
          level: (time) => 2 * GiB + 50e6 * Math.sin(time / 7e4),
        }),
        // The same mount point held a 4 GiB file system filling fast.
        seed(id(s, v('bigger')), {
          spanMs: HOUR,
          stepMs: 10_000,
          total: 4 * GiB,
          end: seededAt - 10_000,
          level: (time) => 0.5 * GiB + 2 * GiB * ((seededAt - time) / (2 * HOUR)),
        }),
        // Filling fast down to 1 GiB; a clean-up has freed 2 GiB since.
        seed(id(s, v('cleaned')), {
          spanMs: HOUR,
          stepMs: 10_000,
          total: 4 * GiB,
          end: seededAt - 10_000,
          level: (time) => GiB + 2 * GiB * ((seededAt - time) / (2 * HOUR)),
        }),
      ];
      await page.goto(`${staticServer.origin}/seed.html`);
      await page.evaluate(async (list) => {
        const store = await self.OrvaneStore.open();
        await store.putAll(
          new Map(
            list.map(({ id: key, t, available, total }) => [key, self.OrvaneHistory.Series.from(t, available, total)]),
          ),
        );
        await store.close();
      }, seeds);

      const fleet = [
        ...plain.map((p) => p.base),
        `${services.fill.base} fill`,
        `${services.seeded.base} seeded`,
        `${services.hung.base} hung`,
        `${services.stopped.base} stopped`,
        `${services.errors.base} ${MARKUP_NAME}`,
      ];
      const query = new URLSearchParams([
        ['period', String(PERIOD_S)],
        ['cap', String(CAP)],
        ...fleet.map((entry) => ['service', entry]),
      ]);
      fleetUrl = `${staticServer.origin}/fleet/?${query}`;
      await page.goto(fleetUrl);
      // Every service has answered once.
      await page.waitForFunction(
        () =>
          document.querySelectorAll('.row[data-updated]').length === 73 &&
          document.querySelector('[data-count="up"]')?.textContent === '35 up',
      );
    },
    { timeout: 3 * STEP_LIMIT_MS },
  );

  after(async () => {
    if (browser) await browser.close();
    await Promise.all([
      closeStaticServer(staticServer),
      closeStaticServer(otherOrigin),
      closeStaticServer(firstMinute),
    ]);
    await Promise.all([...plain, ...Object.values(services)].map(stopService));
    if (fills) await fills.close();
    if (hung) await hung.close();
    if (early) await early.close();
  });

  it('one row per service and path, names and paths as text, errors as errors', async () => {
    const rows = await readRows(page);
    assert.equal(rows.length, 2 * PLAIN + 2 + 5 + 2 + 1 + 3);
    for (const p of plain) {
      for (const name of ['/', '/tmp']) {
        const r = row(rows, p, name);
        assert.equal(r.state, 'ok');
        assert.equal(r.name, `127.0.0.1:${p.port}`);
        assert.match(r.percent, /^\d{1,3}\.\d%$/);
        assert.equal(r.error, null);
      }
    }
    const errors = services.errors;
    assert.equal(row(rows, errors, '/').state, 'ok');
    for (const name of [MISSING, MARKUP]) {
      const r = row(rows, errors, name);
      assert.equal(r.state, 'error', name);
      assert.equal(r.error, 'no such file or directory');
      // An error is not a disk with nothing on it.
      assert.equal(r.percent, null);
      assert.equal(r.eta, '');
      assert.equal(r.pathText, name);
      assert.equal(r.name, MARKUP_NAME);
    }
    assert.deepEqual(
      await page.evaluate(() => ({
        images: document.querySelectorAll('img').length,
        ran: window.__injected !== undefined,
      })),
      { images: 0, ran: false },
    );
    const link = new URL(row(rows, errors, '/').link);
    assert.equal(link.pathname, '/dashboard/index.html');
    assert.equal(link.searchParams.get('service'), errors.base);
  });

  it('seeded histories: a steady fill, beyond a year, flat, a bigger file system, a clean-up', async () => {
    const s = services.seeded;
    await page.waitForFunction((base) => {
      const steady = [...document.querySelectorAll('.row')].find(
        (r) => r.dataset.service === base && r.dataset.path.endsWith('/steady'),
      );
      return steady && steady.dataset.forecast === 'filling';
    }, s.base);
    // The fits of the first reports come from the store's worker, a moment
    // after the reports' figures: the replaced and the cleaned-up file
    // systems are read once their rows have a fit of their own.
    await page.waitForFunction(
      ({ base, after }) =>
        ['/bigger', '/cleaned'].every((name) => {
          const r = [...document.querySelectorAll('.row')].find(
            (x) => x.dataset.service === base && x.dataset.path.endsWith(name),
          );
          return r && r.dataset.updated && (!r.dataset.since || Number(r.dataset.since) >= after);
        }),
      { base: s.base, after: seededAt },
    );
    const rows = await readRows(page);
    const now = Date.now();
    const steady = row(rows, s, fills.path('steady'));
    const trueFull = seededAt + 2 * HOUR;
    assert.ok(
      Math.abs(steady.fullAt - trueFull) <= 0.1 * (trueFull - now),
      `steady: full at ${new Date(steady.fullAt).toISOString()}, truly ${new Date(trueFull).toISOString()}`,
    );
    assert.match(steady.eta, /^full in (1 h 5\d min|2 h)/);
    assert.match(steady.etaDetail, /^95 % interval /);

    const year = row(rows, s, fills.path('year'));
    assert.deepEqual([year.forecast, year.eta], ['beyond-year', 'beyond a year']);
    const flat = row(rows, s, fills.path('flat'));
    assert.deepEqual([flat.forecast, flat.eta], ['not-filling', 'not filling']);
    // Neither the old file system's fill nor the freed space's rise feeds
    // the new trend: it starts with the first sample after the change.
    for (const name of ['bigger', 'cleaned']) {
      const r = row(rows, s, fills.path(name));
      assert.ok(r.since >= seededAt, `${name}: trend since ${r.since}, seeded until ${seededAt}`);
      assert.notEqual(r.forecast, 'filling', name);
      if (r.forecast === 'collecting') {
        assert.match(r.etaDetail, name === 'bigger' ? /resized or replaced/ : /after a clean-up/);
      }
    }
  });

  it('volumes filling at a known rate: the forecast is within 10 % of the true time to full', async () => {
    const f = services.fill;
    await page.waitForFunction(
      (base) =>
        [...document.querySelectorAll('.row')].filter(
          (r) => r.dataset.service === base && r.dataset.forecast === 'filling',
        ).length === 2,
      f.base,
      { timeout: TREND_MS + 30_000 },
    );
    const rows = await readRows(page);
    const now = Date.now();
    for (const name of ['fill-fast', 'fill-slow']) {
      const volume = volumes[name];
      const trueFull = (volume.start + volume.available / volume.rate) * 1000;
      const r = row(rows, f, fills.path(name));
      assert.ok(r.samples >= 12, `${name}: ${r.samples} samples`);
      assert.ok(
        Math.abs(r.fullAt - trueFull) <= 0.1 * (trueFull - now),
        `${name}: shown ${(r.fullAt - now) / 1000} s to full, truly ${(trueFull - now) / 1000} s`,
      );
      assert.match(r.eta, /^full in \d/);
    }
  });

  it('rows go soonest to fill first, then fullest first; rows without figures last', async () => {
    const rows = await readRowsAtSort(page);
    const now = Date.now();
    const percent = (r) => (r.percent === null ? null : Number.parseFloat(r.percent));
    const trouble = (r) => ['down', 'waiting', 'error'].includes(r.state);
    const rank = (r) =>
      trouble(r) ? -1 : r.forecast === 'filling' || r.forecast === 'full' ? 0 : percent(r) !== null ? 1 : 2;
    for (let i = 1; i < rows.length; i += 1) {
      const [a, b] = [rows[i - 1], rows[i]];
      const where = `${a.path} before ${b.path}`;
      assert.ok(rank(a) <= rank(b), where);
      // Times to full are ranked in steps of 5 %.
      if (rank(a) === 0 && rank(b) === 0) assert.ok(a.fullAt - now <= 1.05 * (b.fullAt - now) + 1000, where);
      if (rank(a) === 1 && rank(b) === 1) assert.ok(percent(a) >= percent(b), where);
    }
    assert.equal(rows.find((r) => rank(r) === 0).path, fills.path('fill-fast'));
    assert.ok(rows.some(trouble), 'the failing paths');
  });

  it('the first minute: services that never answer beside one that does, and all unreachable', async () => {
    const other = await browser.context.newPage();
    const periodMs = PERIOD_S * 1000;
    const open = (list) =>
      other.goto(
        `${firstMinute.origin}/fleet/?${new URLSearchParams([
          ['period', String(PERIOD_S)],
          ...list.map((entry) => ['service', entry]),
        ])}`,
      );
    const counts = () => other.$$eval('[data-count]:not([hidden])', (nodes) => nodes.map((n) => n.textContent));
    try {
      // Every service unreachable: a row each that says so, and the counts.
      await open([`${services.never.base} never`, `${services.neverToo.base} never-too`]);
      await other.waitForFunction(() => document.querySelectorAll('.row[data-state="down"]').length === 2);
      let rows = await other.$$eval('.rows .row', rowsOf);
      assert.deepEqual(
        rows.map((r) => [r.name, r.path, r.status, r.percent]),
        [
          ['never', null, 'down: no connection, no report yet', null],
          ['never-too', null, 'down: no connection, no report yet', null],
        ],
      );
      assert.deepEqual(await counts(), ['0 up', '2 down', '0 waiting']);
      assert.equal(await other.isVisible('.rows .bar'), false, 'no bar on a row without figures');

      // A hung file system from before the first report, a stopped service,
      // and one that answers.
      await early.hold();
      const opened = Date.now();
      await open([`${plain[2].base} answers`, `${services.never.base} never`, `${services.hungEarly.base} hung-early`]);
      // From the first paint on, each service has a row.
      await other.waitForFunction(() => document.body.hasAttribute('data-history-rendered'));
      rows = await other.$$eval('.rows .row', rowsOf);
      assert.deepEqual(rows.map((r) => r.name).sort(), ['answers', 'hung-early', 'never']);
      await other.waitForFunction(
        () =>
          document.querySelector('.row[data-state="waiting"]') &&
          document.querySelectorAll('.row[data-state="ok"]').length === 2 &&
          document.querySelector('.row[data-state="down"]'),
      );
      rows = await other.$$eval('.rows .row', rowsOf);
      const of = (name) => rows.filter((r) => r.name === name);
      assert.deepEqual(
        of('answers')
          .map((r) => [r.path, r.state])
          .sort(),
        [
          ['/', 'ok'],
          ['/tmp', 'ok'],
        ],
      );
      assert.deepEqual(
        of('never').map((r) => [r.path, r.state, r.status]),
        [[null, 'down', 'down: no connection, no report yet']],
      );
      const [waiting] = of('hung-early');
      assert.equal(of('hung-early').length, 1);
      assert.equal(waiting.path, null);
      assert.match(waiting.status, /^waiting \d+ s on a file system, no report yet$/);
      assert.ok(Date.now() - opened >= periodMs, 'waiting only once the report is a period late');
      assert.deepEqual(await counts(), ['1 up', '1 down', '1 waiting']);
      assert.equal(await other.textContent('.shown'), '4 of 4 rows');
      // The services in trouble go to the top (rows move at most once a
      // second).
      await other.waitForFunction(
        () =>
          [...document.querySelectorAll('.rows .row')]
            .slice(0, 2)
            .every((r) => ['down', 'waiting'].includes(r.dataset.state)),
        null,
        { timeout: 5000 },
      );
      await mkdir(ARTIFACTS_DIR, { recursive: true });
      await other.screenshot({ path: path.join(ARTIFACTS_DIR, 'fleet-first-minute-waiting.png'), fullPage: true });
      // The counts filter when pressed, and again clear the filter.
      await other.click('[data-count="down"]');
      await filtered(other);
      assert.equal(await other.inputValue('#filter'), 'state:down');
      assert.deepEqual(
        (await other.$$eval('.rows .row', rowsOf)).filter((r) => !r.hidden).map((r) => r.name),
        ['never'],
      );
      assert.equal(await other.textContent('.shown'), '1 of 4 rows');
      await other.click('[data-count="down"]');
      await filtered(other);
      assert.equal(await other.textContent('.shown'), '4 of 4 rows');
      // Released, the hung service's first report comes: its rows replace
      // the one that said it was waiting, first saying it is back (every
      // state its rows take is recorded as painted: it lasts a few periods),
      // then with their figures alone; /proc is no disk, and goes last.
      await other.evaluate((base) => {
        // Rows are painted before their nodes go into the list: each
        // change looks at all the service's rows in it.
        const seen = new Set();
        window.seenStates = [];
        new MutationObserver(() => {
          for (const row of document.querySelectorAll('.rows .row')) {
            if (row.dataset.service !== base) continue;
            const said = [row.dataset.path, row.dataset.state, row.querySelector('.status').textContent];
            if (!seen.has(said.join('\n'))) {
              seen.add(said.join('\n'));
              window.seenStates.push(said);
            }
          }
        }).observe(document.querySelector('.rows'), {
          subtree: true,
          childList: true,
          attributeFilter: ['data-state'],
        });
      }, services.hungEarly.base);
      await early.release();
      await other.waitForFunction(
        (base) => document.querySelectorAll(`.row[data-service="${base}"][data-state="ok"]`).length === 2,
        services.hungEarly.base,
      );
      const back = (await other.evaluate(() => window.seenStates)).filter(([, state]) => state === 'recovering');
      // The first of its paths with figures says for how long it was out.
      assert.deepEqual(back.map(([where]) => where).sort(), ['/tmp', early.mountpoint].sort(), JSON.stringify(back));
      for (const [where, , status] of back) {
        const lead = /^back since \d\d:\d\d, waited \d+ (s|min)( \d+ s)? on a file system$/;
        assert.match(status, where === '/tmp' ? lead : /^back since \d\d:\d\d$/, where);
      }
      assert.deepEqual(await counts(), ['2 up', '1 down', '0 waiting']);
      assert.equal(await other.locator('.row[data-path=""], .row:not([data-path])').count(), 1);
      await other.waitForFunction(() => document.querySelector('.rows .row:last-child')?.dataset.path === '/proc');
      rows = await other.$$eval('.rows .row', rowsOf);
      assert.deepEqual(
        rows.map((r) => r.state),
        ['down', 'ok', 'ok', 'ok', 'ok', 'empty'],
      );
      const proc = rows.at(-1);
      assert.deepEqual(
        [proc.status, proc.percent, proc.eta, proc.forecast, proc.samples],
        ['no size: a virtual file system', null, '', null, 0],
      );
      const file = path.join(ARTIFACTS_DIR, 'fleet-first-minute.png');
      await other.screenshot({ path: file, fullPage: true });
      console.log(`screenshot: ${file}`);
    } finally {
      await early.release();
      await other.close();
    }
  });

  it('a hung statfs: the row says waiting, for how long, and no report is asked again', async () => {
    const h = services.hung;
    await hung.hold();
    await page.waitForFunction(
      (base) =>
        [...document.querySelectorAll('.row')].filter(
          (r) => r.dataset.service === base && r.dataset.state === 'waiting',
        ).length === 2,
      h.base,
    );
    const waitingSince = Date.now();
    // When each service last answered (rows out of view show it only
    // every few periods).
    const lastReports = () =>
      page.evaluate(() =>
        window.OrvaneFleet.fleet
          .ask('services')
          .then((list) => Object.fromEntries(list.map((s) => [s.url, s.lastReport]))),
      );
    const before = await lastReports();
    // Several periods on: the rest of the fleet keeps updating, the hung
    // service gets /health, not another /storage.
    await sleep(8 * PERIOD_S * 1000);
    const rows = await readRows(page);
    const after = await lastReports();
    // How long, once: on the service's first path; its other paths say
    // "waiting".
    const [first, second] = [hung.mountpoint, '/tmp'].sort();
    for (const name of [first, second]) {
      const r = row(rows, h, name);
      assert.equal(r.state, 'waiting');
      assert.notEqual(r.percent, null, 'the last figures stay, greyed out');
    }
    const lead = row(rows, h, first).status;
    assert.match(lead, /^waiting (\d+ s|\d+ min( \d+ s)?) on a file system, since \d\d:\d\d$/);
    assert.ok(Number.parseInt(lead.slice(8), 10) >= 4, lead);
    assert.equal(row(rows, h, second).status, 'waiting');
    // Rows of services in trouble (and failing paths) come first.
    const trouble = rows.slice(
      0,
      rows.findIndex((r) => !['down', 'waiting', 'error'].includes(r.state)),
    );
    assert.equal(trouble.filter((r) => r.service === h.base).length, 2, JSON.stringify(trouble));
    for (const p of plain) assert.ok(after[p.base] > before[p.base], `${p.base} stopped updating`);
    const since = requests.starts.filter(([, start]) => start >= waitingSince);
    assert.equal(since.filter(([url]) => url === `${h.base}/storage`).length, 0);
    assert.ok(since.filter(([url]) => url === `${h.base}/health`).length >= 2);
    assert.ok(await page.isVisible('[data-count="waiting"]'));
    assert.equal(await page.textContent('[data-count="waiting"]'), '1 waiting');
  });

  it('a stopped service shows as down and is counted', async () => {
    await stopService(services.stopped);
    await page.waitForFunction(
      (base) => document.querySelector(`.row[data-service="${base}"]`)?.dataset.state === 'down',
      services.stopped.base,
    );
    const r = row(await readRows(page), services.stopped, '/');
    assert.match(r.status, /^down: no connection, since \d\d:\d\d$/);
    assert.equal(await page.textContent('[data-count="down"]'), '1 down');
    assert.equal(await page.textContent('[data-count="up"]'), '33 up');
  });

  it('at most one request per service and the cap across the fleet in flight', async () => {
    assert.equal(requests.maxPending, 1);
    assert.ok(requests.starts.length > 35 * 10, `${requests.starts.length} requests`);
    // Most requests in flight at once, the hung service's report aside. A
    // report pending past its period leaves the cap (the page's rule), which
    // on a loaded machine any slow report may do: it counts for a period at
    // most.
    const periodMs = PERIOD_S * 1000;
    const events = requests.starts
      .filter(([url]) => url !== `${services.hung.base}/storage`)
      .flatMap(([url, start, end]) => {
        const leaves = url.endsWith('/storage') ? Math.min(end ?? Infinity, start + periodMs) : (end ?? Infinity);
        return [
          [start, 1],
          [leaves, -1],
        ];
      })
      .sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    let inFlight = 0;
    let most = 0;
    for (const [, step] of events) {
      inFlight += step;
      most = Math.max(most, inFlight);
    }
    // The first round asks every service at once: the cap is reached, and
    // never passed.
    assert.equal(most, CAP);
  });

  it('keyboard: arrows move between rows, Enter opens the chart with the forecast, Escape closes it', async () => {
    const fast = `.row[data-path="${fills.path('fill-fast')}"] .pick`;
    await page.focus(fast);
    await page.keyboard.press('ArrowDown');
    const second = await page.evaluate(() => document.activeElement.closest('.row').dataset.path);
    const order = (await readRows(page)).map((r) => r.path);
    assert.equal(second, order[order.indexOf(fills.path('fill-fast')) + 1]);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.detail:not([hidden])');
    assert.equal(await page.textContent('.detail-path'), fills.path('fill-fast'));
    assert.match(await page.textContent('.detail-eta'), /^full in/);
    assert.equal(await page.getAttribute('.detail-chart', 'data-forecast'), 'filling');
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('.detail'), true);
    // The chart of a row low in the list opens right below it, in view.
    const low = await page.evaluate(() => {
      const rows = [...document.querySelectorAll('.rows .row')];
      return rows[rows.length - 3].dataset;
    });
    assert.match(low.service + low.path, /^[\w:/.-]+$/);
    const lowRow = `.row[data-service="${low.service}"][data-path="${low.path}"]`;
    await page.focus(`${lowRow} .pick`);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.detail:not([hidden])');
    const where = await page.evaluate((selector) => {
      const row = document.querySelector(selector).getBoundingClientRect();
      const chart = document.querySelector('.detail').getBoundingClientRect();
      return { rowBottom: row.bottom, chartTop: chart.top, chartBottom: chart.bottom, height: window.innerHeight };
    }, lowRow);
    assert.ok(where.chartTop >= where.rowBottom && where.chartTop - where.rowBottom < 20, JSON.stringify(where));
    assert.ok(where.chartTop < where.height, `the chart in view: ${JSON.stringify(where)}`);
    await page.keyboard.press('Escape');
    await page.focus(fast);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.detail:not([hidden])');
  });

  it('the screenshot shows sparklines and the chart with its forecast down to zero', async () => {
    await mkdir(ARTIFACTS_DIR, { recursive: true });
    // Tall enough for the rows in trouble at the top, rows that fill, and
    // the chart, which opens below its row.
    await page.setViewportSize({ width: 1200, height: 1600 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await sleep(500);
    const file = path.join(ARTIFACTS_DIR, 'fleet.png');
    const measure = () =>
      page.evaluate(() => {
        const box = (node) => {
          const r = node.getBoundingClientRect();
          return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
        };
        const css = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();
        return {
          scale: window.devicePixelRatio,
          height: window.innerHeight,
          sparks: [...document.querySelectorAll('.row:not([data-state="error"]):not([data-stale]) .spark')].map(box),
          chart: box(document.querySelector('.detail-chart')),
          colours: { spark: css('--spark-line'), line: css('--chart-line'), forecast: css('--chart-forecast') },
        };
      });
    // The layout the screenshot shows: rows move, and the alerts above them
    // grow as alerts fire, so it is measured on both sides of the shot.
    let layout;
    for (let attempt = 0; attempt < 5; attempt += 1) {
      const before = await measure();
      await page.screenshot({ path: file });
      layout = await measure();
      if (JSON.stringify(before) === JSON.stringify(layout)) break;
    }
    console.log(`screenshot: ${file}`);
    const png = await readPng(file);
    const hex = (text) => [1, 3, 5].map((i) => Number.parseInt(text.slice(i, i + 2), 16));
    const count = (box, colour, fromY = box.top) => {
      let found = 0;
      for (let y = Math.ceil(fromY); y < Math.min(box.bottom, layout.height); y += 1) {
        for (let x = Math.ceil(box.left); x < box.right; x += 1) {
          if (near(png.pixel(x * layout.scale, y * layout.scale), colour, 24)) found += 1;
        }
      }
      return found;
    };
    const inView = layout.sparks.filter((b) => b.bottom <= layout.height);
    assert.ok(inView.length >= 3, `${inView.length} sparklines in view`);
    for (const box of inView) assert.ok(count(box, hex(layout.colours.spark)) >= 20, `sparkline at ${box.top}`);
    assert.ok(count(layout.chart, hex(layout.colours.line)) >= 30, 'the history in the chart');
    // The forecast's dashed line runs down to the axis: some of it in the
    // chart's lowest fifth.
    const lowFifth = layout.chart.bottom - (layout.chart.bottom - layout.chart.top) / 5;
    assert.ok(count(layout.chart, hex(layout.colours.forecast), lowFifth) >= 10, 'the forecast reaching zero');
    await page.setViewportSize({ width: 1200, height: 900 });
  });

  it('the filter keeps the rows that match, and the count says so', async () => {
    await filterBy(page, 'fill-');
    const shown = (await readRows(page)).filter((r) => !r.hidden);
    assert.deepEqual(shown.map((r) => path.basename(r.path)).sort(), ['fill-fast', 'fill-slow']);
    assert.equal(await page.textContent('.shown'), `2 of 73 rows`);
    await filterBy(page, 'waiting');
    assert.equal((await readRows(page)).filter((r) => !r.hidden).length, 2);
    // State words match states exactly: "filling" is not "not filling",
    // "full" is not "full in ...".
    for (const [word, forecast] of [
      ['filling', 'filling'],
      ['state:not-filling', 'not-filling'],
    ]) {
      await filterBy(page, word);
      const rows = await readRows(page);
      const shown = rows.filter((r) => !r.hidden);
      assert.ok(shown.length >= 2, word);
      assert.ok(
        shown.every((r) => r.forecast === forecast),
        `${word}: ${JSON.stringify(shown.map((r) => r.forecast))}`,
      );
      assert.equal(rows.filter((r) => r.hidden && r.forecast === forecast).length, 0, word);
    }
    await filterBy(page, 'full');
    assert.ok((await readRows(page)).every((r) => r.hidden || r.forecast === 'full'));
    await filterBy(page, '');
    assert.equal((await readRows(page)).filter((r) => r.hidden).length, 0);
  });

  it('every row follows each answer, in view or not; rows coming into view are painted at once', async () => {
    // The chart closed: rows take its place in view. The list binds rows
    // in the window and 400 px beyond it, as it does outside the tests.
    await page.keyboard.press('Escape');
    const nodes = await page.evaluate(() => {
      const { view } = window.OrvaneFleet.fleet;
      view.rows.overscanPx = 400;
      view.refresh();
      return {
        nodes: document.querySelectorAll('.rows .row').length,
        most: Math.ceil((window.innerHeight + 800) / view.rows.pitch) + 2,
      };
    });
    assert.ok(nodes.nodes < 73 && nodes.nodes <= nodes.most, JSON.stringify(nodes));
    // Over 2.5 s (5 periods): the page's copy of every row follows every
    // answer, in view or not (the core describes each row as it changes);
    // only rows with nodes are painted, again with every answer.
    const painted = await page.evaluate(async () => {
      const { fleet } = window.OrvaneFleet;
      const { view } = fleet;
      const { paintNode, take } = { paintNode: view.paintNode, take: fleet.take };
      const paints = new Map();
      const copies = new Map();
      view.paintNode = function countPaint(li, row) {
        paints.set(row, (paints.get(row) || 0) + 1);
        return paintNode.call(this, li, row);
      };
      fleet.take = function countCopies(batch) {
        for (let i = 0; batch.rows && i < batch.rows.length; i += 2) {
          copies.set(batch.rows[i], (copies.get(batch.rows[i]) || 0) + 1);
        }
        return take.call(this, batch);
      };
      await new Promise((resolve) => setTimeout(resolve, 2500));
      view.paintNode = paintNode;
      fleet.take = take;
      const up = [...fleet.rows.values()].filter((row) => row.desc.serviceStatus === 'up' && row.path !== null);
      const bound = (row) => view.rows.bound.has(row);
      return {
        inView: up.filter(bound).map((row) => paints.get(row) || 0),
        outOfViewPaints: up.filter((row) => !bound(row)).map((row) => paints.get(row) || 0),
        outOfViewCopies: up.filter((row) => !bound(row)).map((row) => copies.get(row.handle) || 0),
      };
    });
    assert.ok(painted.inView.length >= 5 && painted.outOfViewCopies.length >= 30, JSON.stringify(painted));
    assert.ok(painted.inView.filter((n) => n >= 2).length >= painted.inView.length / 2, JSON.stringify(painted.inView));
    assert.ok(
      painted.outOfViewPaints.every((n) => n === 0),
      JSON.stringify(painted.outOfViewPaints),
    );
    assert.ok(
      painted.outOfViewCopies.filter((n) => n >= 2).length >= 0.9 * painted.outOfViewCopies.length,
      JSON.stringify(painted.outOfViewCopies),
    );
    // Rows coming into view are painted from their copy at once: in the
    // frame after each scroll step, every row node shows its row's newest
    // report, which is at most a period and a render old, and the nodes
    // stay a window's worth.
    const scrolled = await page.evaluate(async (periodMs) => {
      const { fleet } = window.OrvaneFleet;
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const stale = [];
      let most = 0;
      const seen = new Set();
      for (let y = 0; y < document.documentElement.scrollHeight; y += 300) {
        window.scrollTo(0, y);
        await frame();
        await frame();
        const lis = [...document.querySelectorAll('.rows .row')];
        most = Math.max(most, lis.length);
        const now = Date.now();
        for (const li of lis) {
          const row = li.orvaneRow;
          seen.add(row.id);
          const updated = Number(li.getAttribute('data-updated'));
          const { desc } = row;
          const old = desc.serviceStatus === 'up' && (updated !== desc.updated || now - updated > 2 * periodMs + 1000);
          if (li.getAttribute('data-path') !== (row.path ?? '') || old)
            stale.push([row.id, updated, desc.updated, now]);
        }
      }
      return { stale, most, seen: seen.size, rows: fleet.rows.size };
    }, PERIOD_S * 1000);
    assert.deepEqual(scrolled.stale, []);
    assert.equal(scrolled.seen, scrolled.rows);
    assert.ok(scrolled.most <= nodes.most, JSON.stringify(scrolled));
    // The arrow keys walk the whole list, past the window's edge.
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.focus('.rows .row .pick');
    const order = await page.evaluate(() => window.OrvaneFleet.fleet.view.rows.items.map((row) => row.id));
    for (let i = 1; i < order.length; i += 1) await page.keyboard.press('ArrowDown');
    const last = await page.evaluate(() => document.activeElement.closest('.row').orvaneRow.id);
    assert.equal(last, order.at(-1));
    await page.evaluate(() => {
      const { view } = window.OrvaneFleet.fleet;
      document.activeElement.blur();
      window.scrollTo(0, 0);
      view.rows.overscanPx = Infinity;
      view.refresh();
    });
  });

  it('a phone-width window: no sideways scrolling, every row within the width', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await sleep(300);
    const layout = await page.evaluate(() => ({
      overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      widest: Math.max(...[...document.querySelectorAll('.row')].map((r) => r.getBoundingClientRect().right)),
      width: document.documentElement.clientWidth,
    }));
    assert.equal(layout.overflow, 0);
    assert.ok(layout.widest <= layout.width, JSON.stringify(layout));
    await page.screenshot({ path: path.join(ARTIFACTS_DIR, 'fleet-phone.png') });
    await page.setViewportSize({ width: 1200, height: 900 });
  });

  it('a reload paints from the summaries before any report, as the full history then says', async () => {
    const before = await readRows(page);
    // Every series rewritten now, as the page does every few minutes, so
    // that each has a summary with its fit.
    await page.evaluate(async () => {
      const { fleet } = window.OrvaneFleet;
      await fleet.ask('flush');
      await fleet.ask('rewriteAll');
    });
    await page.addInitScript(watchFirstPaint, rowsOf.toString());
    await page.goto(`${fleetUrl}&worker=0`);
    await page.waitForFunction(() => window.__firstPaint);
    const first = await page.evaluate(() => window.__firstPaint);
    // Every stored series still to be read when the rows were painted: they
    // came from the summaries.
    assert.ok(first.unread >= 70, `${first.unread} series read before the first paint`);
    assert.ok(first.topStored.length >= 5, JSON.stringify(first.topStored));
    for (const top of first.topStored) assert.ok(top.digested && top.samples >= 2, JSON.stringify(top));
    const f = services.fill;
    const s = services.seeded;
    const filling = [
      [f, fills.path('fill-slow')],
      [s, fills.path('steady')],
    ];
    // Rows in view are read first.
    await page.waitForFunction(
      (ids) =>
        ids.every((key) => {
          const r = window.OrvaneFleet.fleet.core.local.model.rows.get(key);
          return r.stored === false && r.service.lastReport > 0;
        }),
      filling.map(([service, name]) => id(service, name)),
    );
    const read = await readRows(page);
    // Samples taken before a stored series was read joined it.
    const taken = await page.evaluate(
      (ids) =>
        Promise.all(
          ids.map(async (key) => {
            const { fleet } = window.OrvaneFleet;
            // Those taken so far, handed to the keeper before it is asked.
            const times = [...(window.__taken.get(key) || [])];
            await fleet.store.flush();
            const whole = await fleet.store.seriesOf(key);
            return {
              key,
              times: times.length,
              missing: times.filter((time) => whole.t[whole.indexAt(time)] !== time).length,
            };
          }),
        ),
      filling.map(([service, name]) => id(service, name)),
    );
    for (const got of taken) assert.ok(got.times >= 1 && got.missing === 0, JSON.stringify(got));
    for (const [service, name] of filling) {
      const was = row(before, service, name);
      const shown = row(first.rows, service, name);
      const later = row(read, service, name);
      assert.equal(shown.updated, null, `${name}: painted before any report`);
      assert.notEqual(shown.percent, null, name);
      assert.ok(shown.samples >= was.samples, `${name}: ${shown.samples} samples after, ${was.samples} before`);
      assert.equal(shown.forecast, 'filling', name);
      assert.equal(later.forecast, 'filling', name);
      const now = Date.now();
      assert.ok(
        Math.abs(shown.fullAt - later.fullAt) <= 0.1 * (later.fullAt - now),
        `${name}: full at ${shown.fullAt} from the summary, ${later.fullAt} from the history`,
      );
      assert.match(shown.eta, /^full in \d/);
    }
    // A row that has no figures from the summary would have none here.
    assert.ok(first.rows.filter((r) => r.percent !== null).length >= 60);
    // Back to the page as it opens outside this test, its core in a worker.
    await page.goto(fleetUrl);
    await page.waitForFunction(() => document.body.hasAttribute('data-history-rendered'));
  });

  it('removing services from the fleet takes their rows and their history; a new period takes effect', async () => {
    const s = services.seeded;
    const stored = () => page.evaluate((base) => window.OrvaneFleet.fleet.store.countService(base), s.base);
    const had = await stored();
    assert.ok(had.series >= 5 && had.summary === had.series && had.digest === had.series, JSON.stringify(had));
    // Paths that fail keep no history: after the reload their rows come
    // back with their service's first report, which on a loaded machine
    // may still be on its way.
    await page.waitForFunction(
      (base) => document.querySelectorAll(`.row[data-service="${base}"][data-updated]`).length === 3,
      services.errors.base,
    );
    // The page was opened from a link: a view, until it is kept.
    assert.equal(await page.isVisible('.view-note'), true);
    await page.click('.keep-view');
    assert.equal(await page.isVisible('.view-note'), false);
    const address = new URL(page.url());
    assert.deepEqual([address.searchParams.has('service'), address.hash], [false, '']);
    // From the keyboard: rows above move now and then, which a pointer
    // click would wait out.
    await page.focus('details.fleet summary');
    await page.keyboard.press('Enter');
    const text = await page.inputValue('#fleet-list');
    const kept = text.split('\n').filter((line) => !line.startsWith(s.base) && !line.startsWith(plain[0].base));
    await page.fill('#fleet-list', kept.join('\n'));
    await page.fill('#period', '1.5');
    await page.focus('.fleet-form button[type="submit"]');
    await page.keyboard.press('Enter');
    await page.waitForFunction((base) => !document.querySelector(`.row[data-service="${base}"]`), s.base);
    assert.deepEqual(await stored(), { series: 0, summary: 0, digest: 0, recent: 0 });
    assert.equal(await page.locator(`.row[data-service="${plain[0].base}"]`).count(), 0);
    // Which service lost or gained rows, should the count be off.
    const perService = await page.evaluate(() => {
      const counts = {};
      for (const r of document.querySelectorAll('.row')) {
        const key = `${r.dataset.service} ${r.dataset.state}`;
        counts[key] = (counts[key] || 0) + 1;
      }
      return counts;
    });
    assert.equal(await page.locator('.row').count(), 73 - 5 - 2, JSON.stringify(perService));
    assert.match(await page.textContent('.source'), /polled every 1\.5 s$/);
    // A service is asked four times in 6 s at the new period (give or take
    // one: each round's requests queue behind the cap), twelve at the old.
    const from = Date.now();
    await sleep(6000);
    const asked = requests.starts.filter(([url, at]) => url === `${plain[1].base}/storage` && at >= from).length;
    assert.ok(asked >= 2 && asked <= 6, `${asked} reports asked in 6 s`);
    // The edited list is what this browser keeps.
    await page.goto(`${staticServer.origin}/fleet/`);
    await page.waitForFunction(() => document.body.hasAttribute('data-history-rendered'));
    assert.match(await page.textContent('.source'), /^33 services, saved in this browser/);
  });

  it('a link opens a view of its services; the kept list and the history of the others stay', async () => {
    const other = await browser.context.newPage();
    const kept = plain[2];
    const samplesOf = (p) =>
      p.evaluate(
        (key) => {
          const r = window.OrvaneFleet.fleet.rows.get(key);
          return r ? r.samples : null;
        },
        id(kept, '/'),
      );
    try {
      // "Link to this fleet": the services in the fragment, the period in the query.
      const share = new URL(await page.getAttribute('a.share', 'href'));
      assert.equal(new URLSearchParams(share.hash.slice(1)).getAll('service').length, 33);
      assert.equal(share.searchParams.get('period'), '1.5');
      await page.evaluate(() => window.OrvaneFleet.fleet.store.flush());
      const before = await samplesOf(page);
      assert.ok(before >= 10, `${before} samples`);
      await other.goto(
        `${staticServer.origin}/fleet/#${new URLSearchParams([
          ['service', `${plain[1].base} linked`],
          ['period', String(PERIOD_S)],
        ])}`,
      );
      await other.waitForFunction(() => document.querySelectorAll('.row[data-updated]').length === 2);
      assert.match(await other.textContent('.source'), /^1 service, from the page address/);
      assert.match(
        await other.textContent('.view-text'),
        /^A view of the services in this page's address\. The list kept in this browser \(33 services\)/,
      );
      // Save in the box changes the view and its address, and nothing kept.
      await other.click('details.fleet summary');
      await other.fill('#fleet-list', `${plain[1].base} linked\n${plain[5].base}`);
      await other.click('.fleet-form button[type="submit"]');
      await other.waitForFunction(() =>
        /^2 services, from the page address/.test(document.querySelector('.source').textContent),
      );
      const address = new URLSearchParams(new URL(other.url()).hash.slice(1)).getAll('service');
      assert.deepEqual(address, [`${plain[1].base} linked`, plain[5].base]);
      assert.match(await other.textContent('.view-text'), /\(33 services\)/);
      await sleep(4 * PERIOD_S * 1000);
      await other.evaluate(() => window.OrvaneFleet.fleet.store.flush());
      // Back to the kept list, in the same tab: every service, its history whole.
      await other.click('.view-note .back');
      await other.waitForFunction(
        () =>
          document.body.hasAttribute('data-history-rendered') &&
          /^33 services/.test(document.querySelector('.source').textContent),
      );
      assert.match(await other.textContent('.source'), /^33 services, saved in this browser/);
      await other.waitForFunction(
        (key) => {
          const r = window.OrvaneFleet.fleet.rows.get(key);
          return r && r.stored === false;
        },
        id(kept, '/'),
      );
      const after = await samplesOf(other);
      assert.ok(after >= before, `${before} samples before the link, ${after} after`);
    } finally {
      await other.close();
    }
  });

  it('a page with no list of its own reads fleet.json beside it, and follows it when it changes', async () => {
    const other = await browser.context.newPage();
    try {
      await other.goto(`${otherOrigin.origin}/fleet/?period=${PERIOD_S}`);
      await other.waitForFunction(() => document.querySelectorAll('.row[data-updated]').length === 4);
      assert.match(await other.textContent('.source'), /^2 services, from fleet.json/);
      assert.equal(await other.textContent(`.row[data-service="${plain[0].base}"] .service-name`), 'from the file');
      // The first sample of a row, as the store's worker holds its series.
      const firstOf = (key) =>
        other.evaluate(async (k) => {
          const { store } = window.OrvaneFleet.fleet;
          await store.flush();
          const whole = await store.seriesOf(k);
          return whole ? { first: whole.t[0], length: whole.length } : null;
        }, key);
      const before = await firstOf(id(plain[0], '/'));
      assert.ok(before && before.length >= 1, JSON.stringify(before));
      // fleet.json regenerated: one service gone, one new, one renamed.
      fleetFile['/fleet/fleet.json'][1] = JSON.stringify([`${plain[1].base} renamed`, plain[3].base]);
      await other.waitForFunction(
        (base) => document.querySelectorAll(`.row[data-service="${base}"][data-updated]`).length === 2,
        plain[3].base,
        { timeout: 20_000 },
      );
      assert.match(await other.textContent('.source'), /^2 services, from fleet.json/);
      assert.equal(await other.locator(`.row[data-service="${plain[0].base}"]`).count(), 0);
      assert.equal(await other.textContent(`.row[data-service="${plain[1].base}"] .service-name`), 'renamed');
      // A list of the user's own stops following it; the box can go back.
      await other.click('details.fleet summary');
      await other.fill('#fleet-list', plain[4].base);
      await other.click('.fleet-form button[type="submit"]');
      await other.waitForFunction(() =>
        /^1 service, saved in this browser/.test(document.querySelector('.source').textContent),
      );
      await other.click('.use-file');
      await other.waitForFunction(() =>
        /^2 services, from fleet.json/.test(document.querySelector('.source').textContent),
      );
      // The service fleet.json dropped comes back: its series carries on
      // from the samples it had.
      fleetFile['/fleet/fleet.json'][1] = JSON.stringify([`${plain[1].base} renamed`, plain[3].base, plain[0].base]);
      await other.waitForSelector(`.row[data-service="${plain[0].base}"][data-path="/"][data-updated]`, {
        timeout: 20_000,
      });
      const after = await firstOf(id(plain[0], '/'));
      assert.ok(after.first === before.first && after.length > before.length, JSON.stringify({ before, after }));
    } finally {
      await other.close();
    }
  });

  it('the page works opened from a file', async () => {
    const other = await browser.context.newPage();
    try {
      const file = pathToFileURL(path.join(WEB_DIR, 'fleet', 'index.html'));
      file.search = new URLSearchParams([
        ['service', plain[1].base],
        ['period', '0.5'],
      ]).toString();
      await other.goto(file.href);
      await other.waitForFunction(() => document.querySelectorAll('.row[data-updated]').length === 2);
      assert.equal(await other.textContent('[data-count="up"]'), '1 up');
    } finally {
      await other.close();
    }
  });

  it('history kept by earlier versions of the page opens with its figures and forecasts', async () => {
    const seedPage =
      '<!doctype html><script src="/fleet/forecast.js"></script><script src="/fleet/history.js"></script>';
    const origin = await startStaticServer(WEB_DIR, { '/seed.html': ['text/html', seedPage] });
    const other = await browser.context.newPage();
    // Nothing answers there: what the rows show comes from the history.
    const base = `http://127.0.0.1:${await freePort()}`;
    const samples = 50;
    try {
      await other.goto(`${origin.origin}/seed.html`);
      // The second version's stores: one series kept before there were
      // summaries, one with a summary that holds its last day.
      await other.evaluate(
        async ({ url, n }) => {
          const db = await new Promise((resolve, reject) => {
            const req = indexedDB.open('orvane-fleet', 2);
            req.onupgradeneeded = () => {
              req.result.createObjectStore('series', { keyPath: 'id' });
              req.result.createObjectStore('recent');
              req.result.createObjectStore('summary', { keyPath: 'id' });
            };
            req.onsuccess = () => resolve(req.result);
            req.onerror = () => reject(req.error);
          });
          // The last 50 minutes at a minute a sample (none thinned yet), 1 MB a
          // minute less.
          const now = Date.now();
          const t = Float64Array.from({ length: n }, (_, i) => now - (n - i) * 60e3);
          const available = Float64Array.from({ length: n }, (_, i) => 3e9 - i * 1e6);
          const series = self.OrvaneHistory.Series.from(
            t,
            available,
            t.map(() => 4e9),
          );
          const digest = series.digest(now - 24 * 3600e3, 15 * 60e3);
          const fit = self.OrvaneForecast.fit(series, { minSamples: 12, minSpanMs: 15e3 });
          const tx = db.transaction(['series', 'summary'], 'readwrite');
          for (const path of ['/kept', '/summarised']) {
            tx.objectStore('series').put({
              id: `${url}\u0000${path}`,
              savedAt: now,
              length: n,
              t,
              available,
              total: 4e9,
            });
          }
          const { t: dt, available: da, total: dtotal } = digest.arrays();
          tx.objectStore('summary').put({
            id: `${url}\u0000/summarised`,
            savedAt: now,
            length: n,
            digestLength: digest.length,
            t: dt,
            available: da,
            total: dtotal,
            fit,
          });
          await new Promise((resolve) => {
            tx.oncomplete = resolve;
          });
          db.close();
        },
        { url: base, n: samples },
      );
      await other.goto(
        `${origin.origin}/fleet/?${new URLSearchParams([
          ['service', base],
          ['period', '0.5'],
        ])}`,
      );
      await other.waitForFunction(() => document.body.hasAttribute('data-history-rendered'));
      const rows = await other.$$eval('.rows .row', rowsOf);
      for (const name of ['/kept', '/summarised']) {
        const r = rows.find((x) => x.path === name);
        assert.deepEqual([r.samples, r.forecast, r.percent], [samples, 'filling', '26.2%'], name);
      }
      // The summary's last day moved to a digest record of its own; the
      // series without a summary got one, and gets its digest when next
      // rewritten.
      const counts = await other.evaluate((url) => window.OrvaneFleet.fleet.store.countService(url), base);
      assert.deepEqual([counts.series, counts.summary, counts.recent], [2, 2, 0], JSON.stringify(counts));
      assert.ok(counts.digest >= 1, JSON.stringify(counts));
    } finally {
      await other.close();
      await closeStaticServer(origin);
    }
  });

  it('requests and the database go through workers; with ?worker=0 the page does both itself, to the same effect', async () => {
    assert.deepEqual(await page.evaluate(() => window.OrvaneFleet.fleet.ask('where')), {
      core: 'worker',
      poller: 'worker',
      store: 'worker',
    });
    const other = await browser.context.newPage();
    try {
      const query = new URLSearchParams([
        ['service', plain[2].base],
        ['service', `${services.errors.base} errors`],
        ['service', services.stopped.base],
        ['period', '0.5'],
        ['worker', '0'],
      ]);
      await other.goto(`${staticServer.origin}/fleet/?${query}`);
      await other.waitForFunction(
        () =>
          document.querySelectorAll('.row[data-updated]').length === 5 &&
          document.querySelector('[data-count="down"]')?.textContent === '1 down',
      );
      assert.deepEqual(await other.evaluate(() => window.OrvaneFleet.fleet.ask('where')), {
        core: 'page',
        poller: 'page',
        store: 'page',
      });
      // What the page took is written by the page itself.
      const kept = await other.evaluate(async (url) => {
        const { store } = window.OrvaneFleet.fleet;
        await store.flush();
        return store.countService(url);
      }, plain[2].base);
      assert.ok(kept.recent + kept.series >= 1, JSON.stringify(kept));
      const rows = await other.$$eval('.rows .row', rowsOf);
      assert.deepEqual(rows.map((r) => r.state).sort(), ['down', 'error', 'error', 'ok', 'ok', 'ok']);
      assert.equal(row(rows, services.errors, MISSING).error, 'no such file or directory');
      assert.match(row(rows, services.stopped, '/').status, /^down: no connection, since \d\d:\d\d$/);
    } finally {
      await other.close();
    }
  });

  it('what a request comes to, made in the worker and on the page', async () => {
    const closed = `http://127.0.0.1:${await freePort()}`;
    const origin = staticServer.origin;
    // [url, kind, outcome]
    const cases = [
      [`${plain[3].base}/storage`, 'storage', (o) => Array.isArray(o.body) && o.body.length === 2],
      [`${origin}/no-such-file`, 'storage', (o) => o.error === '/storage answered HTTP 404' && !o.unreachable],
      [`${origin}/fleet/fleet.css`, 'storage', (o) => o.error === '/storage did not answer JSON' && !o.unreachable],
      [`${origin}/fleet/fleet.json`, 'storage', (o) => o.error === '/storage did not answer a list' && !o.unreachable],
      [`${closed}/storage`, 'storage', (o) => o.unreachable === true && !o.aborted],
      [`${plain[3].base}/health`, 'health', (o) => o.healthy === true],
      [`${origin}/fleet/fleet.css`, 'health', (o) => o.healthy === false],
      [`${closed}/health`, 'health', (o) => o.healthy === false],
    ];
    for (const worker of [true, false]) {
      const got = await page.evaluate(
        async ({ list, useWorker }) => {
          const poller = new self.OrvanePoller.Poller({ worker: useWorker });
          const answers = await Promise.all(list.map(([url, kind]) => poller.ask(url, kind).answer));
          // An abort settles the request as unreachable, and says so.
          const held = poller.ask(`${list[0][0]}`, 'storage');
          held.abort();
          answers.push(await held.answer);
          return { where: poller.where, answers: answers.map((a) => JSON.parse(JSON.stringify(a))) };
        },
        { list: cases.map(([url, kind]) => [url, kind]), useWorker: worker },
      );
      assert.equal(got.where, worker ? 'worker' : 'page');
      cases.forEach(([url, kind, ok], i) =>
        assert.ok(ok(got.answers[i]), `${got.where}: ${kind} ${url}: ${JSON.stringify(got.answers[i])}`),
      );
      const aborted = got.answers.at(-1);
      // (The answer may have come before the abort.)
      assert.ok(Array.isArray(aborted.body) || (aborted.unreachable && aborted.aborted), JSON.stringify(aborted));
    }
  });

  it('the poller makes cap requests at once, in the order asked; one out past its park time gives up its place', async () => {
    const other = await browser.context.newPage();
    try {
      await other.goto(`${staticServer.origin}/seed.html`);
      await other.addScriptTag({ url: '/fleet/poller.js' });
      const got = await other.evaluate(async () => {
        // Requests that end when the test says, or when aborted.
        const made = [];
        const ends = new Map();
        window.fetch = (url, { signal }) =>
          new Promise((resolve, reject) => {
            made.push(url);
            ends.set(url, resolve);
            signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
          });
        const said = [];
        const take = self.OrvanePoller.carry((message, more) => said.push([message, more]), 2);
        const ask = (id, url, parkMs) => take({ id, url, kind: 'storage', timeoutMs: 0, parkMs });
        const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        ask(1, 'a', 0);
        ask(2, 'b', 50);
        ask(3, 'c', 0);
        ask(4, 'd', 0);
        const atFirst = made.slice();
        // Not made yet: aborted at once, and never made.
        take({ abort: 4 });
        await wait(150);
        const afterPark = made.slice();
        ends.get('a')(new Response('[]'));
        ends.get('b')(new Response('[1]'));
        await wait(50);
        ends.get('c')(new Response('[2]'));
        await wait(50);
        return { atFirst, afterPark, made, said: JSON.parse(JSON.stringify(said)) };
      });
      assert.deepEqual(got.atFirst, ['a', 'b']);
      // b was out past its park time: c took its place.
      assert.deepEqual(got.afterPark, ['a', 'b', 'c']);
      assert.deepEqual(got.made, ['a', 'b', 'c']);
      const said = got.said.map(([message, more]) => [
        message.id,
        message.started !== undefined ? 'started' : message.outcome,
        more,
      ]);
      assert.deepEqual(
        said.filter(([, what]) => what === 'started').map(([id]) => id),
        [1, 2, 3],
      );
      const ended = said.filter(([, what]) => what !== 'started');
      assert.deepEqual(ended, [
        [4, { error: 'aborted', unreachable: true, aborted: true }, true],
        [1, { text: '[]' }, true],
        [2, { text: '[1]' }, true],
        [3, { text: '[2]' }, false],
      ]);
    } finally {
      await other.close();
    }
  });

  it('no uncaught errors in the pages', () => {
    assert.deepEqual(pageErrors, []);
  });
});
