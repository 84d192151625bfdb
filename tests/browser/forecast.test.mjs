// The fleet page's forecast and history thinning, under Node: synthetic
// histories with known answers.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, it } from 'node:test';
import { GB, TB, NOW, perHour, history, zeroAfter, asKept, upTo } from './histories.mjs';

const require = createRequire(import.meta.url);
const { forecast, fit, judge, judgeState, DEFAULTS, MINUTE, HOUR, DAY, YEAR } = require('../../web/fleet/forecast.js');
const { Series, TIERS } = require('../../web/fleet/history.js');

// A history that goes on past `now`: its samples up to then, as they
// stand or as the fleet page keeps them (thinned as they age), and the
// true time to full then, the history going on as drawn.
const drawn = new Map();
function seen(spec, now, kept) {
  if (!drawn.has(spec)) drawn.set(spec, history(spec));
  const raw = drawn.get(spec);
  return kept ? asKept(raw, now) : upTo(raw, now);
}
const pick = (object, ...keys) => Object.fromEntries(keys.map((key) => [key, object[key]]));
const samplesAs = (kept) => (kept ? 'the samples the page keeps' : 'every sample');

// A change of fill rate starts a new trend: with 10 s samples, a fill that
// starts after a week flat and ends in 2 h is forecast within 20 % from 15
// minutes on; so is a fill that speeds up; and a fill that stops is not
// filling any more. (That the interval holds the truth is tested over many
// such histories below: a 95 % interval misses now and then.)
const runaway = (seed) => ({
  available: 50 * GB,
  total: 100 * GB,
  end: NOW + 2 * HOUR,
  seed,
  phases: [
    { ms: 7 * DAY, rate: 0, noise: 0.1 * GB },
    { ms: 2 * HOUR, rate: perHour(25 * GB), noise: 0.1 * GB },
  ],
});
const faster = (seed) => ({
  available: 50 * GB,
  total: 100 * GB,
  end: NOW + 2 * HOUR,
  seed,
  phases: [
    { ms: DAY, rate: perHour(GB), noise: 0.05 * GB },
    { ms: 2 * HOUR, rate: perHour(10 * GB), noise: 0.05 * GB },
  ],
});

function changesOfRate() {
  const [sudden, quicker] = [runaway(4), faster(5)];
  const stopped = {
    available: 50 * GB,
    total: 100 * GB,
    end: NOW + 20 * MINUTE,
    seed: 6,
    phases: [
      { ms: 2 * DAY, rate: 0, noise: 0.1 * GB },
      { ms: HOUR, rate: perHour(25 * GB), noise: 0.1 * GB },
      { ms: 20 * MINUTE, rate: 0, noise: 0.1 * GB },
    ],
  };
  const cases = [];
  for (const kept of [false, true]) {
    for (const minutes of [15, 30, 60, 105]) {
      const now = NOW + minutes * MINUTE;
      cases.push([
        `runaway fill after a flat week, ${minutes} min in (${samplesAs(kept)})`,
        seen(sudden, now, kept),
        now,
        { state: 'filling', eta: zeroAfter(sudden, now), within: 0.2, reset: 'rate' },
      ]);
    }
    for (const minutes of [15, 60]) {
      const now = NOW + minutes * MINUTE;
      cases.push([
        `a fill that goes from 1 to 10 GB/h, ${minutes} min in (${samplesAs(kept)})`,
        seen(quicker, now, kept),
        now,
        { state: 'filling', eta: zeroAfter(quicker, now), within: 0.2, reset: 'rate' },
      ]);
    }
    cases.push([
      `a runaway fill that stopped 20 min ago is not filling (${samplesAs(kept)})`,
      seen(stopped, stopped.end, kept),
      stopped.end,
      { state: 'not-filling', reset: 'rate' },
    ]);
  }
  return cases;
}

// Teeth: a fill from `high` to `low` available over each periodMs, cleaned
// up back to `high`; then the current tooth, filling at `rate`, for
// `since`. Gaps may be given instead of a steady period.
function teeth({
  total = 100 * GB,
  high = 60 * GB,
  low = 14 * GB,
  periodMs = 2 * HOUR,
  count,
  gaps,
  rate,
  since,
  noise = 0.1 * GB,
  seed = 7,
}) {
  const widths = gaps || Array(count).fill(periodMs);
  const phases = [{ ms: widths[0], rate: (high - low) / widths[0], noise }];
  for (const width of widths.slice(1)) phases.push({ ms: width, rate: (high - low) / width, jumpTo: high, noise });
  phases.push({ ms: since, rate, jumpTo: high, noise });
  return { available: high, total, end: NOW, seed, phases };
}

// A clean-up a small share of a large file system but well out of the noise
// starts a new trend; clean-ups at a steady period make a cycle, which the
// forecast tells instead of a time to full that the next clean-up ends,
// unless the fill reaches zero before the next is due or a clean-up is late.
function cleanupCycles() {
  const bigGaps = [5, 2, 6, 3, 7, 2.5, 5, 3].map((hours) => hours * HOUR);
  const small = {
    available: 110 * GB,
    total: TB,
    end: NOW,
    seed: 6,
    phases: [{ ms: 6 * HOUR, rate: perHour(2 * GB), noise: 0.02 * GB }],
  };
  let level = 110 * GB - 12 * GB;
  for (const gap of bigGaps) {
    level += 4 * GB;
    small.phases.push({ ms: gap, rate: perHour(2 * GB), jumpTo: level, noise: 0.02 * GB });
    level -= perHour(2 * GB) * gap;
  }
  const tooth = (46 * GB) / (2 * HOUR);
  const steady = teeth({ count: 6, rate: tooth, since: 75 * MINUTE });
  const outrun = teeth({ count: 6, rate: perHour(60 * GB), since: 20 * MINUTE });
  const late = teeth({ count: 6, rate: tooth, since: 152 * MINUTE });
  const twice = teeth({ count: 2, rate: tooth, since: 75 * MINUTE });
  const irregular = teeth({ gaps: [2, 4, 1.5, 3.5].map((hours) => hours * HOUR), rate: tooth, since: 75 * MINUTE });
  const uneven = teeth({ gaps: [12, 3, 5].map((hours) => hours * HOUR), rate: tooth, since: 75 * MINUTE });
  const cases = [];
  for (const kept of [false, true]) {
    cases.push(
      [
        `4 GB clean-ups on a 1 TiB file system (${samplesAs(kept)})`,
        seen(small, NOW, kept),
        NOW,
        { state: 'filling', eta: zeroAfter(small, NOW), within: 0.05, reset: 'cleanup', cycle: null },
      ],
      [
        `clean-ups every 2 h: the cycle, not the tooth's time to full (${samplesAs(kept)})`,
        seen(steady, NOW, kept),
        NOW,
        {
          state: 'recurring',
          reset: 'cleanup',
          cycle: { periodMs: 2 * HOUR, lowestShare: 0.14, count: 6, overdue: false, outrun: false },
          trend: { state: 'filling', eta: zeroAfter(steady, NOW) },
        },
      ],
      [
        `clean-ups every 2 h, but this fill reaches zero before the next (${samplesAs(kept)})`,
        seen(outrun, NOW, kept),
        NOW,
        {
          state: 'filling',
          eta: zeroAfter(outrun, NOW),
          within: 0.05,
          reset: 'cleanup',
          cycle: { periodMs: 2 * HOUR, outrun: true },
        },
      ],
    );
  }
  cases.push(
    [
      'clean-ups every 2 h, the next one late beyond the cycle: a real forecast again',
      seen(late, NOW),
      NOW,
      {
        state: 'filling',
        eta: zeroAfter(late, NOW),
        within: 0.1,
        cycle: { periodMs: 2 * HOUR, overdue: true, outrun: false },
      },
    ],
    [
      'two clean-ups are not a cycle yet',
      seen(twice, NOW),
      NOW,
      { state: 'filling', eta: zeroAfter(twice, NOW), within: 0.05, cycle: null },
    ],
    [
      'clean-ups at gaps of 2 to 4 h are not a cycle',
      seen(irregular, NOW),
      NOW,
      { state: 'filling', eta: zeroAfter(irregular, NOW), within: 0.05, cycle: null },
    ],
    [
      'three clean-ups 3 h and then 5 h apart are not a steady period',
      seen(uneven, NOW),
      NOW,
      { state: 'filling', eta: zeroAfter(uneven, NOW), within: 0.05, cycle: null },
    ],
  );
  return cases;
}

// What a result says of a cycle of clean-ups: none (null), or the period,
// the lowest share and the flags expected; for 'recurring', the current
// trend's own forecast too.
function checkCycle(got, want) {
  if (want.cycle === null) {
    assert.equal(got.cycle, undefined, JSON.stringify(got.cycle));
    return;
  }
  const { periodMs, lowestShare, ...flags } = want.cycle;
  assert.ok(got.cycle, JSON.stringify(got));
  assert.ok(Math.abs(got.cycle.periodMs - periodMs) <= 0.02 * periodMs, `period ${got.cycle.periodMs / MINUTE} min`);
  if (lowestShare !== undefined)
    assert.ok(Math.abs(got.cycle.lowestShare - lowestShare) <= 0.01, `lowest ${got.cycle.lowestShare}`);
  for (const [key, value] of Object.entries(flags)) assert.equal(got.cycle[key], value, key);
  assert.ok(
    got.cycle.lastAt <= got.at &&
      got.cycle.nextAt === got.cycle.lastAt + got.cycle.periodMs &&
      got.cycle.dueBy > got.cycle.nextAt,
  );
  if (want.trend) {
    assert.equal(got.trend.state, want.trend.state);
    assert.ok(
      Math.abs(got.trend.etaMs - want.trend.eta) <= 0.05 * want.trend.eta,
      `tooth ${got.trend.etaMs / MINUTE} min`,
    );
    // The tooth reaches zero after the next clean-up is due: what the row tells.
    assert.ok(got.trend.fullAt > got.cycle.dueBy);
  }
}

describe('forecast of time to full', () => {
  // [name, history, now, expected]: expected.state, and for a fill the true
  // time to full (ms from now) the point must be within `within` of and the
  // interval must hold.
  const cases = [
    [
      'steady fill',
      history({ available: 50 * GB, total: 100 * GB, phases: [{ ms: 2 * HOUR, rate: perHour(GB) }] }),
      NOW,
      { state: 'filling', eta: 48 * HOUR, within: 0.001 },
    ],
    [
      'fill with noise',
      history({
        available: 50 * GB,
        total: 100 * GB,
        seed: 7,
        phases: [{ ms: 6 * HOUR, rate: perHour(GB), noise: 0.2 * GB }],
      }),
      NOW,
      { state: 'filling', eta: 44 * HOUR, within: 0.05, wide: true },
    ],
    [
      'fill after clean-ups: only the run since the last one counts',
      history({
        available: 50 * GB,
        total: 100 * GB,
        phases: [
          { ms: 3 * HOUR, rate: perHour(3 * GB) },
          { ms: 2 * HOUR, rate: perHour(3 * GB), jumpTo: 60 * GB },
          { ms: 1 * HOUR, rate: perHour(GB), jumpTo: 70 * GB },
        ],
      }),
      NOW,
      { state: 'filling', eta: 69 * HOUR, within: 0.001, reset: 'cleanup' },
    ],
    [
      'a clean-up in a noisy fill is still a clean-up, the noise is not',
      history({
        available: 50 * GB,
        total: 100 * GB,
        seed: 3,
        phases: [
          { ms: 3 * HOUR, rate: perHour(2 * GB), noise: 0.5 * GB },
          { ms: 2 * HOUR, rate: perHour(GB), jumpTo: 70 * GB, noise: 0.5 * GB },
        ],
      }),
      NOW,
      { state: 'filling', eta: 68 * HOUR, within: 0.03, reset: 'cleanup', wide: true },
    ],
    [
      'a clean-up a minute ago: a new trend, too young to tell',
      history({
        available: 50 * GB,
        total: 100 * GB,
        phases: [
          { ms: 3 * HOUR, rate: perHour(3 * GB) },
          { ms: MINUTE, rate: perHour(3 * GB), jumpTo: 60 * GB },
        ],
      }),
      NOW,
      { state: 'collecting', reset: 'cleanup' },
    ],
    [
      'flat',
      history({ available: 50 * GB, total: 100 * GB, phases: [{ ms: 4 * HOUR, rate: 0 }] }),
      NOW,
      { state: 'not-filling' },
    ],
    ...[1, 2, 3, 4, 5].map((seed) => [
      `flat with noise (seed ${seed})`,
      history({ available: 50 * GB, total: 100 * GB, seed, phases: [{ ms: 4 * HOUR, rate: 0, noise: 0.1 * GB }] }),
      NOW,
      { state: 'not-filling' },
    ]),
    [
      'shrinking use (space given back slowly)',
      history({ available: 50 * GB, total: 100 * GB, phases: [{ ms: 4 * HOUR, rate: -perHour(0.5 * GB) }] }),
      NOW,
      { state: 'not-filling' },
    ],
    [
      'too few samples',
      history({ available: 50 * GB, total: 100 * GB, stepMs: MINUTE, phases: [{ ms: 8 * MINUTE, rate: perHour(GB) }] }),
      NOW,
      { state: 'collecting', reset: null },
    ],
    [
      'many samples over too short a time',
      history({ available: 50 * GB, total: 100 * GB, stepMs: 1000, phases: [{ ms: 2 * MINUTE, rate: perHour(GB) }] }),
      NOW,
      { state: 'collecting', reset: null },
    ],
    [
      'file system replaced by a bigger one: the old fill says nothing',
      history({
        available: 5 * GB,
        total: 50 * GB,
        phases: [
          { ms: 4 * HOUR, rate: perHour(GB) },
          { ms: 2 * MINUTE, rate: perHour(GB), total: 200 * GB, jumpTo: 150 * GB },
        ],
      }),
      NOW,
      { state: 'collecting', reset: 'resize' },
    ],
    [
      '... and once the bigger one has a trend, only it counts',
      history({
        available: 5 * GB,
        total: 50 * GB,
        phases: [
          { ms: 4 * HOUR, rate: perHour(GB) },
          { ms: 2 * HOUR, rate: perHour(3 * GB), total: 200 * GB, jumpTo: 150 * GB },
        ],
      }),
      NOW,
      { state: 'filling', eta: 48 * HOUR, within: 0.001, reset: 'resize' },
    ],
    [
      'a 99 % full disk filling by bytes a day: beyond a year, no absurd figure',
      history({ available: 1 * GB, total: 100 * GB, stepMs: MINUTE, phases: [{ ms: DAY, rate: 2000 / DAY }] }),
      NOW,
      { state: 'beyond-year' },
    ],
    [
      'a fill far beyond what a short trend can tell',
      history({ available: 50 * GB, total: 100 * GB, phases: [{ ms: 10 * MINUTE, rate: perHour(0.1 * GB) }] }),
      NOW,
      { state: 'slow' },
    ],
    [
      'nothing available: full',
      history({ available: 0, total: 100 * GB, phases: [{ ms: HOUR, rate: 0 }] }),
      NOW,
      { state: 'full' },
    ],
    [
      'the last sample is old and its fill time has passed: zero, never negative',
      history({ available: 3 * GB, total: 100 * GB, phases: [{ ms: 2 * HOUR, rate: perHour(GB) }] }),
      NOW + 10 * HOUR,
      { state: 'filling', eta: 0, within: 0 },
    ],
    [
      'a file system of size 0 (/proc, /sys) is not a disk, never full',
      history({ available: 0, total: 0, phases: [{ ms: HOUR, rate: 0 }] }),
      NOW,
      { state: 'no-size' },
    ],
    ...changesOfRate(),
    ...cleanupCycles(),
  ];

  for (const [name, series, now, want] of cases) {
    it(name, () => {
      const got = forecast(series, now);
      assert.equal(got.state, want.state, JSON.stringify(got));
      if (want.reset !== undefined) assert.equal(got.reset, want.reset);
      if (want.cycle !== undefined) checkCycle(got, want);
      if (want.eta === undefined) {
        assert.equal(got.etaMs, got.state === 'full' ? 0 : undefined);
        return;
      }
      for (const key of ['etaMs', 'lowMs', 'highMs']) {
        assert.ok(Number.isFinite(got[key]) && got[key] >= 0, `${key} ${got[key]}`);
      }
      assert.ok(
        Math.abs(got.etaMs - want.eta) <= want.within * want.eta + 1,
        `eta ${got.etaMs / HOUR} h, want ${want.eta / HOUR} h`,
      );
      assert.ok(got.lowMs <= got.etaMs && got.etaMs <= got.highMs, JSON.stringify(got));
      if (want.wide) {
        // Noise must show as an interval around the point, holding the truth.
        assert.ok(got.lowMs < got.etaMs && got.highMs > got.etaMs, JSON.stringify(got));
        assert.ok(
          got.lowMs <= want.eta && want.eta <= got.highMs,
          `truth ${want.eta / HOUR} h outside ${got.lowMs / HOUR}–${got.highMs / HOUR} h`,
        );
      }
    });
  }

  it('the interval holds the true time to full in about 95 % of noisy fills', () => {
    let held = 0;
    const seeds = 60;
    for (let seed = 1; seed <= seeds; seed += 1) {
      const series = history({
        available: 50 * GB,
        total: 100 * GB,
        seed,
        stepMs: 30_000,
        phases: [{ ms: 3 * HOUR, rate: perHour(GB), noise: 0.5 * GB }],
      });
      const got = forecast(series, NOW);
      assert.equal(got.state, 'filling', `seed ${seed}`);
      if (got.lowMs <= 47 * HOUR && 47 * HOUR <= got.highMs) held += 1;
    }
    assert.ok(held >= 0.85 * seeds && held <= seeds, `${held} of ${seeds}`);
  });

  it('after a change of rate the interval holds the true time to full in about 95 % of noisy histories', () => {
    const seeds = 30;
    for (const [name, make] of [
      ['runaway after a flat week', runaway],
      ['1 to 10 GB/h', faster],
    ]) {
      for (const minutes of [15, 60]) {
        let held = 0;
        for (let seed = 1; seed <= seeds; seed += 1) {
          const spec = make(100 + seed);
          const now = NOW + minutes * MINUTE;
          const got = forecast(asKept(history(spec), now), now);
          const truth = zeroAfter(spec, now);
          assert.equal(got.state, 'filling', `${name}, seed ${seed}`);
          assert.ok(
            Math.abs(got.etaMs - truth) <= 0.2 * truth,
            `${name}, seed ${seed}: ${got.etaMs / MINUTE} min, truth ${truth / MINUTE}`,
          );
          if (got.lowMs <= truth && truth <= got.highMs) held += 1;
        }
        assert.ok(held >= 0.85 * seeds, `${name}, ${minutes} min in: ${held} of ${seeds}`);
      }
    }
  });

  it('judging only the state and time to full agrees with judging in full, now and later', () => {
    // Every case of the table, judged at its time, a minute, two hours, a
    // week and two years on: fills count down past their reach and horizon,
    // cycles fall overdue.
    const into = {};
    for (const [name, series, now] of cases) {
      const fitted = fit(series);
      for (const later of [0, MINUTE, 2 * HOUR, 7 * DAY, 2 * YEAR]) {
        const full = judge(fitted, now + later);
        const light = judgeState(fitted, now + later, undefined, into);
        const want = { state: full.state, etaMs: full.etaMs, reset: full.reset, at: full.at };
        assert.deepEqual(
          pick(light, 'state', 'etaMs', 'reset', 'at'),
          pick(want, 'state', 'etaMs', 'reset', 'at'),
          `${name} +${later} ms`,
        );
      }
    }
  });

  it('a fit judged later, as when its service stopped answering, counts down to the same time', () => {
    const series = history({ available: 50 * GB, total: 100 * GB, phases: [{ ms: 2 * HOUR, rate: perHour(10 * GB) }] });
    const fitted = fit(series);
    const then = judge(fitted, NOW);
    const later = judge(fitted, NOW + 2 * HOUR);
    assert.equal(then.state, 'filling');
    assert.ok(Math.abs(then.fullAt - (NOW + 3 * HOUR)) < MINUTE, `${(then.fullAt - NOW) / HOUR} h`);
    assert.deepEqual([later.fullAt, later.lowAt, later.highAt, later.at], [then.fullAt, then.lowAt, then.highAt, NOW]);
    assert.ok(Math.abs(later.etaMs - (then.etaMs - 2 * HOUR)) < 1);
    assert.deepEqual([then.ageMs, later.ageMs], [0, 2 * HOUR]);
    // Past the time it was to be full, zero; every result that has samples says how old they are.
    assert.equal(judge(fitted, NOW + 4 * HOUR).etaMs, 0);
    const flat = history({ available: 50 * GB, total: 100 * GB, phases: [{ ms: HOUR, rate: 0 }] });
    const full = history({ available: 0, total: 100 * GB, phases: [{ ms: HOUR, rate: 0 }] });
    const sizeless = history({ available: 0, total: 0, phases: [{ ms: HOUR, rate: 0 }] });
    for (const [series, state] of [
      [flat, 'not-filling'],
      [full, 'full'],
      [sizeless, 'no-size'],
    ]) {
      assert.deepEqual(pick(forecast(series, NOW + HOUR), 'state', 'at', 'ageMs'), { state, at: NOW, ageMs: HOUR });
    }
    assert.deepEqual(forecast({ t: [], available: [], total: [], length: 0 }, NOW), { state: 'none' });
  });

  it('the least rise the fit takes for a clean-up lies above the noise and below the clean-ups', () => {
    const noisy = history({
      available: 50 * GB,
      total: 100 * GB,
      seed: 2,
      phases: [{ ms: DAY, rate: perHour(0.1 * GB), noise: 0.3 * GB }],
    });
    const steps = noisy.available.slice(1).map((a, i) => a - noisy.available[i]);
    const got = fit(noisy);
    assert.equal(got.state, 'filling');
    assert.ok(got.riseMin > Math.max(...steps), `${got.riseMin / GB} GB, steps up to ${Math.max(...steps) / GB} GB`);
    const cleaned = history({
      available: 400 * GB,
      total: TB,
      seed: 3,
      phases: [
        { ms: DAY, rate: perHour(2 * GB), noise: 0.05 * GB },
        { ms: HOUR, rate: perHour(2 * GB), noise: 0.05 * GB, jumpTo: 360 * GB },
      ],
    });
    const after = fit(cleaned);
    assert.equal(after.reset, 'cleanup');
    assert.ok(after.riseMin < 4 * GB && after.riseMin >= DEFAULTS.jumpFraction * TB, `${after.riseMin / GB} GB`);
  });

  it('the rules a page can set: fewer samples and a shorter span', () => {
    const series = history({
      available: 50 * GB,
      total: 100 * GB,
      stepMs: 500,
      phases: [{ ms: 20_000, rate: perHour(100 * GB) }],
    });
    assert.equal(forecast(series, NOW).state, 'collecting');
    const got = forecast(series, NOW, { minSpanMs: 15_000 });
    assert.equal(got.state, 'filling');
    assert.ok(Math.abs(got.etaMs - (0.5 * HOUR - 20_000)) < 1000, `${got.etaMs}`);
    assert.deepEqual([DEFAULTS.minSamples, DEFAULTS.minSpanMs], [12, 5 * MINUTE]);
    assert.equal(DEFAULTS.horizonMs, YEAR);
  });

  it('a fill within the fit window after a long flat stretch is seen from the window only', () => {
    const series = history({
      available: 50 * GB,
      total: 100 * GB,
      stepMs: MINUTE,
      phases: [
        { ms: 5 * DAY, rate: 0 },
        { ms: 20 * HOUR, rate: perHour(2 * GB) },
      ],
    });
    const got = forecast(series, NOW);
    assert.equal(got.state, 'filling');
    // The flat days before the window would halve the rate.
    assert.ok(got.ratePerMs > perHour(1.2 * GB), `${(got.ratePerMs * HOUR) / GB} GB/h`);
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
    const raw = history({
      available: 50 * GB,
      total: 100 * GB,
      stepMs: 10_000,
      end: NOW,
      phases: [
        { ms: 2 * DAY, rate: perHour(0.5 * GB) },
        { ms: 3 * HOUR, rate: perHour(GB), jumpTo: 45 * GB },
      ],
    });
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
    [
      'clean-up inside a slot',
      {
        phases: [
          { ms: 12 * HOUR, rate: perHour(GB) },
          { ms: 12 * HOUR + 5 * MINUTE, rate: perHour(GB), jumpTo: 60 * GB },
        ],
      },
      2,
    ],
  ];
  for (const [name, shape, perSlot] of cases) {
    it(name, () => {
      const raw = history({ available: 50 * GB, total: 100 * GB, end: NOW + 7 * MINUTE, ...shape });
      const series = new Series();
      for (let i = 0; i < raw.length; i += 1) series.append(raw.t[i], raw.available[i], raw.total[i]);
      const since = NOW - 20 * HOUR;
      const digest = series.digest(since, SLOT);
      const times = Array.from(digest.t.subarray(0, digest.length));
      assert.ok(
        times.every((time, i) => time >= since && (i === 0 || time > times[i - 1])),
        'in order, from `since`',
      );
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
