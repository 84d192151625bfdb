// The fleet page's model under Node: services before, at and after their
// first report, the fleet replaced, paths that fail, file systems of size
// 0, the order, the filter, the paint plan and a row whose painting fails;
// the schedule against a poller of the test's; the texts both pages share.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, it } from 'node:test';

const require = createRequire(import.meta.url);
const {
  FleetModel,
  parseFleet,
  chooseFleet,
  breaks,
  keptInPlace,
  describeForecast,
  UNSEEN_MS,
  MIN_SAMPLES,
  MIN_PERIODS,
} = require('../../web/fleet/model.js');
const { SeriesKeeper } = require('../../web/fleet/series-keeper.js');
const { Schedule } = require('../../web/fleet/schedule.js');
const { Series } = require('../../web/fleet/history.js');
const { formatBytes, formatDuration, formatClock } = require('../../web/shared/common.js');

const GiB = 2 ** 30;
const PERIOD = 10_000;
const T0 = new Date(2026, 11, 31, 14, 0, 0).getTime();
const A = 'http://10.0.0.1:6060';
const B = 'http://10.0.0.2:6060';
const C = 'http://10.0.0.3:6060';

const entry = (path, available, total = 10 * GiB) => ({
  path,
  totalBytes: total,
  availableBytes: available,
  usedBytes: total - available,
  percentUsed: total > 0 ? ((total - available) / total) * 100 : 0,
});
const failing = (path, error = 'no such file or directory') => ({ path, error });

// A model of services A, B, C with a sink that records what it is given
// and hands it to a series keeper at once (the page's store does it a
// batch at a time), whose changes the model takes; and paint that records
// what each row said.
function fleet(list = [A, B, C], options = {}) {
  const appended = [];
  const keeper = new SeriesKeeper({ minSamples: MIN_SAMPLES, minSpanMs: MIN_PERIODS * PERIOD });
  let model = null;
  const sink = {
    append: (...args) => {
      appended.push(args);
      keeper.take(...args);
      model.takeFits(keeper.changes());
    },
    drop: (id) => keeper.drop(id),
  };
  const errors = [];
  const dropped = [];
  model = new FleetModel({
    periodMs: PERIOD,
    sink,
    onDrop: (row) => dropped.push(row.id),
    onError: (...said) => errors.push(said),
    ...options,
  });
  model.setFleet(
    list.map((url) => ({ url, name: '' })),
    T0,
  );
  const said = new Map();
  const paint = (row, d) => said.set(row.id, d);
  const render = (now) => {
    model.render(paint, now);
    return model.sort().map((row) => ({ ...said.get(row.id), service: row.service.url }));
  };
  return { model, keeper, appended, errors, dropped, said, paint, render };
}

describe('a service before, at and after its first report', () => {
  // Each case: what happens to service A after the page opens at T0, and
  // what its rows say at `at`.
  const report = (time) => (m) => m.takeReport(A, [entry('/', 4 * GiB), entry('/tmp', 9 * GiB)], time);
  const down = (time) => (m) => m.setStatus(A, 'down', 'no connection', time);
  // Back at 14:13, 12 minutes after it went down.
  const BACK = T0 + 13 * 60e3;
  const cases = [
    { name: 'asking', steps: [], at: T0 + 1000, want: [[null, 'asking', 'asking…']], counts: { asking: 3 } },
    {
      name: 'down before its first report',
      steps: [(m) => m.setStatus(A, 'down', 'no connection', T0 + 50)],
      at: T0 + 1000,
      want: [[null, 'down', 'down: no connection, no report yet']],
      counts: { down: 1, asking: 2 },
    },
    {
      name: 'hung before its first report (waiting)',
      steps: [(m) => m.reportAsked(A, T0), (m) => m.setStatus(A, 'waiting', '', T0 + PERIOD)],
      at: T0 + 42_000,
      want: [[null, 'waiting', 'waiting 42 s on a file system, no report yet']],
      counts: { waiting: 1, asking: 2 },
    },
    {
      name: 'up',
      steps: [(m) => m.takeReport(A, [entry('/', 4 * GiB), entry('/tmp', 9 * GiB)], T0 + 100)],
      at: T0 + 1000,
      want: [
        ['/', 'ok', ''],
        ['/tmp', 'ok', ''],
      ],
      counts: { up: 1, asking: 2 },
    },
    {
      name: 'down after a report, since when',
      steps: [
        (m) => m.takeReport(A, [entry('/', 4 * GiB), entry('/tmp', 9 * GiB)], T0 + 100),
        (m) => m.setStatus(A, 'down', 'no connection', T0 + 5 * 60e3),
      ],
      at: T0 + 6 * 60e3,
      want: [
        ['/', 'down', 'down: no connection, since 14:05'],
        ['/tmp', 'down', 'down: no connection, since 14:05'],
      ],
      counts: { down: 1, asking: 2 },
    },
    {
      name: 'waiting after a report: how long, once per service',
      steps: [
        (m) => m.takeReport(A, [entry('/', 4 * GiB), entry('/tmp', 9 * GiB)], T0 + 100),
        (m) => m.reportAsked(A, T0 + PERIOD),
        (m) => m.setStatus(A, 'waiting', '', T0 + 2 * PERIOD),
      ],
      at: T0 + PERIOD + 3 * 60e3 + 5000,
      want: [
        ['/', 'waiting', 'waiting 3 min 5 s on a file system, since 14:00'],
        ['/tmp', 'waiting', 'waiting'],
      ],
      counts: { waiting: 1, asking: 2 },
    },
    {
      name: 'recovering: back after down, since when and for how long, once per service',
      steps: [report(T0 + 100), down(T0 + 60e3), report(BACK)],
      at: BACK + 1000,
      want: [
        ['/', 'recovering', 'back since 14:13, down 12 min'],
        ['/tmp', 'recovering', 'back since 14:13'],
      ],
      counts: { up: 1, asking: 2 },
    },
    {
      name: 'recovering still with the next report, a period after it came back',
      steps: [report(T0 + 100), down(T0 + 60e3), report(BACK), report(BACK + PERIOD)],
      at: BACK + PERIOD + 1000,
      want: [
        ['/', 'recovering', 'back since 14:13, down 12 min'],
        ['/tmp', 'recovering', 'back since 14:13'],
      ],
      counts: { up: 1, asking: 2 },
    },
    {
      name: 'up again with the first report two periods after it came back',
      steps: [report(T0 + 100), down(T0 + 60e3), report(BACK), report(BACK + PERIOD), report(BACK + 2 * PERIOD)],
      at: BACK + 2 * PERIOD + 1000,
      want: [
        ['/', 'ok', ''],
        ['/tmp', 'ok', ''],
      ],
      counts: { up: 1, asking: 2 },
    },
    {
      name: 'recovering after waiting: how long the report was pending',
      steps: [
        report(T0 + 100),
        (m) => m.reportAsked(A, T0 + PERIOD),
        (m) => m.setStatus(A, 'waiting', '', T0 + 2 * PERIOD),
        report(T0 + PERIOD + 3 * 60e3),
      ],
      at: T0 + PERIOD + 3 * 60e3 + 1000,
      want: [
        ['/', 'recovering', 'back since 14:03, waited 3 min on a file system'],
        ['/tmp', 'recovering', 'back since 14:03'],
      ],
      counts: { up: 1, asking: 2 },
    },
    {
      name: 'down, then waiting, then back: down for the whole stretch',
      steps: [
        report(T0 + 100),
        down(T0 + 60e3),
        (m) => m.reportAsked(A, T0 + 120e3),
        (m) => m.setStatus(A, 'waiting', '', T0 + 130e3),
        report(T0 + 4 * 60e3),
      ],
      at: T0 + 4 * 60e3 + 1000,
      want: [
        ['/', 'recovering', 'back since 14:04, down 3 min'],
        ['/tmp', 'recovering', 'back since 14:04'],
      ],
      counts: { up: 1, asking: 2 },
    },
    {
      name: 'back before its first report: its paths come recovering',
      steps: [down(T0 + 50), report(T0 + 5 * 60e3 + 50)],
      at: T0 + 5 * 60e3 + 1000,
      want: [
        ['/', 'recovering', 'back since 14:05, down 5 min'],
        ['/tmp', 'recovering', 'back since 14:05'],
      ],
      counts: { up: 1, asking: 2 },
    },
    {
      name: 'paths failing or of size 0 while recovering say so; the first path with figures says how long',
      steps: [
        down(T0 + 50),
        (m) =>
          m.takeReport(
            A,
            [failing('/gone'), entry('/proc', 0, 0), entry('/tmp', 4 * GiB), entry('/var', 5 * GiB)],
            T0 + 5 * 60e3 + 50,
          ),
      ],
      at: T0 + 5 * 60e3 + 1000,
      want: [
        ['/gone', 'error', 'failing since 14:05'],
        ['/tmp', 'recovering', 'back since 14:05, down 5 min'],
        ['/var', 'recovering', 'back since 14:05'],
        ['/proc', 'empty', 'no size: a virtual file system'],
      ],
      counts: { up: 1, asking: 2 },
    },
    {
      name: 'down again while recovering: down since then',
      steps: [report(T0 + 100), down(T0 + 60e3), report(BACK), down(BACK + 5000)],
      at: BACK + 6000,
      want: [
        ['/', 'down', 'down: no connection, since 14:13'],
        ['/tmp', 'down', 'down: no connection, since 14:13'],
      ],
      counts: { down: 1, asking: 2 },
    },
    {
      name: 'back once more after that: down from the new failure',
      steps: [report(T0 + 100), down(T0 + 60e3), report(BACK), down(BACK + 5000), report(BACK + 65e3)],
      at: BACK + 66e3,
      want: [
        ['/', 'recovering', 'back since 14:14, down 1 min'],
        ['/tmp', 'recovering', 'back since 14:14'],
      ],
      counts: { up: 1, asking: 2 },
    },
    {
      name: 'a report whose paths fail',
      steps: [(m) => m.takeReport(A, [entry('/', 4 * GiB), failing('/gone')], T0 + 100)],
      at: T0 + 1000,
      want: [
        ['/gone', 'error', 'failing since 14:00'],
        ['/', 'ok', ''],
      ],
      counts: { up: 1, asking: 2 },
    },
    {
      name: 'a file system of size 0',
      steps: [(m) => m.takeReport(A, [entry('/proc', 0, 0), entry('/', 4 * GiB)], T0 + 100)],
      at: T0 + 1000,
      want: [
        ['/', 'ok', ''],
        ['/proc', 'empty', 'no size: a virtual file system'],
      ],
      counts: { up: 1, asking: 2 },
    },
    {
      name: 'removed',
      steps: [
        (m) => m.takeReport(A, [entry('/', 4 * GiB)], T0 + 100),
        (m) =>
          m.setFleet([
            { url: B, name: '' },
            { url: C, name: '' },
          ]),
      ],
      at: T0 + 1000,
      want: [],
      counts: { asking: 2 },
    },
  ];
  for (const { name, steps, at, want, counts } of cases) {
    it(name, () => {
      const { model, render, errors } = fleet();
      for (const step of steps) step(model);
      const rows = render(at).filter((r) => r.service === A);
      assert.deepEqual(
        rows.map((r) => [r.path, r.state, r.status]),
        want,
      );
      assert.deepEqual(model.counts(), {
        up: 0,
        down: 0,
        waiting: 0,
        asking: 0,
        ...counts,
        rows: model.rows.size,
        shown: model.rows.size,
      });
      assert.deepEqual(errors, []);
    });
  }

  it('a recovering service: found by its state and as up, up to the alerts, its rows painted as it settles', () => {
    const { model, render, said, paint } = fleet([A, B]);
    model.takeReport(A, [entry('/', 4 * GiB)], T0);
    model.takeReport(B, [entry('/', 5 * GiB)], T0);
    model.setStatus(A, 'down', 'no connection', T0 + PERIOD);
    model.takeReport(A, [entry('/', 4 * GiB)], T0 + 3 * PERIOD);
    const shown = (filter) => {
      model.setFilter(filter);
      model.paintAll(paint, T0 + 3 * PERIOD);
      return render(T0 + 3 * PERIOD)
        .filter((r) => !r.hidden)
        .map((r) => r.service);
    };
    assert.deepEqual(shown('state:recovering'), [A]);
    assert.deepEqual(shown('recovering'), [A]);
    assert.deepEqual(shown('state:up'), [A, B]);
    assert.deepEqual(shown('state:ok'), [B]);
    shown('');
    const [a] = model.snapshot(T0 + 3 * PERIOD).services;
    assert.deepEqual([a.status, a.since], ['up', undefined]);
    // Out of view, its row is painted again when it is no longer recovering.
    for (let i = 4; i <= 5; i += 1) {
      model.takeReport(A, [entry('/', 4 * GiB)], T0 + i * PERIOD);
      model.takeReport(B, [entry('/', 5 * GiB)], T0 + i * PERIOD);
      render(T0 + i * PERIOD);
    }
    assert.deepEqual([said.get(`${A}\u0000/`).state, said.get(`${A}\u0000/`).status], ['ok', '']);
  });

  it('rows without figures show no bar, no percentage, no forecast', () => {
    const { model, render } = fleet();
    model.setStatus(A, 'down', 'no connection', T0 + 50);
    model.takeReport(B, [entry('/proc', 0, 0), failing('/gone')], T0 + 100);
    for (const r of render(T0 + 1000)) {
      assert.deepEqual([r.figures, r.percent, r.eta, r.forecast], [false, null, '', null], `${r.service} ${r.path}`);
    }
  });

  it('a file system of size 0 keeps no history and is never full', () => {
    const { model, appended, render } = fleet([A]);
    for (let i = 0; i < 40; i += 1) model.takeReport(A, [entry('/sys', 0, 0)], T0 + i * PERIOD);
    const [row] = render(T0 + 40 * PERIOD);
    assert.equal(row.state, 'empty');
    assert.deepEqual(appended, []);
    assert.equal(model.rows.values().next().value.series.length, 0);
  });

  it('every service unreachable: a row each, counted down', () => {
    const { model, render } = fleet();
    for (const url of [A, B, C]) model.setStatus(url, 'down', 'no connection', T0 + 100);
    const rows = render(T0 + 1000);
    assert.deepEqual(
      rows.map((r) => [r.service, r.state, r.status]),
      [A, B, C].map((url) => [url, 'down', 'down: no connection, no report yet']),
    );
    assert.deepEqual(model.counts(), { up: 0, down: 3, waiting: 0, asking: 0, rows: 3, shown: 3 });
  });

  it('a fleet replaced: rows of the old services go, the new are asked; the service kept keeps its rows', () => {
    const { model, render, dropped } = fleet([A, B]);
    model.takeReport(A, [entry('/', 4 * GiB)], T0 + 100);
    model.takeReport(B, [entry('/', 5 * GiB)], T0 + 100);
    const gone = model.setFleet(
      [
        { url: B, name: 'bee' },
        { url: C, name: '' },
      ],
      T0 + 200,
    );
    assert.deepEqual(gone, [A]);
    assert.deepEqual(
      dropped.filter((id) => id.startsWith(A)),
      [`${A}\u0001`, `${A}\u0000/`],
    );
    const rows = render(T0 + 1000);
    assert.deepEqual(
      rows.map((r) => [r.service, r.path, r.state, r.name]),
      [
        [B, '/', 'ok', 'bee'],
        [C, null, 'asking', '10.0.0.3:6060'],
      ],
    );
  });

  it('the snapshot the alert engine judges: states, since when, figures and forecasts', () => {
    const { model } = fleet([A, B, C]);
    model.takeReport(A, [entry('/', 4 * GiB), failing('/gone'), entry('/proc', 0, 0)], T0 + 100);
    model.setStatus(A, 'down', 'no connection', T0 + 60e3);
    model.setStatus(B, 'down', 'no connection', T0 + 50);
    const { services } = model.snapshot(T0 + 120e3);
    const [a, b, c] = services;
    assert.deepEqual([a.status, a.since, a.reason, a.reported], ['down', T0 + 60e3, 'no connection', true]);
    assert.deepEqual(
      a.rows.map((r) => [r.path, r.error, r.available, r.total]),
      [
        ['/', null, 4 * GiB, 10 * GiB],
        ['/gone', 'no such file or directory', null, null],
        ['/proc', null, null, null],
      ],
    );
    assert.equal(a.rows[0].forecast.state, 'collecting');
    assert.deepEqual([b.status, b.reported, b.rows], ['down', false, []]);
    assert.deepEqual([c.status, c.since, c.rows], ['asking', undefined, []]);
  });

  it('paths a service no longer reports leave its rows; its new ones come', () => {
    const { model, render } = fleet([A]);
    model.takeReport(A, [entry('/', 4 * GiB), entry('/data', 5 * GiB)], T0);
    model.takeReport(A, [entry('/', 4 * GiB), entry('/srv', 6 * GiB)], T0 + PERIOD);
    assert.deepEqual(
      render(T0 + PERIOD)
        .map((r) => r.path)
        .sort(),
      ['/', '/srv'],
    );
  });
});

describe('the order', () => {
  // A steady fill of `perSecond` bytes from `start` bytes available,
  // reported every PERIOD for `count` periods.
  function fill(model, url, path, { start, perSecond, count = 40, total = 10 * GiB }) {
    for (let i = 0; i < count; i += 1) {
      model.takeReport(url, [entry(path, start - (perSecond * (i * PERIOD)) / 1000, total)], T0 + i * PERIOD);
    }
  }

  it('sorting again only the rows that moved gives the order a whole sort gives', () => {
    // Twelve rows whose levels move on a fixed pattern: some every sample,
    // some now and then, some never; services go down and come back.
    const D = 'http://10.0.0.4:6060';
    const { model, render } = fleet([A, B, C, D]);
    const urls = [A, B, C, D];
    const idsOf = (rows) => rows.map((row) => row.id);
    for (let i = 0; i < 60; i += 1) {
      const t = T0 + i * PERIOD;
      urls.forEach((url, u) => {
        if (i % 17 === 5 + u) {
          model.setStatus(url, 'down', 'no connection', t);
          return;
        }
        const wobble = ((i * (u + 3)) % 7) * 1e8;
        model.takeReport(
          url,
          [
            entry('/a', (u + 2) * GiB - 1e7 * i),
            entry('/b', 4 * GiB + (i % (u + 2) === 0 ? wobble : 0)),
            entry('/c', 3 * GiB),
          ],
          t,
        );
      });
      render(t);
      assert.deepEqual(idsOf(model.order), idsOf(model.sorted()), `after sample ${i}`);
    }
  });

  it('trouble first, each since when; then filling soonest first; then fullest; no figures; size 0 last', () => {
    const D = 'http://10.0.0.4:6060';
    const E = 'http://10.0.0.5:6060';
    const { model, render } = fleet([A, B, C, D, E]);
    const end = T0 + 39 * PERIOD;
    // A: two paths, one filling fast, one full-ish not filling; also /proc.
    for (let i = 0; i < 40; i += 1) {
      const t = T0 + i * PERIOD;
      model.takeReport(A, [entry('/fast', 2 * GiB - 1e7 * i), entry('/flat', 1 * GiB), entry('/proc', 0, 0)], t);
      model.takeReport(B, [entry('/slow', 6 * GiB - 1e7 * i), entry('/half', 5 * GiB)], t);
      if (i < 39) model.takeReport(C, [entry('/', 5 * GiB), failing('/gone')], t);
      model.takeReport(D, [entry('/', 7 * GiB)], t);
    }
    model.setStatus(D, 'down', 'no connection', end + 1000);
    model.setStatus(C, 'down', 'no connection', end + 2000);
    const rows = render(end + 3000);
    assert.deepEqual(
      rows.map((r) => `${r.service.slice(-6, -5)} ${r.path} ${r.state}`),
      [
        '4 / down', // down first, since the earliest
        '3 / down',
        '3 /gone down',
        '1 /fast ok',
        '2 /slow ok', // soonest to fill
        '1 /flat ok',
        '2 /half ok', // fullest first
        '5 null asking',
        '1 /proc empty',
      ],
    );
  });

  it('a row whose service stopped answering counts down from its last fit, and is ranked by it', () => {
    const { model, render } = fleet([A, B]);
    // A fills 1 GiB an hour with 2 GiB left; B 1 GiB an hour with 2.5 GiB left.
    fill(model, A, '/', { start: 2 * GiB, perSecond: GiB / 3600 });
    fill(model, B, '/', { start: 2.5 * GiB, perSecond: GiB / 3600 });
    const last = T0 + 39 * PERIOD;
    model.setStatus(A, 'down', 'no connection', last + 1000);
    const fullAt = T0 + 2 * 3600e3;
    const at = (now) => {
      model.tick(now);
      return render(now).find((r) => r.service === A);
    };
    const soon = at(last + 2000);
    assert.equal(soon.state, 'down');
    assert.ok(Math.abs(soon.fullAt - fullAt) < 60e3, `${new Date(soon.fullAt)}`);
    assert.equal(soon.eta, `full at ${formatClock(soon.fullAt, last)}`);
    assert.equal(soon.etaDetail, 'by the last report 2 s ago');
    const later = at(last + 3600e3);
    assert.equal(later.etaDetail, 'by the last report 1 h ago');
    assert.equal(later.fullAt, soon.fullAt);
    // The key follows the time left: less than an hour now.
    const row = [...model.rows.values()].find((r) => r.service.url === A);
    const fresh = model.keyOf(row, model.figures(row, last + 2000));
    assert.ok(row.key[2] < fresh[2], `${row.key} after an hour, ${fresh} at first`);
  });
});

describe('fits', () => {
  it('a fill that begins on a flat trend shows within the fit cadence of what the forecast needs', () => {
    const { model, render } = fleet([A]);
    const flat = 360;
    let t = T0;
    for (let i = 0; i < flat; i += 1, t += PERIOD) model.takeReport(A, [entry('/', 5 * GiB + (i % 2) * 1e5)], t);
    assert.equal(render(t)[0].forecast, 'not-filling');
    // 1 GiB an hour from here; the forecast needs 30 periods of the new
    // trend, the row fits a flat trend every 18 samples.
    let seen = null;
    for (let i = 1; i <= 30 + 18 + 6 && seen === null; i += 1, t += PERIOD) {
      model.takeReport(A, [entry('/', 5 * GiB - (GiB / 360) * i)], t);
      if (render(t)[0].forecast === 'filling') seen = i;
    }
    assert.ok(seen !== null && seen <= 30 + 18, `filling seen after ${seen} samples`);
  });
});

describe('collecting', () => {
  it('a new trend counts its samples with each one, and ends once it has enough', () => {
    const { model, render } = fleet([A]);
    let t = T0;
    for (let i = 0; i < 40; i += 1, t += PERIOD) model.takeReport(A, [entry('/', 5 * GiB)], t);
    // In view: painted with every sample.
    model.visible.add(model.rows.get(`${A}\u0000/`));
    // Another, bigger file system at the same path.
    const counted = [];
    let done = null;
    for (let i = 1; i <= 40 && done === null; i += 1, t += PERIOD) {
      model.takeReport(A, [entry('/', 15 * GiB, 20 * GiB)], t);
      const [row] = render(t);
      if (row.forecast === 'collecting')
        counted.push(Number(/^new trend: [^:]*: (\d+) of 12/.exec(row.etaDetail)?.[1]));
      else done = i;
    }
    assert.deepEqual(counted.slice(0, 12), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
    // 30 periods of span: the 31st sample of the new size.
    assert.ok(done !== null && done <= 31 + 6, `collecting until sample ${done}`);
  });
});

describe('the filter', () => {
  const cases = [
    ['state:filling', ['1 /fast']],
    ['filling', ['1 /fast']],
    ['not-filling', ['1 /flat', '2 /']],
    ['full', []],
    ['state:down', ['3 null']],
    ['down', ['3 null']],
    ['state:up', ['1 /fast', '1 /flat', '1 /gone', '2 /']],
    ['error', ['1 /gone']],
    ['fla', ['1 /flat']],
    ['10.0.0.2', ['2 /']],
    ['state:ok 10.0.0.1', ['1 /fast', '1 /flat']],
  ];
  for (const [filter, want] of cases) {
    it(`"${filter}"`, () => {
      const { model, render } = fleet();
      for (let i = 0; i < 40; i += 1) {
        model.takeReport(
          A,
          [entry('/fast', 2 * GiB - 1e6 * i), entry('/flat', GiB), failing('/gone')],
          T0 + i * PERIOD,
        );
        model.takeReport(B, [entry('/', 5 * GiB)], T0 + i * PERIOD);
      }
      model.setStatus(C, 'down', 'no connection', T0);
      model.setFilter(filter);
      const shown = render(T0 + 40 * PERIOD)
        .filter((r) => !r.hidden)
        .map((r) => `${r.service.slice(-6, -5)} ${r.path}`);
      assert.deepEqual(shown.sort(), want);
      assert.equal(model.counts().shown, want.length);
    });
  }
});

describe('the paint plan', () => {
  it('rows out of view are painted when what they say changes kind, or when due; rows in view always', () => {
    const { model, paint } = fleet([A, B]);
    let painted = [];
    const render = (now) => {
      painted = [];
      model.render((row, d) => {
        painted.push(`${row.service.url.slice(-6, -5)} ${row.path}`);
        paint(row, d);
      }, now);
      return painted.sort();
    };
    // The placeholders, then the first report's rows: every row is new.
    assert.deepEqual(render(T0), ['1 null', '2 null']);
    model.takeReport(A, [entry('/', 4 * GiB)], T0 + 100);
    model.takeReport(B, [entry('/', 4 * GiB)], T0 + 100);
    assert.deepEqual(render(T0 + 200), ['1 /', '2 /']);
    const inView = [...model.rows.values()].find((r) => r.service.url === A);
    model.visible.add(inView);
    // New figures: the row in view only.
    model.takeReport(A, [entry('/', 4 * GiB - 1)], T0 + PERIOD);
    model.takeReport(B, [entry('/', 4 * GiB - 1)], T0 + PERIOD);
    assert.deepEqual(render(T0 + PERIOD), ['1 /']);
    // A path that fails changes kind: painted at once, in view or not.
    model.takeReport(B, [failing('/')], T0 + 2 * PERIOD);
    assert.deepEqual(render(T0 + 2 * PERIOD), ['2 /']);
    // Down: painted with every tick (its texts move with the clock).
    model.setStatus(B, 'down', 'no connection', T0 + 3 * PERIOD);
    model.tick(T0 + 3 * PERIOD + 1000);
    assert.deepEqual(render(T0 + 3 * PERIOD + 1000), ['2 /']);
    model.tick(T0 + 3 * PERIOD + 2000);
    assert.deepEqual(render(T0 + 3 * PERIOD + 2000), ['2 /']);
    // Back up, out of view, new figures: deferred, then due a few periods on.
    model.takeReport(B, [entry('/', 4 * GiB - 5)], T0 + 4 * PERIOD);
    assert.deepEqual(render(T0 + 4 * PERIOD), ['2 /'], 'down to up changes kind');
    model.takeReport(B, [entry('/', 4 * GiB - 6)], T0 + 5 * PERIOD);
    assert.deepEqual(render(T0 + 5 * PERIOD), []);
    let due = [];
    for (let t = T0 + 5 * PERIOD; t <= T0 + 12 * PERIOD && due.length === 0; t += 1000) {
      model.tick(t);
      due = render(t);
    }
    assert.deepEqual(due, ['2 /']);
  });

  it("one row's paint failing: the others still paint, and the console hears it once", () => {
    const { model, errors } = fleet([A, B, C]);
    const painted = new Set();
    const paint = (row, d) => {
      if (row.service.url === B) throw new TypeError('cannot paint this row');
      painted.add(`${row.service.url} ${d.state}`);
    };
    for (let i = 0; i < 10; i += 1) {
      for (const url of [A, B, C])
        model.setStatus(url, i % 2 ? 'down' : 'up', i % 2 ? 'no connection' : '', T0 + i * PERIOD);
      model.tick(T0 + i * PERIOD);
      model.render(paint, T0 + i * PERIOD);
    }
    assert.deepEqual([...painted].sort(), [`${A} down`, `${A} nodata`, `${C} down`, `${C} nodata`]);
    assert.equal(errors.length, 1);
    assert.match(errors[0][0], /^fleet: painting the row of http:\/\/10\.0\.0\.2:6060 \(no report yet\):$/);
    assert.equal(errors[0][1].message, 'cannot paint this row');
  });

  it('a render stops when its slice is over, and the next one goes on', () => {
    const { model } = fleet([A, B, C]);
    let count = 0;
    assert.equal(
      model.render(
        () => {
          count += 1;
        },
        T0,
        () => true,
      ),
      true,
    );
    assert.equal(count, 1);
    assert.equal(
      model.render(() => {
        count += 1;
      }, T0),
      false,
    );
    assert.equal(count, 3);
  });
});

describe('the fleet list', () => {
  it('addresses and names, in any form; rejected ones said', () => {
    assert.deepEqual(
      parseFleet([
        '10.0.0.1:6060 db-1',
        { url: 'https://x.example/', name: ' web ' },
        'ftp://no',
        '10.0.0.1:6060 again',
      ]),
      {
        services: [
          { url: 'http://10.0.0.1:6060', name: 'db-1' },
          { url: 'https://x.example', name: 'web' },
        ],
        rejected: ['ftp://no'],
      },
    );
  });

  const list = (...urls) => urls.map((url) => ({ url, name: '' }));
  const cases = [
    [
      'a link is a view; the kept list stays',
      { address: list(A), kept: { from: 'browser', services: list(B) }, file: list(C) },
      { services: list(A), source: 'address', view: true },
    ],
    [
      'the kept list of the user comes before fleet.json',
      { address: null, kept: { from: 'browser', services: list(B) }, file: list(C) },
      { services: list(B), source: 'browser', view: false },
    ],
    [
      'a kept list from fleet.json follows the file',
      { address: null, kept: { from: 'file', services: list(B) }, file: list(C) },
      { services: list(C), source: 'file', view: false },
    ],
    [
      'fleet.json gone: the list it gave stays',
      { address: null, kept: { from: 'file', services: list(B) }, file: null },
      { services: list(B), source: 'file', view: false },
    ],
    ['nothing', { address: null, kept: null, file: null }, { services: [], source: 'none', view: false }],
  ];
  for (const [name, given, want] of cases) it(name, () => assert.deepEqual(chooseFleet(given), want));

  it('history of services in no list goes only after it is unseen for its stated time', () => {
    const { model } = fleet([A]);
    const known = (last) => ({ series: Series.from([last], [1], [2]), stored: true, length: 1, fit: null });
    const now = T0 + UNSEEN_MS + 3 * 86400e3;
    const opening = new Map([
      [`${A}\u0000/`, known(T0)],
      [`${B}\u0000/`, known(T0)],
      [`${B}\u0000/b`, known(now - 1000)],
      [`${C}\u0000/`, known(T0)],
    ]);
    assert.deepEqual(model.unseen(opening, [[{ url: A }], []], now), [C]);
    assert.deepEqual(model.unseen(opening, [[{ url: A }], [{ url: C }]], now), []);
  });
});

describe('pieces', () => {
  it('a standing forecast is fitted again at once when a sample may break its trend', () => {
    // [last two samples of available bytes, of size, breaks]: a size of 100 GB;
    // the fit's threshold for a clean-up is never below 0.05 % of it.
    const G = 1e9;
    const cases = [
      [[40 * G, 39.9 * G], [100 * G, 100 * G], false],
      [[40 * G, 40.04 * G], [100 * G, 100 * G], false],
      [[40 * G, 40.06 * G], [100 * G, 100 * G], true],
      [[40 * G, 39 * G], [100 * G, 120 * G], true],
      [[1 * G, 0], [100 * G, 100 * G], true],
    ];
    const got = cases.map(([a, total]) => breaks(Series.from([1, 2], a, total)));
    assert.deepEqual(
      got,
      cases.map((c) => c[2]),
    );
    assert.equal(breaks(Series.from([1], [5], [9])), true);
    // On a busy file system (steps of ±1 GB on 100 GB), a rise of 0.6 GB is
    // its noise; one of 5 GB may be a clean-up.
    const busy = (rise) => {
      const a = Array.from({ length: 40 }, (_, i) => 40 * G + (i % 2 ? 1 : -1) * 0.5 * G);
      a.push(a.at(-1) + rise);
      return breaks(
        Series.from(
          a.map((_, i) => i * 1000),
          a,
          a.map(() => 100 * G),
        ),
      );
    };
    assert.equal(busy(0.6 * G), false);
    assert.equal(busy(5 * G), true);
  });

  it('a new order moves the fewest rows: those outside a longest run already in order', () => {
    // [each row's place in the list now, in the new order (-1: new), how many stay]
    const cases = [
      [[0, 1, 2, 3], 4],
      [[1, 2, 3, 0], 3],
      [[3, 0, 1, 2], 3],
      [[-1, 0, 1], 2],
      [[3, 2, 1, 0], 1],
      [[2, 0, 3, 1], 2],
      [[0, 5, 1, 2, 6, 3, 4], 5],
      [[], 0],
    ];
    const got = cases.map(([places]) => [...keptInPlace(places)]);
    cases.forEach(([places, stay], i) => {
      const kept = places.filter((_, at) => got[i][at] === 1);
      assert.equal(kept.length, stay, JSON.stringify([places, got[i]]));
      assert.ok(
        kept.every((place, at) => place >= 0 && (at === 0 || place > kept[at - 1])),
        JSON.stringify([places, got[i]]),
      );
    });
  });

  it('texts: bytes to PiB, durations with the precision they have, clock times', () => {
    assert.deepEqual([0, 1536, 1023.96 * 1024, 5 * 2 ** 50, -1, NaN].map(formatBytes), [
      '0 B',
      '1.5 KiB',
      '1.0 MiB',
      '5.0 PiB',
      '—',
      '—',
    ]);
    const cases = [
      [12e3, 0, '12 s'],
      [250e3, 0, '4 min 10 s'],
      [17 * 60e3 + 21e3, 0, '17 min'],
      [2 * 3600e3 + 5 * 60e3 + 9e3, 0, '2 h 5 min'],
      [6 * 3600e3 + 13 * 60e3, 2 * 3600e3, '6 h'],
      [3 * 86400e3 + 4 * 3600e3, 0, '3 d 4 h'],
      [3 * 86400e3 + 14 * 3600e3, 86400e3, '4 d'],
    ];
    for (const [ms, precision, want] of cases)
      assert.equal(formatDuration(ms, precision), want, `${ms} ± ${precision}`);
    assert.equal(formatClock(T0 + 5 * 60e3, T0), '14:05');
    assert.match(formatClock(T0 - 86400e3, T0), /30.*, 14:00$/);
  });

  it('forecast texts say what they mean in words', () => {
    const now = T0;
    const cycle = {
      periodMs: 2 * 3600e3 + 60e3,
      count: 4,
      nextAt: T0 + 40 * 60e3,
      lowestShare: 0.14,
      outrun: false,
      overdue: false,
    };
    const cases = [
      [
        { state: 'not-filling', spanMs: 17 * 60e3 + 21e3 },
        ['not filling', 'steady or freeing space over the last 17 min'],
      ],
      [
        {
          state: 'filling',
          etaMs: 6 * 3600e3 + 13 * 60e3,
          lowMs: 4 * 3600e3,
          highMs: 9 * 3600e3,
          fullAt: now + 6 * 3600e3,
        },
        ['full in 6 h', '95 % interval 4 h to 9 h'],
      ],
      [
        {
          state: 'filling',
          etaMs: 45 * 60e3,
          lowMs: 40 * 60e3,
          highMs: 50 * 60e3,
          fullAt: now + 45 * 60e3,
          cycle: { ...cycle, outrun: true },
        },
        ['full in 45 min', '95 % interval 40 min to 50 min; cleaned up every 2 h, but full before the next is due'],
      ],
      [
        { state: 'recurring', cycle, trend: { state: 'filling', etaMs: 45 * 60e3 } },
        ['cleaned up every 2 h', 'lowest free 14 %; next due about 14:40'],
      ],
      [
        { state: 'collecting', samples: 8, needSamples: 12, spanMs: 120e3, needSpanMs: 300e3, reset: 'cleanup' },
        ['collecting', 'new trend after a clean-up: 8 of 12 samples, 2 min of the 5 min needed'],
      ],
      [{ state: 'full', etaMs: 0 }, ['full', 'no available bytes left']],
    ];
    for (const [result, want] of cases) {
      const { text, detail } = describeForecast(result, now);
      assert.deepEqual([text, detail], want, result.state);
    }
  });
});

describe('the schedule', () => {
  // A poller whose answers the test gives.
  function poller() {
    const asked = [];
    return {
      asked,
      ask(url, kind, timeoutMs, parkMs, onStart) {
        let settle;
        const answer = new Promise((resolve) => {
          settle = resolve;
        });
        const request = { url, kind, settle, aborted: false };
        asked.push(request);
        if (onStart) onStart(clock.now);
        return {
          answer,
          abort: () => {
            request.aborted = true;
            settle({ error: 'aborted', unreachable: true, aborted: true });
          },
        };
      },
    };
  }
  const clock = { now: T0 };
  const flush = () => new Promise((resolve) => setImmediate(resolve));

  it('a report once a period, never two at once; /health for a late one; waiting, then down', async () => {
    clock.now = T0;
    const { model } = fleet([A, B]);
    const p = poller();
    const schedule = new Schedule({ model, poller: p, periodMs: PERIOD, now: () => clock.now });
    schedule.follow();
    schedule.tick();
    assert.deepEqual(
      p.asked.map((r) => `${r.url} ${r.kind}`),
      [`${A}/storage storage`, `${B}/storage storage`],
    );
    p.asked[0].settle({ body: [entry('/', GiB)] });
    await flush();
    assert.equal(model.services.get(A).status, 'up');
    // A period on: A is asked again; B's report is still out: /health.
    clock.now = T0 + PERIOD;
    schedule.tick();
    assert.deepEqual(
      p.asked.slice(2).map((r) => `${r.url} ${r.kind}`),
      [`${A}/storage storage`, `${B}/health health`],
    );
    p.asked[3].settle({ healthy: true });
    await flush();
    assert.equal(model.services.get(B).status, 'waiting');
    // Another period: /health fails; the pending report is let go.
    clock.now = T0 + 2 * PERIOD;
    schedule.tick();
    const health = p.asked.find((r, i) => i > 3 && r.url === `${B}/health`);
    health.settle({ healthy: false });
    await flush();
    assert.equal(model.services.get(B).status, 'down');
    assert.equal(model.services.get(B).reason, 'health check failed');
    assert.equal(p.asked[1].aborted, true);
    // Only one report out per service at any time.
    const out = (url) => p.asked.filter((r) => r.url === `${url}/storage` && !r.aborted).length;
    assert.ok(out(B) <= 2);
  });
});
