// The fleet page's forecast and history thinning, under Node: synthetic
// histories with known answers.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, it } from 'node:test';

const require = createRequire(import.meta.url);
const { forecast, DEFAULTS, MINUTE, HOUR, DAY, YEAR } = require('../../web/fleet/forecast.js');
const { Series, TIERS } = require('../../web/fleet/history.js');

const GB = 2 ** 30;
const NOW = Date.UTC(2026, 11, 1);

// A deterministic generator, so a failing case fails every time.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let x = state;
    x = Math.imul(x ^ (x >>> 15), x | 1);
    x ^= x + Math.imul(x ^ (x >>> 7), x | 61);
    return ((x ^ (x >>> 14)) >>> 0) / 2 ** 32;
  };
}

// Samples every stepMs over the phases, ending at `end`. Each phase is
// { ms, rate (bytes/ms, positive fills), total?, jumpTo? (available at its
// start), noise? (amplitude in bytes) }; available starts at `available`.
function history({ available, total, stepMs = 10_000, end = NOW, phases, seed = 1 }) {
  const noise = random(seed);
  const length = phases.reduce((sum, p) => sum + p.ms, 0);
  const t = [];
  const a = [];
  const sizes = [];
  let level = available;
  let size = total;
  let time = end - length;
  for (const phase of phases) {
    if (phase.total !== undefined) size = phase.total;
    if (phase.jumpTo !== undefined) level = phase.jumpTo;
    const phaseEnd = time + phase.ms;
    for (; time < phaseEnd; time += stepMs) {
      const jitter = phase.noise ? (noise() * 2 - 1) * phase.noise : 0;
      t.push(time);
      a.push(Math.max(0, Math.round(level + jitter)));
      sizes.push(size);
      level -= phase.rate * stepMs;
    }
  }
  // The last sample lands exactly on `end`.
  t.push(time);
  a.push(Math.max(0, Math.round(level)));
  sizes.push(size);
  return { t, available: a, total: sizes, length: t.length };
}

const perHour = (bytes) => bytes / HOUR;

describe('forecast of time to full', () => {
  // [name, history, now, expected]: expected.state, and for a fill the true
  // time to full (ms from now) the point must be within `within` of and the
  // interval must hold.
  const cases = [
    ['steady fill', history({ available: 50 * GB, total: 100 * GB, phases: [{ ms: 2 * HOUR, rate: perHour(GB) }] }),
      NOW, { state: 'filling', eta: 48 * HOUR, within: 0.001 }],
    ['fill with noise', history({ available: 50 * GB, total: 100 * GB, seed: 7,
      phases: [{ ms: 6 * HOUR, rate: perHour(GB), noise: 0.2 * GB }] }),
    NOW, { state: 'filling', eta: 44 * HOUR, within: 0.05, wide: true }],
    ['fill after clean-ups: only the run since the last one counts',
      history({ available: 50 * GB, total: 100 * GB, phases: [
        { ms: 3 * HOUR, rate: perHour(3 * GB) },
        { ms: 2 * HOUR, rate: perHour(3 * GB), jumpTo: 60 * GB },
        { ms: 1 * HOUR, rate: perHour(GB), jumpTo: 70 * GB },
      ] }),
    NOW, { state: 'filling', eta: 69 * HOUR, within: 0.001, reset: 'cleanup' }],
    ['a clean-up in a noisy fill is still a clean-up, the noise is not',
      history({ available: 50 * GB, total: 100 * GB, seed: 3, phases: [
        { ms: 3 * HOUR, rate: perHour(2 * GB), noise: 0.5 * GB },
        { ms: 2 * HOUR, rate: perHour(GB), jumpTo: 70 * GB, noise: 0.5 * GB },
      ] }),
    NOW, { state: 'filling', eta: 68 * HOUR, within: 0.03, reset: 'cleanup', wide: true }],
    ['a clean-up a minute ago: a new trend, too young to tell',
      history({ available: 50 * GB, total: 100 * GB, phases: [
        { ms: 3 * HOUR, rate: perHour(3 * GB) },
        { ms: MINUTE, rate: perHour(3 * GB), jumpTo: 60 * GB },
      ] }),
    NOW, { state: 'collecting', reset: 'cleanup' }],
    ['flat', history({ available: 50 * GB, total: 100 * GB, phases: [{ ms: 4 * HOUR, rate: 0 }] }),
      NOW, { state: 'not-filling' }],
    ...[1, 2, 3, 4, 5].map((seed) => [`flat with noise (seed ${seed})`,
      history({ available: 50 * GB, total: 100 * GB, seed, phases: [{ ms: 4 * HOUR, rate: 0, noise: 0.1 * GB }] }),
      NOW, { state: 'not-filling' }]),
    ['shrinking use (space given back slowly)',
      history({ available: 50 * GB, total: 100 * GB, phases: [{ ms: 4 * HOUR, rate: -perHour(0.5 * GB) }] }),
      NOW, { state: 'not-filling' }],
    ['too few samples', history({ available: 50 * GB, total: 100 * GB, stepMs: MINUTE, phases: [{ ms: 8 * MINUTE, rate: perHour(GB) }] }),
      NOW, { state: 'collecting', reset: null }],
    ['many samples over too short a time', history({ available: 50 * GB, total: 100 * GB, stepMs: 1000, phases: [{ ms: 2 * MINUTE, rate: perHour(GB) }] }),
      NOW, { state: 'collecting', reset: null }],
    ['file system replaced by a bigger one: the old fill says nothing',
      history({ available: 5 * GB, total: 50 * GB, phases: [
        { ms: 4 * HOUR, rate: perHour(GB) },
        { ms: 2 * MINUTE, rate: perHour(GB), total: 200 * GB, jumpTo: 150 * GB },
      ] }),
    NOW, { state: 'collecting', reset: 'resize' }],
    ['... and once the bigger one has a trend, only it counts',
      history({ available: 5 * GB, total: 50 * GB, phases: [
        { ms: 4 * HOUR, rate: perHour(GB) },
        { ms: 2 * HOUR, rate: perHour(3 * GB), total: 200 * GB, jumpTo: 150 * GB },
      ] }),
    NOW, { state: 'filling', eta: 48 * HOUR, within: 0.001, reset: 'resize' }],
    ['a 99 % full disk filling by bytes a day: beyond a year, no absurd figure',
      history({ available: 1 * GB, total: 100 * GB, stepMs: MINUTE, phases: [{ ms: DAY, rate: 2000 / DAY }] }),
      NOW, { state: 'beyond-year' }],
    ['a fill far beyond what a short trend can tell',
      history({ available: 50 * GB, total: 100 * GB, phases: [{ ms: 10 * MINUTE, rate: perHour(0.1 * GB) }] }),
      NOW, { state: 'slow' }],
    ['nothing available: full', history({ available: 0, total: 100 * GB, phases: [{ ms: HOUR, rate: 0 }] }),
      NOW, { state: 'full' }],
    ['the last sample is old and its fill time has passed: zero, never negative',
      history({ available: 3 * GB, total: 100 * GB, phases: [{ ms: 2 * HOUR, rate: perHour(GB) }] }),
      NOW + 10 * HOUR, { state: 'filling', eta: 0, within: 0 }],
  ];

  for (const [name, series, now, want] of cases) {
    it(name, () => {
      const got = forecast(series, now);
      assert.equal(got.state, want.state, JSON.stringify(got));
      if (want.reset !== undefined) assert.equal(got.reset, want.reset);
      if (want.eta === undefined) {
        assert.equal(got.etaMs, got.state === 'full' ? 0 : undefined);
        return;
      }
      for (const key of ['etaMs', 'lowMs', 'highMs']) {
        assert.ok(Number.isFinite(got[key]) && got[key] >= 0, `${key} ${got[key]}`);
      }
      assert.ok(Math.abs(got.etaMs - want.eta) <= want.within * want.eta + 1,
        `eta ${got.etaMs / HOUR} h, want ${want.eta / HOUR} h`);
      assert.ok(got.lowMs <= got.etaMs && got.etaMs <= got.highMs, JSON.stringify(got));
      if (want.wide) {
        // Noise must show as an interval around the point, holding the truth.
        assert.ok(got.lowMs < got.etaMs && got.highMs > got.etaMs, JSON.stringify(got));
        assert.ok(got.lowMs <= want.eta && want.eta <= got.highMs,
          `truth ${want.eta / HOUR} h outside ${got.lowMs / HOUR}–${got.highMs / HOUR} h`);
      }
    });
  }

  it('the interval holds the true time to full in about 95 % of noisy fills', () => {
    let held = 0;
    const seeds = 60;
    for (let seed = 1; seed <= seeds; seed += 1) {
      const series = history({ available: 50 * GB, total: 100 * GB, seed, stepMs: 30_000,
        phases: [{ ms: 3 * HOUR, rate: perHour(GB), noise: 0.5 * GB }] });
      const got = forecast(series, NOW);
      assert.equal(got.state, 'filling', `seed ${seed}`);
      if (got.lowMs <= 47 * HOUR && 47 * HOUR <= got.highMs) held += 1;
    }
    assert.ok(held >= 0.85 * seeds && held <= seeds, `${held} of ${seeds}`);
  });

  it('the rules a page can set: fewer samples and a shorter span', () => {
    const series = history({ available: 50 * GB, total: 100 * GB, stepMs: 500, phases: [{ ms: 20_000, rate: perHour(100 * GB) }] });
    assert.equal(forecast(series, NOW).state, 'collecting');
    const got = forecast(series, NOW, { minSpanMs: 15_000 });
    assert.equal(got.state, 'filling');
    assert.ok(Math.abs(got.etaMs - (0.5 * HOUR - 20_000)) < 1000, `${got.etaMs}`);
    assert.deepEqual([DEFAULTS.minSamples, DEFAULTS.minSpanMs], [12, 5 * MINUTE]);
    assert.equal(DEFAULTS.horizonMs, YEAR);
  });

  it('a fill within the fit window after a long flat stretch is seen from the window only', () => {
    const series = history({ available: 50 * GB, total: 100 * GB, stepMs: MINUTE, phases: [
      { ms: 5 * DAY, rate: 0 },
      { ms: 20 * HOUR, rate: perHour(2 * GB) },
    ] });
    const got = forecast(series, NOW);
    assert.equal(got.state, 'filling');
    // The flat days before the window would halve the rate.
    assert.ok(got.ratePerMs > perHour(1.2 * GB), `${got.ratePerMs * HOUR / GB} GB/h`);
  });
});

describe('history thinning', () => {
  const week = () => {
    const series = new Series();
    for (let time = NOW - 7 * DAY; time <= NOW; time += 10_000) series.append(time, 1e12, 2e12);
    return series;
  };

  it('a week at 10 s keeps every sample of the last hour and fewer as they age', () => {
    const series = week();
    assert.equal(series.length, 7 * 8640 + 1);
    series.thin(NOW);
    const ages = Array.from(series.t.subarray(0, series.length), (time) => NOW - time);
    const inTier = (low, high) => ages.filter((age) => age > low && age <= high).length;
    assert.equal(inTier(-1, HOUR), 361);
    // One per slot of the tier, give or take the slots cut at the edges.
    assert.ok(Math.abs(inTier(HOUR, DAY) - 23 * 30) <= 2, `${inTier(HOUR, DAY)}`);
    assert.ok(Math.abs(inTier(DAY, 7 * DAY) - 6 * 96) <= 2, `${inTier(DAY, 7 * DAY)}`);
    // A thousand such series in three 8-byte arrays stay well under 100 MB.
    assert.ok(series.length * 24 * 1000 < 50e6, `${series.length} samples`);
  });

  it('thinning again at the same time changes nothing; later, only what aged', () => {
    const series = week();
    series.thin(NOW);
    const once = series.arrays();
    assert.equal(series.thin(NOW), 0);
    assert.deepEqual(series.arrays(), once);
    series.thin(NOW + 40 * DAY);
    assert.equal(series.length, 0, 'nothing older than the last tier is kept');
  });

  it('samples past the last tier go; an out-of-order sample is refused', () => {
    const series = new Series(2);
    assert.equal(series.append(NOW - TIERS.at(-1).age - DAY, 1, 2), true);
    assert.equal(series.append(NOW, 1, 2), true);
    assert.equal(series.append(NOW - 1, 1, 2), false);
    assert.equal(series.length, 2);
    series.thin(NOW);
    assert.deepEqual(Array.from(series.arrays().t), [NOW]);
  });

  it('a clean-up stays a rise after thinning, and so still starts a new trend', () => {
    const series = new Series();
    const raw = history({ available: 50 * GB, total: 100 * GB, stepMs: 10_000, end: NOW, phases: [
      { ms: 2 * DAY, rate: perHour(0.5 * GB) },
      { ms: 3 * HOUR, rate: perHour(GB), jumpTo: 45 * GB },
    ] });
    for (let i = 0; i < raw.length; i += 1) series.append(raw.t[i], raw.available[i], raw.total[i]);
    series.thin(NOW);
    const got = forecast(series, NOW);
    assert.equal(got.state, 'filling');
    assert.equal(got.reset, 'cleanup');
    assert.ok(Math.abs(got.ratePerMs - perHour(GB)) < 0.001 * perHour(GB));
  });
});

describe('the digest a summary keeps for the sparkline', () => {
  const SLOT = 10 * MINUTE;
  const used = (s, i) => 1 - s.available[i] / s.total[i];
  // Each slot's lowest and highest used share are kept, in time order,
  // nothing before `since`, and the newest sample whatever its slot.
  const cases = [
    ['flat: one sample a slot', { phases: [{ ms: DAY, rate: 0 }] }, 1],
    ['noisy fill', { seed: 5, phases: [{ ms: DAY, rate: perHour(0.2 * GB), noise: 0.3 * GB }] }, 2],
    ['clean-up inside a slot', { phases: [{ ms: 12 * HOUR, rate: perHour(GB) }, { ms: 12 * HOUR + 5 * MINUTE, rate: perHour(GB), jumpTo: 60 * GB }] }, 2],
  ];
  for (const [name, shape, perSlot] of cases) {
    it(name, () => {
      const raw = history({ available: 50 * GB, total: 100 * GB, end: NOW + 7 * MINUTE, ...shape });
      const series = new Series();
      for (let i = 0; i < raw.length; i += 1) series.append(raw.t[i], raw.available[i], raw.total[i]);
      const since = NOW - 20 * HOUR;
      const digest = series.digest(since, SLOT);
      const times = Array.from(digest.t.subarray(0, digest.length));
      assert.ok(times.every((time, i) => time >= since && (i === 0 || time > times[i - 1])), 'in order, from `since`');
      assert.equal(times.at(-1), series.lastTime);
      const slots = new Map();
      for (let i = series.indexAt(since); i < series.length; i += 1) {
        const slot = Math.floor(series.t[i] / SLOT);
        const [low, high] = slots.get(slot) || [Infinity, -Infinity];
        slots.set(slot, [Math.min(low, used(series, i)), Math.max(high, used(series, i))]);
      }
      const kept = new Map();
      for (let i = 0; i < digest.length; i += 1) {
        const slot = Math.floor(digest.t[i] / SLOT);
        kept.set(slot, [...(kept.get(slot) || []), used(digest, i)]);
      }
      for (const [slot, [low, high]] of slots) {
        const shares = kept.get(slot) || [];
        assert.ok(shares.includes(low) && shares.includes(high), `slot ${slot}: ${shares} for ${low}..${high}`);
        // The newest sample may add one to its slot.
        assert.ok(shares.length <= perSlot + 1, `slot ${slot}: ${shares.length} samples`);
      }
      assert.ok(digest.length <= perSlot * slots.size + 1, `${digest.length} samples for ${slots.size} slots`);
    });
  }
});
