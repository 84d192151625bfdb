// Drives web/fleet in headless Chromium at 2,000 services x 4 paths: the
// rows all arrive and are counted, every state a row can show turns up
// and the rows in trouble lead, the filter, the arrow keys and the detail
// chart, a sweep through the whole list in which no row comes into view
// stale, a phone-width window, and "Link to this fleet" opened in a second
// tab.
//
// One loopback HTTP server stands for the 2,000 services, service k under
// /s/k: its figures move with every report; a few services chosen by
// index drop their connections, answer 500, hang their report while
// /health answers, fail a path, report a path of size 0, or fill a path
// fast. Needs what `bash scripts/deps.sh browser` installs; no service
// binary, no root.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { ARTIFACTS_DIR, WEB_DIR, closeStaticServer, launchBrowser, startStaticServer } from './support.mjs';

const STEP_MS = 60_000;
const SERVICES = 2000;
const PATHS = ['/', '/data', '/home', '/var'];
const ROWS = SERVICES * PATHS.length;
// Well within what one tab asks in a period at 2,000 services, so that
// every report is due on time and a row's newest report is at most about a
// period old; a forecast needs 30 periods of trend, a minute.
const PERIOD_S = 2;
const TiB = 2 ** 40;
const VIEWPORT = { width: 1200, height: 900 };

// The services that behave otherwise, by index; each answers its first
// reports as the others do, so that its rows have paths and figures.
const ANSWERED_FIRST = 2;
const DOWN_RESET = 7; // then drops every connection
const DOWN_500 = 1500; // then answers 500
// Then its report never comes while /health answers. Only one: each
// pending report holds one of the browser's few connections to the one
// address that stands for every service here.
const WAITING = 1234;
const FAILING = [55, 900]; // /data: "permission denied"
const EMPTY = [1100, 1999]; // /data: size 0
// /var fills, full this many minutes after the server starts: far apart,
// so that their order (soonest to full first) holds.
const FILLING = new Map([
  [3, 8],
  [640, 16],
  [1777, 32],
]);
const DOWN = [DOWN_RESET, DOWN_500];
const TROUBLE_STATES = ['down', 'waiting', 'error'];
// The header's counts once every service has answered (and the few have
// stopped answering), and the rows.
const COUNTS = { up: SERVICES - DOWN.length - 1, down: DOWN.length, waiting: 1, rows: ROWS };

const nameOf = (k) => `host-${String(k).padStart(4, '0')}`;

// The fleet's stand-in: GET /s/K/storage and /s/K/health.
function startFleetServer() {
  const startedAt = Date.now();
  const reports = new Map();
  const held = new Set();
  // A share of 1 TiB used, spread over 10 % to 90 % by index and path, on
  // a tenth of a percent: the noise below never changes the share shown,
  // so that these rows keep their places.
  const share = (k, i) => Math.round(1000 * (0.1 + 0.8 * (((k * PATHS.length + i) * 0.6180339887) % 1))) / 1000;
  const entry = (k, i, now) => {
    const at = PATHS[i];
    const figures = (total, available) => ({
      path: at,
      totalBytes: total,
      usedBytes: total - available,
      availableBytes: available,
      totalGB: total / 2 ** 30,
      usedGB: (total - available) / 2 ** 30,
      availableGB: available / 2 ** 30,
      percentUsed: total > 0 ? (100 * (total - available)) / total : 0,
    });
    if (at === '/data' && FAILING.includes(k)) return { ...figures(0, 0), error: 'permission denied' };
    if (at === '/data' && EMPTY.includes(k)) return figures(0, 0);
    if (at === '/var' && FILLING.has(k)) {
      const start = 0.4 * TiB;
      const left = 1 - (now - startedAt) / (FILLING.get(k) * 60e3);
      return figures(TiB, Math.max(0, Math.round(start * left)));
    }
    // Up to 100 MiB either way with each report: the sizes shown change.
    return figures(TiB, Math.round(TiB * (1 - share(k, i)) + (Math.random() - 0.5) * 2e-4 * TiB));
  };
  const server = http.createServer((request, response) => {
    const match = /^\/s\/(\d+)\/(storage|health)$/.exec(request.url);
    const headers = { 'Access-Control-Allow-Origin': '*' };
    const k = match ? Number(match[1]) : -1;
    if (request.method !== 'GET' || k < 0 || k >= SERVICES) {
      response.writeHead(404, headers).end();
      return;
    }
    const kind = match[2];
    if (kind === 'storage') reports.set(k, (reports.get(k) || 0) + 1);
    const troubled = (reports.get(k) || 0) > ANSWERED_FIRST;
    if (troubled && k === DOWN_RESET) {
      request.socket.destroy();
      return;
    }
    if (troubled && k === DOWN_500) {
      response.writeHead(500, { ...headers, 'Content-Type': 'text/plain' }).end('internal error');
      return;
    }
    if (kind === 'health') {
      response.writeHead(200, { ...headers, 'Content-Type': 'text/plain; charset=utf-8' }).end('OK');
      return;
    }
    if (troubled && k === WAITING) {
      held.add(response);
      response.on('close', () => held.delete(response));
      return;
    }
    const now = Date.now();
    const body = JSON.stringify(PATHS.map((_, i) => entry(k, i, now)));
    response.writeHead(200, { ...headers, 'Content-Type': 'application/json' }).end(body);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const base = `http://127.0.0.1:${server.address().port}`;
      resolve({
        base,
        urlOf: (k) => `${base}/s/${k}`,
        close() {
          for (const response of held) response.destroy();
          server.closeAllConnections();
          return new Promise((done) => server.close(() => done()));
        },
      });
    });
  });
}

// Until the header counts the services by state as `w` says, and the
// list holds every row.
function counted(page, w) {
  return page.waitForFunction(
    (want) => {
      const count = (kind) => document.querySelector(`[data-count="${kind}"]`)?.textContent;
      return (
        document.querySelector('.shown')?.textContent === `${want.rows} of ${want.rows} rows` &&
        count('up') === `${want.up} up` &&
        count('down') === `${want.down} down` &&
        count('waiting') === `${want.waiting} waiting`
      );
    },
    w,
    { timeout: STEP_MS, polling: 250 },
  );
}

// The list once the core has answered the filter (it is busy until then).
function filtered(page) {
  return page.waitForSelector('.rows:not([aria-busy])', { state: 'attached', timeout: STEP_MS });
}

async function filterBy(page, text) {
  await page.fill('#filter', text);
  await filtered(page);
}

// The row nodes as the page shows them, in document order.
function readNodes(page) {
  return page.$$eval('.rows .row', (nodes) =>
    nodes.map((li) => ({
      id: li.orvaneRow.id,
      service: li.getAttribute('data-service'),
      path: li.getAttribute('data-path'),
      state: li.getAttribute('data-state'),
      forecast: li.getAttribute('data-forecast'),
      name: li.querySelector('.service-name').textContent,
      status: li.querySelector('.status').textContent,
      hidden: li.hidden,
    })),
  );
}

// Two frames: a scroll's layout has run, and painted.
function frames(page) {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// Scrolls the row `id` to a third of the window's height, where the list
// binds it.
async function scrollToRow(page, id) {
  await page.evaluate((key) => {
    const { fleet } = window.OrvaneFleet;
    const { rows } = fleet.view;
    const top = rows.list.getBoundingClientRect().top + window.scrollY + rows.topOf(rows.at(fleet.rows.get(key)));
    window.scrollTo(0, top - window.innerHeight / 3);
  }, id);
  await frames(page);
}

// Resolves after the page has put its rows in a new order `times` times
// (the core moves rows at most once a second).
function placements(page, times) {
  return page.evaluate(
    (n) =>
      new Promise((resolve, reject) => {
        const { view } = window.OrvaneFleet.fleet;
        let left = n;
        const timer = setTimeout(() => {
          delete view.place;
          reject(new Error(`the rows were put in order ${n - left} times in 10 s, not ${n}`));
        }, 10_000);
        view.place = function counted() {
          Object.getPrototypeOf(view).place.call(this);
          left -= 1;
          if (left > 0) return;
          delete view.place;
          clearTimeout(timer);
          resolve();
        };
      }),
    times,
  );
}

// What the page's copy of the fleet says, and the window's few nodes.
function readFleet(page) {
  return page.evaluate(() => {
    const { fleet } = window.OrvaneFleet;
    const { rows } = fleet.view;
    return {
      rows: fleet.rows.size,
      described: [...fleet.rows.values()].filter((row) => row.desc !== null).length,
      order: fleet.view.rows.items.map((row) => ({
        id: row.id,
        url: row.url,
        path: row.path,
        state: row.desc.state,
        forecast: row.desc.forecast,
        percent: row.desc.percent === null ? null : Number(row.desc.percent),
        fullAt: row.desc.fullAt,
      })),
      nodes: document.querySelectorAll('.rows .row').length,
      elements: document.getElementsByTagName('*').length,
      // A window and the margin each side, in slots, and the focused and
      // selected rows' nodes wherever they are.
      most: Math.ceil((window.innerHeight + 2 * rows.overscanPx) / rows.pitch) + 4,
      least: Math.floor(window.innerHeight / rows.pitch),
    };
  });
}

describe('the fleet page at 2,000 services x 4 paths', { timeout: 12 * STEP_MS }, () => {
  let fleetServer;
  let staticServer;
  let browser;
  let page;
  const pageErrors = [];
  const idOf = (k, p) => `${fleetServer.urlOf(k)}\u0000${p}`;

  before(
    async () => {
      fleetServer = await startFleetServer();
      staticServer = await startStaticServer(WEB_DIR);
      browser = await launchBrowser(VIEWPORT, STEP_MS);
      browser.context.setDefaultTimeout(STEP_MS);
      browser.context.on('page', (p) => {
        p.on('pageerror', (error) => pageErrors.push(error.message));
        p.on('console', (message) => {
          if (message.type() === 'error' && message.text().startsWith('fleet:')) pageErrors.push(message.text());
        });
      });
      page = await browser.context.newPage();
      // As "Link to this fleet" gives it: the services in the fragment, the
      // period in the query.
      const fragment = new URLSearchParams(
        Array.from({ length: SERVICES }, (_, k) => ['service', `${fleetServer.urlOf(k)} ${nameOf(k)}`]),
      );
      await page.goto(`${staticServer.origin}/fleet/?period=${PERIOD_S}#${fragment}`);
    },
    { timeout: 2 * STEP_MS },
  );

  after(async () => {
    if (browser) await browser.close();
    await closeStaticServer(staticServer);
    if (fleetServer) await fleetServer.close();
  });

  it('every row arrives, the header counts the services by state, a few dozen nodes show them', async () => {
    await counted(page, COUNTS);
    assert.equal(await page.isHidden('[data-count="asking"]'), true);
    // The header's counts are those of the services the core holds, each
    // in the state its server gave it.
    const statuses = await page.evaluate(() => window.OrvaneFleet.fleet.ask('services'));
    assert.equal(statuses.length, SERVICES);
    const byState = (state) =>
      statuses
        .filter((s) => s.status === state)
        .map((s) => s.url)
        .sort();
    assert.deepEqual(byState('down'), DOWN.map(fleetServer.urlOf).sort());
    assert.deepEqual(byState('waiting'), [fleetServer.urlOf(WAITING)]);
    assert.equal(byState('up').length, COUNTS.up);

    const seen = await readFleet(page);
    assert.equal(seen.rows, ROWS);
    assert.equal(seen.described, ROWS);
    assert.equal(seen.order.length, ROWS);
    // One row for each service and path, every one with its path.
    const ids = new Set(seen.order.map((row) => row.id));
    assert.equal(ids.size, ROWS);
    for (const k of [0, 1, DOWN_RESET, WAITING, 1999])
      for (const p of PATHS) assert.ok(ids.has(idOf(k, p)), idOf(k, p));
    assert.ok(seen.nodes >= seen.least && seen.nodes <= seen.most, JSON.stringify({ ...seen, order: undefined }));
    assert.ok(seen.elements < 1000, `${seen.elements} elements in the page`);
  });

  it('the filter at 2,000: state words and a name leave the rows that match, and the count says so', async () => {
    const cases = [
      { filter: 'state:down', services: DOWN, paths: PATHS, state: 'down' },
      { filter: 'waiting', services: [WAITING], paths: PATHS, state: 'waiting' },
      { filter: 'error', services: FAILING, paths: ['/data'], state: 'error' },
      { filter: 'empty', services: EMPTY, paths: ['/data'], state: 'empty' },
      { filter: nameOf(42), services: [42], paths: PATHS, state: 'ok' },
      { filter: `${nameOf(42)} /home`, services: [42], paths: ['/home'], state: 'ok' },
    ];
    for (const c of cases) {
      await filterBy(page, c.filter);
      const want = c.services.flatMap((k) => c.paths.map((p) => `${fleetServer.urlOf(k)} ${p}`)).sort();
      const nodes = await readNodes(page);
      assert.deepEqual(nodes.map((n) => `${n.service} ${n.path}`).sort(), want, c.filter);
      for (const n of nodes) {
        assert.equal(n.state, c.state, `${c.filter}: ${JSON.stringify(n)}`);
        assert.equal(n.hidden, false, c.filter);
        assert.equal(n.name, nameOf(Number(n.service.split('/').pop())), c.filter);
      }
      assert.equal(await page.textContent('.shown'), `${want.length} of ${ROWS} rows`, c.filter);
    }
    // A word matching hundreds of rows: services 19, 190 to 199 and 1900 to
    // 1999 by their addresses. The window binds a few of them; the order
    // holds all and only those.
    await filterBy(page, '/s/19');
    const many = Array.from({ length: SERVICES }, (_, k) => String(k)).filter((k) => k.startsWith('19')).length;
    assert.equal(await page.textContent('.shown'), `${many * PATHS.length} of ${ROWS} rows`);
    const seen = await readFleet(page);
    assert.equal(seen.order.length, many * PATHS.length);
    assert.ok(
      seen.order.every((row) => /\/s\/19\d{0,2}$/.test(row.url)),
      'a row outside the filter',
    );
    assert.ok(seen.nodes <= seen.most, `${seen.nodes} nodes`);
    await filterBy(page, '');
    assert.equal(await page.textContent('.shown'), `${ROWS} of ${ROWS} rows`);
    assert.equal((await readFleet(page)).order.length, ROWS);
  });

  it('a phone-width window: no sideways scrolling, rows within the width and apart', async () => {
    await page.setViewportSize({ width: 390, height: 800 });
    try {
      const layout = () =>
        page.evaluate(() => {
          const boxes = [...document.querySelectorAll('.rows .row')].map((li) => li.getBoundingClientRect());
          let overlaps = 0;
          for (let i = 1; i < boxes.length; i += 1) if (boxes[i].top < boxes[i - 1].bottom - 0.5) overlaps += 1;
          return {
            scrollWidth: document.documentElement.scrollWidth,
            innerWidth: window.innerWidth,
            left: Math.min(...boxes.map((b) => b.left)),
            right: Math.max(...boxes.map((b) => b.right)),
            nodes: boxes.length,
            overlaps,
          };
        });
      for (const where of [0, 0.5, 1]) {
        await page.evaluate((at) => window.scrollTo(0, at * document.documentElement.scrollHeight), where);
        await frames(page);
        await frames(page);
        const seen = await layout();
        assert.ok(seen.scrollWidth <= seen.innerWidth, `sideways scrolling at ${where}: ${JSON.stringify(seen)}`);
        assert.ok(
          seen.left >= 0 && seen.right <= seen.innerWidth,
          `a row wider than the window: ${JSON.stringify(seen)}`,
        );
        assert.ok(seen.nodes >= 3, JSON.stringify(seen));
        // Stacked rows are taller: their slots follow, rows do not overlap.
        assert.equal(seen.overlaps, 0, `rows overlap at ${where}: ${JSON.stringify(seen)}`);
      }
      await mkdir(ARTIFACTS_DIR, { recursive: true });
      await page.evaluate(() => window.scrollTo(0, 0));
      await frames(page);
      await page.screenshot({ path: path.join(ARTIFACTS_DIR, 'fleet-scale-phone.png') });
    } finally {
      await page.setViewportSize(VIEWPORT);
      await page.evaluate(() => window.scrollTo(0, 0));
    }
  });

  it('every state turns up at 2,000, the rows in trouble first, then the fills soonest first, size 0 last', async () => {
    // A fill is forecast once its trend holds 30 periods.
    await page.waitForFunction(
      (ids) => ids.every((id) => window.OrvaneFleet.fleet.rows.get(id)?.desc?.forecast === 'filling'),
      [...FILLING.keys()].map((k) => idOf(k, '/var')),
      { timeout: 2 * STEP_MS, polling: 500 },
    );
    // Their rows move at the next new order.
    await placements(page, 2);
    const seen = await readFleet(page);
    const trouble = [
      ...[...DOWN, WAITING].flatMap((k) => PATHS.map((p) => idOf(k, p))),
      ...FAILING.map((k) => idOf(k, '/data')),
    ].sort();
    const { order } = seen;
    assert.deepEqual(
      order
        .slice(0, trouble.length)
        .map((row) => row.id)
        .sort(),
      trouble,
    );
    for (const row of order.slice(0, trouble.length))
      assert.ok(TROUBLE_STATES.includes(row.state), JSON.stringify(row));
    // The fills right after them, soonest to full first.
    const fills = [...FILLING].sort((a, b) => a[1] - b[1]).map(([k]) => idOf(k, '/var'));
    const next = order.slice(trouble.length, trouble.length + fills.length);
    assert.deepEqual(
      next.map((row) => row.id),
      fills,
      JSON.stringify(order.slice(trouble.length, trouble.length + fills.length + 3)),
    );
    for (const row of next) assert.equal(row.forecast, 'filling', JSON.stringify(row));
    // Size 0 last; the others fullest first, to the tenth shown.
    const empties = EMPTY.map((k) => idOf(k, '/data')).sort();
    assert.deepEqual(
      order
        .slice(-empties.length)
        .map((row) => row.id)
        .sort(),
      empties,
    );
    const rest = order.slice(trouble.length + fills.length, -empties.length);
    assert.ok(rest.every((row) => row.state === 'ok'));
    const inversions = rest.filter((row, i) => i > 0 && row.percent > rest[i - 1].percent);
    assert.deepEqual(inversions.slice(0, 5), []);

    // The row nodes say so, in the order: at the top, the rows in trouble
    // and the fills; at the bottom, size 0.
    await page.evaluate(() => window.scrollTo(0, 0));
    await frames(page);
    const lead = new Set([...trouble, ...fills]);
    const top = await readNodes(page);
    const topLead = top.filter((n) => lead.has(n.id));
    assert.ok(topLead.length >= 8, `${topLead.length} rows in trouble in the first window`);
    assert.deepEqual(
      top.slice(0, topLead.length).map((n) => n.id),
      topLead.map((n) => n.id),
    );
    await scrollToRow(page, fills[0]);
    const nodes = [...top, ...(await readNodes(page))];
    const nodeOf = (k, p) => nodes.find((n) => n.id === idOf(k, p));
    for (const k of DOWN) {
      const n = nodeOf(k, PATHS[0]);
      assert.equal(n.state, 'down');
      assert.match(n.status, /^down: .+, since \d\d:\d\d$/);
    }
    assert.match(nodeOf(DOWN_RESET, PATHS[0]).status, /^down: no connection/);
    assert.equal(nodeOf(WAITING, PATHS[0]).state, 'waiting');
    assert.match(nodeOf(WAITING, PATHS[0]).status, /^waiting .+ on a file system, since \d\d:\d\d$/);
    for (const k of FAILING) {
      assert.equal(nodeOf(k, '/data').state, 'error');
      assert.match(nodeOf(k, '/data').status, /^failing since \d\d:\d\d$/);
    }
    for (const k of FILLING.keys()) {
      assert.equal(nodeOf(k, '/var').state, 'ok');
      assert.equal(nodeOf(k, '/var').forecast, 'filling');
    }
    assert.ok(
      nodes.some((n) => n.state === 'ok' && n.forecast !== 'filling'),
      'an ok row past the fills',
    );
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await frames(page);
    const bottom = await readNodes(page);
    assert.deepEqual(
      bottom
        .slice(-empties.length)
        .map((n) => n.id)
        .sort(),
      empties,
    );
    for (const n of bottom.slice(-empties.length)) assert.equal(n.state, 'empty');
    await page.evaluate(() => window.scrollTo(0, 0));
  });

  it("keyboard: ArrowDown at a held key's pace walks the rows in order, in view; Enter opens the chart, Escape closes it", async () => {
    // The failing paths' alerts are up (30 s after they first failed): the
    // alerts above the list grow no more while the keys walk it.
    await page.waitForFunction(
      (title) => document.querySelector('.alerts-title')?.textContent === title,
      `${FAILING.length} alerts`,
      { timeout: STEP_MS, polling: 250 },
    );
    await page.evaluate(() => window.scrollTo(0, 0));
    await frames(page);
    await page.focus('.rows .row .pick');
    const where = () =>
      page.evaluate(() => {
        const li = document.activeElement.closest('.row');
        const { items } = window.OrvaneFleet.fleet.view.rows;
        const box = document.activeElement.getBoundingClientRect();
        return {
          at: items.indexOf(li.orvaneRow),
          id: li.orvaneRow.id,
          path: li.getAttribute('data-path'),
          service: li.getAttribute('data-service'),
          // A pixel's rounding aside.
          inView: box.top >= -1 && box.bottom <= window.innerHeight + 1,
          top: box.top,
          bottom: box.bottom,
          scrollY: window.scrollY,
          listTop: window.OrvaneFleet.fleet.view.list.getBoundingClientRect().top + window.scrollY,
          slot: li.style.top,
        };
      });
    let now = await where();
    assert.equal(now.at, 0);
    // A frame or more apart, as a held key repeats on a page with time to
    // draw; far past the rows that had nodes at the start.
    const presses = 60;
    for (let i = 1; i <= presses; i += 1) {
      await page.keyboard.press('ArrowDown');
      await frames(page);
      const next = await where();
      assert.equal(next.at, now.at + 1, `press ${i}: from ${now.id} to ${next.id}`);
      assert.ok(next.inView, `press ${i}: the focused row's button out of view ${JSON.stringify([now, next])}`);
      now = next;
    }
    assert.ok((await page.evaluate(() => window.scrollY)) > 0, 'the window followed the focus');
    await page.keyboard.press('Enter');
    await page.waitForSelector('section.detail:not([hidden])', { timeout: STEP_MS });
    assert.equal(await page.textContent('.detail-path'), now.path);
    assert.equal(await page.textContent('.detail-service'), nameOf(Number(now.service.split('/').pop())));
    await page.waitForSelector('.detail-chart[data-forecast]', { timeout: STEP_MS });
    // The chart opens right below its row.
    const placed = await page.evaluate(() => {
      const row = document.activeElement.closest('.row').getBoundingClientRect();
      const chart = document.querySelector('section.detail').getBoundingClientRect();
      return { rowBottom: row.bottom, chartTop: chart.top };
    });
    assert.ok(placed.chartTop >= placed.rowBottom && placed.chartTop - placed.rowBottom < 20, JSON.stringify(placed));
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('section.detail'), true);
    await page.evaluate(() => document.activeElement.blur());
  });

  it('keyboard: presses closer than a frame apart still move one row each, past the rows with nodes', async () => {
    // A held key on a busy page, or fast key repeat: the presses come before
    // the list's next layout, which binds the rows the focus scrolled into
    // the window. Each press must still move to the next row shown.
    await page.evaluate(() => window.scrollTo(0, 40 * window.OrvaneFleet.fleet.view.rows.pitch));
    await frames(page);
    const start = await page.evaluate(() => {
      const { rows } = window.OrvaneFleet.fleet.view;
      const whole = [...document.querySelectorAll('.rows .row')].filter((li) => {
        const box = li.querySelector('.pick').getBoundingClientRect();
        return box.top >= 0 && box.bottom <= window.innerHeight;
      });
      const last = whole.at(-1);
      last.querySelector('.pick').focus({ preventScroll: true });
      window.__focused = [];
      window.__onFocus = (event) => {
        const li = event.target.closest('.row');
        const at = li ? rows.items.indexOf(li.orvaneRow) : null;
        // The list puts a moved node's focus back: the same row again.
        if (window.__focused.at(-1) !== at) window.__focused.push(at);
      };
      rows.list.addEventListener('focusin', window.__onFocus);
      return rows.items.indexOf(last.orvaneRow);
    });
    // Twelve presses in one task: no frame, and so no layout of the list,
    // comes between them. The page's handler takes them as it takes a key
    // the browser sends.
    const presses = 12;
    await page.evaluate((n) => {
      for (let i = 0; i < n; i += 1) {
        const key = { key: 'ArrowDown', code: 'ArrowDown', bubbles: true, cancelable: true };
        document.activeElement.dispatchEvent(new KeyboardEvent('keydown', key));
        document.activeElement.dispatchEvent(new KeyboardEvent('keyup', key));
      }
    }, presses);
    await frames(page);
    const seen = await page.evaluate(() => {
      const { rows } = window.OrvaneFleet.fleet.view;
      rows.list.removeEventListener('focusin', window.__onFocus);
      const li = document.activeElement.closest('.row');
      return {
        focused: window.__focused,
        at: li ? rows.items.indexOf(li.orvaneRow) : null,
        nodes: document.querySelectorAll('.rows .row').length,
      };
    });
    assert.deepEqual(
      seen.focused,
      Array.from({ length: presses }, (_, i) => start + 1 + i),
      `from row ${start}: ${JSON.stringify(seen)}`,
    );
    assert.equal(seen.at, start + presses);
    await page.evaluate(() => document.activeElement.blur());
  });

  it('a sweep through the whole list: every row comes into view with its newest report', async () => {
    const swept = await page.evaluate(
      async ({ periodMs }) => {
        const { fleet } = window.OrvaneFleet;
        const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
        const stale = [];
        const seen = new Set();
        let most = 0;
        let steps = 0;
        let oldest = 0;
        const step = Math.floor(window.innerHeight * 0.9);
        window.scrollTo(0, 0);
        for (let y = 0; y <= document.documentElement.scrollHeight; y += step) {
          window.scrollTo(0, y);
          steps += 1;
          await frame();
          await frame();
          const now = Date.now();
          const lis = [...document.querySelectorAll('.rows .row')];
          most = Math.max(most, lis.length);
          for (const li of lis) {
            const row = li.orvaneRow;
            const { desc } = row;
            seen.add(row.id);
            const shown = {
              updated: Number(li.getAttribute('data-updated')),
              path: li.getAttribute('data-path'),
              service: li.getAttribute('data-service'),
              state: li.getAttribute('data-state'),
              name: li.querySelector('.service-name').textContent,
            };
            const wrong =
              shown.updated !== desc.updated ||
              shown.path !== row.path ||
              shown.service !== row.url ||
              shown.state !== desc.state ||
              shown.name !== desc.name ||
              (desc.serviceStatus === 'up' && now - desc.updated > 2 * periodMs + 1000);
            if (wrong && stale.length < 10) stale.push({ id: row.id, shown, desc: { ...desc }, now });
            if (desc.serviceStatus === 'up') oldest = Math.max(oldest, now - desc.updated);
          }
        }
        window.scrollTo(0, 0);
        return { stale, seen: seen.size, rows: fleet.rows.size, most, steps, oldest };
      },
      { periodMs: PERIOD_S * 1000 },
    );
    console.log(
      `sweep: ${swept.steps} steps, ${swept.seen} rows seen, at most ${swept.most} nodes, ` +
        `the oldest report shown of a service up ${swept.oldest} ms old`,
    );
    assert.deepEqual(swept.stale, []);
    assert.equal(swept.seen, swept.rows);
    assert.equal(swept.rows, ROWS);
    const { most } = await readFleet(page);
    assert.ok(swept.most <= most, JSON.stringify({ ...swept, most }));
  });

  it('the screenshot: the header, the rows in trouble, the fills and the chart of the soonest fill', async () => {
    await mkdir(ARTIFACTS_DIR, { recursive: true });
    // Tall enough for the header and alerts, the rows in trouble, the fills
    // and the chart below its row.
    await page.setViewportSize({ width: VIEWPORT.width, height: 2000 });
    try {
      await page.evaluate(() => window.scrollTo(0, 0));
      await frames(page);
      const soonest = [...FILLING].sort((a, b) => a[1] - b[1])[0][0];
      await page.focus(`.row[data-service="${fleetServer.urlOf(soonest)}"][data-path="/var"] .pick`);
      await page.keyboard.press('Enter');
      await page.waitForSelector('.detail-chart[data-forecast="filling"]', { timeout: STEP_MS });
      assert.match(await page.textContent('.detail-eta'), /^full in /);
      await page.evaluate(() => window.scrollTo(0, 0));
      await frames(page);
      const file = path.join(ARTIFACTS_DIR, 'fleet-scale.png');
      await page.screenshot({ path: file });
      console.log(`screenshot: ${file}`);
      await page.keyboard.press('Escape');
      await page.evaluate(() => document.activeElement.blur());
    } finally {
      await page.setViewportSize(VIEWPORT);
    }
  });

  it('"Link to this fleet" opens the 2,000 services in a second tab, every row there', async () => {
    const share = new URL(await page.getAttribute('a.share', 'href'));
    const carried = new URLSearchParams(share.hash.slice(1)).getAll('service');
    assert.equal(carried.length, SERVICES);
    assert.deepEqual(
      carried,
      Array.from({ length: SERVICES }, (_, k) => `${fleetServer.urlOf(k)} ${nameOf(k)}`),
    );
    assert.equal(share.searchParams.get('period'), String(PERIOD_S));
    const other = await browser.context.newPage();
    try {
      await other.goto(share.href);
      // The rows of the services that no longer answer come from the
      // history the first tab kept.
      await counted(other, COUNTS);
      assert.match(await other.textContent('.source'), /^2000 services, from the page address/);
      const seen = await readFleet(other);
      assert.equal(seen.rows, ROWS);
      assert.ok(seen.nodes <= seen.most, `${seen.nodes} nodes`);
    } finally {
      await other.close();
    }
  });

  it('no page failed to paint a row or threw', () => {
    assert.deepEqual(pageErrors, []);
  });
});
