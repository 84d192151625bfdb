// The series keeper under Node (what the store's worker runs): stored
// series joined with the samples taken before they were read, the fitting
// cadence, what a batch of changes says, and the page's model taking those
// changes late, as it does from the worker.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, it } from 'node:test';

const require = createRequire(import.meta.url);
const { SeriesKeeper } = require('../../web/fleet/series-keeper.js');
const { Series, Packed } = require('../../web/fleet/history.js');
const { FleetModel, MIN_SAMPLES, MIN_PERIODS } = require('../../web/fleet/model.js');

const GiB = 2 ** 30;
const PERIOD = 10_000;
const RULES = { minSamples: MIN_SAMPLES, minSpanMs: MIN_PERIODS * PERIOD };
const T0 = Date.UTC(2026, 11, 31, 12, 0, 0);
const A = 'http://10.0.0.1:6060';
const ID = `${A}\u0000/`;

// n samples from `start` every period, available bytes level(i).
function series(n, level, start = T0, total = 10 * GiB) {
  const out = new Series();
  for (let i = 0; i < n; i += 1) out.append(start + i * PERIOD, level(i), total);
  return out;
}

const filling = (i) => 8 * GiB - i * 1e6;

describe('a stored series and the samples taken before it is read', () => {
  it('waits with its stored fit, then joins them in order, counted once', () => {
    const keeper = new SeriesKeeper(RULES);
    const stored = series(100, filling);
    const storedFit = { state: 'collecting', samples: 1 };
    keeper.know(ID, storedFit, stored.length, stored.lastTime);
    // A recent record repeats the stored newest sample; then three new ones.
    const times = [
      stored.lastTime,
      stored.lastTime + PERIOD,
      stored.lastTime + 2 * PERIOD,
      stored.lastTime + 3 * PERIOD,
    ];
    const taken = times.map((time, i) => keeper.take(ID, time, filling(99 + i), 10 * GiB));
    assert.deepEqual(taken, [false, true, true, true]);
    // Not fitted while unread: the stored fit stands, nothing to say yet.
    assert.deepEqual(keeper.changes(), []);
    assert.equal(keeper.get(ID).fit, storedFit);
    assert.deepEqual(keeper.unread(), [ID]);

    keeper.adopt(ID, stored, stored.lastTime + 3 * PERIOD);
    const [change] = keeper.changes();
    assert.equal(change.stored, false);
    assert.equal(change.length, 103);
    assert.equal(change.fit.state, 'filling');
    assert.deepEqual(change.last, [times[3], filling(102), 10 * GiB]);
    const whole = keeper.get(ID).series.view();
    for (let i = 1; i < whole.length; i += 1) assert.ok(whole.t[i] > whole.t[i - 1]);
    assert.deepEqual([...whole.t.subarray(whole.length - 4, whole.length)], times);
    assert.deepEqual(keeper.unread(), []);
  });

  it('a series storage turns out not to have keeps the samples taken', () => {
    const keeper = new SeriesKeeper(RULES);
    keeper.know(ID, null, 0);
    for (let i = 0; i < 5; i += 1) keeper.take(ID, T0 + i * PERIOD, filling(i), 10 * GiB);
    keeper.adopt(ID, null, T0 + 5 * PERIOD);
    const [change] = keeper.changes();
    assert.deepEqual([change.length, change.stored, change.fit.state], [5, false, 'collecting']);
  });
});

describe('the packed series the keeper holds', () => {
  // The same samples into a Series and a Packed one: a week at 10 s with
  // a change of size, odd byte counts and times to the millisecond.
  function both(n, { start = T0, step = PERIOD + 7 } = {}) {
    const plain = new Series();
    const packed = new Packed();
    for (let i = 0; i < n; i += 1) {
      const time = start + i * step;
      const total = i < n / 2 ? 10 * GiB : 20 * GiB + 1;
      const available = total / 3 - i * 4099.5;
      plain.append(time, available, total);
      packed.append(time, available, total);
    }
    return { plain, packed };
  }
  const same = (packed, plain) => {
    const view = packed.view();
    assert.equal(view.length, plain.length);
    for (const key of ['t', 'available', 'total']) {
      assert.deepEqual([...view[key].subarray(0, view.length)], [...plain[key].subarray(0, plain.length)], key);
    }
  };

  it('holds the samples exactly, each size as one run, and thins as a Series does', () => {
    const { plain, packed } = both(60480);
    same(packed, plain);
    assert.deepEqual(packed.runTotal, [10 * GiB, 20 * GiB + 1]);
    const now = plain.lastTime + 1000;
    assert.equal(packed.thin(now), plain.thin(now));
    same(packed, plain);
    // Levels that are not whole bytes are kept as they are: 4 + 8 bytes a
    // sample, about half a Series'.
    assert.equal(packed.wide !== null, true);
    assert.ok(packed.byteLength <= 0.55 * 3 * plain.t.byteLength + 4096);
    const tail = packed.view(5);
    assert.deepEqual([...tail.t.subarray(0, 5)], [...plain.t.subarray(plain.length - 5, plain.length)]);
    assert.equal(packed.digest(now - 86400e3, 15 * 60e3).length, plain.digest(now - 86400e3, 15 * 60e3).length);
  });

  // [name, the levels of the samples in order, whether they are held in
  // units]: statfs reports whole blocks, 4 + 4 bytes a sample; anything
  // else is still held exactly, in Float64.
  const TiB = 1024 * GiB;
  const levelCases = [
    ['whole 4 KiB blocks', [40 * GiB, 40 * GiB - 4096, 39 * GiB + 8192, 0, 16 * TiB - 4096], true],
    ['1 KiB blocks from the first', [1024 * 7, 1024 * 9, 3072, 1024], true],
    ['a level of odd bytes later', [40 * GiB, 40 * GiB - 4096, 40 * GiB - 4097, 40 * GiB - 8192], false],
    ['a level beyond 16 TiB of 4 KiB blocks', [GiB, 16 * TiB, 2 * GiB], false],
    ['an empty disk first, then odd bytes', [0, 4096, 12345], false],
    ['a fraction', [4096, 0.5, 8192], false],
    ['beyond what a double holds as an integer', [2 ** 53 + 2, 4096], false],
  ];
  for (const [name, levels, inUnits] of levelCases) {
    it(`levels held exactly: ${name}`, () => {
      const packed = new Packed(2);
      levels.forEach((level, i) => packed.append(T0 + i * 1000, level, 20 * TiB));
      assert.equal(packed.wide === null, inUnits);
      assert.deepEqual([...packed.view().available], levels);
      assert.deepEqual(
        levels.map((_, i) => packed.availableAt(i)),
        levels,
      );
      // Thinning keeps what it keeps exactly, and may hold it in units again.
      const dropped = packed.keep((i) => i === 0 || i === levels.length - 1);
      assert.equal(dropped, levels.length - 2);
      assert.deepEqual([...packed.view().available], [levels[0], levels.at(-1)]);
    });
  }
  it('8 bytes a sample for whole blocks', () => {
    const packed = new Packed();
    for (let i = 0; i < 6048; i += 1) packed.append(T0 + i * PERIOD, 40 * GiB - i * 4096 * 3, 100 * GiB);
    assert.equal(packed.wide, null);
    assert.ok(packed.byteLength <= 8 * 6048 * 1.25 + 1024, String(packed.byteLength));
  });

  it('a sample out of order is refused; one past 49 days of the first moves the base', () => {
    const packed = new Packed();
    assert.equal(packed.append(T0, 5, 10), true);
    assert.equal(packed.append(T0, 6, 10), false);
    assert.equal(packed.append(T0 + 1000, 7, 10), true);
    const far = T0 + 50 * 86400e3;
    assert.equal(packed.append(far, 8, 10), true);
    const view = packed.view();
    assert.deepEqual([...view.t.subarray(0, view.length)], [far]);
    assert.deepEqual([...view.available], [8]);
  });
});

describe('the fitting cadence', () => {
  // [name, history, the next samples' levels, the takes (1-based) that
  // bring a new fit]
  const flat = (i) => 5 * GiB + (i % 2) * 1e5;
  const cases = [
    ['a trend that does not fill: every 18 samples', series(400, flat), (i) => flat(400 + i), 40, [18, 36]],
    ['a fill: every 6 samples', series(400, filling), (i) => filling(400 + i), 13, [6, 12]],
    [
      'a new size: at once, then every 6 samples while the trend cannot have enough',
      series(400, flat),
      (i) => (i === 0 ? 4 * GiB : 4 * GiB - i),
      13,
      [1, 7, 13],
    ],
  ];
  for (const [name, history, level, takes, want] of cases) {
    it(name, () => {
      const keeper = new SeriesKeeper(RULES);
      keeper.know(ID, null, history.length, history.lastTime);
      keeper.adopt(ID, Series.from(...Object.values(history.arrays()), history.length), history.lastTime);
      // The first fit after reading comes a share of the cadence in (the
      // keeper's phase); count from the first fit on.
      keeper.changes();
      const newSize = name.startsWith('a new size');
      const fitted = [];
      let started = null;
      for (let i = 0; i < takes + 18 && fitted.length < want.length; i += 1) {
        keeper.take(ID, history.lastTime + (i + 1) * PERIOD, level(i), newSize ? 20 * GiB : 10 * GiB);
        if (keeper.changes().length === 0) continue;
        if (started === null && !newSize) {
          started = i;
          continue;
        }
        fitted.push(i - (started ?? -1));
      }
      assert.deepEqual(fitted, want);
    });
  }
});

describe("the model takes the keeper's changes late", () => {
  it('a collecting trend counts the samples taken after the fit the page has', () => {
    const keeper = new SeriesKeeper(RULES);
    const inFlight = [];
    const model = new FleetModel({
      periodMs: PERIOD,
      sink: { append: (...sample) => inFlight.push(sample), drop: (id) => keeper.drop(id) },
      onError: (...said) => assert.fail(said.join(' ')),
    });
    model.setFleet([{ url: A, name: '' }], T0);
    const said = new Map();
    const paint = (row, described) => said.set(row.id, described);
    const entry = (available) => ({ path: '/', totalBytes: 10 * GiB, availableBytes: available });
    // The keeper hears of the samples, and the page of its changes, three
    // samples late.
    const counted = [];
    for (let i = 0; i < 10; i += 1) {
      model.takeReport(A, [entry(filling(i))], T0 + i * PERIOD);
      // In view: painted with every sample.
      model.visible.add(model.rows.get(ID));
      if (inFlight.length > 3) {
        keeper.take(...inFlight.shift());
        model.takeFits(keeper.changes());
      }
      model.render(paint, T0 + i * PERIOD);
      counted.push([said.get(ID).samples, /^(\d+) of 12/.exec(said.get(ID).etaDetail)?.[1] ?? null]);
    }
    // Samples shown and counted as the trend's: every one taken, whatever
    // the keeper has heard of yet (no forecast until its first fit comes).
    assert.deepEqual(
      counted,
      [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((n) => [n, n < 4 ? null : String(n)]),
    );
  });

  it('a path a service stops reporting and reports again carries on its series', () => {
    const keeper = new SeriesKeeper(RULES);
    const model = new FleetModel({ periodMs: PERIOD, sink: { append: (...sample) => keeper.take(...sample) } });
    model.setFleet([{ url: A, name: '' }], T0);
    const data = `${A}\u0000/data`;
    const entry = (path, i) => ({ path, totalBytes: 10 * GiB, availableBytes: filling(i) });
    const report = (i, paths) =>
      model.takeReport(
        A,
        paths.map((path) => entry(path, i)),
        T0 + i * PERIOD,
      );
    for (let i = 0; i < 5; i += 1) report(i, ['/', '/data']);
    for (let i = 5; i < 8; i += 1) report(i, ['/']);
    assert.equal(model.rows.has(data), false);
    for (let i = 8; i < 10; i += 1) report(i, ['/', '/data']);
    const whole = keeper.get(data).series.view();
    assert.deepEqual(
      [...whole.t.subarray(0, whole.length)],
      [0, 1, 2, 3, 4, 8, 9].map((i) => T0 + i * PERIOD),
    );
  });
});
