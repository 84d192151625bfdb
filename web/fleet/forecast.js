// When a file system runs out of available bytes, from its recent history.
//
// A plain script (no import/export) so that the page opens from file://,
// where browsers refuse module scripts; under Node it is a CommonJS module.
// The factory is named and handed out with what it makes: the store's
// worker is made from its source.
//
// The method. The samples since the last change of size (a file system
// replaced or resized) are one file system's. Among them, a clean-up is a
// rise between two samples that stands out of the line the samples follow
// (the median rate) by more than a small share of the size and more than
// the noise of the steps. The current trend starts at the last clean-up or
// change of size, cut to the last fitWindowMs; inside it, a change of fill
// rate (flat to filling, slow to fast, a fill that stops) starts a new
// trend too: the trend is split where two lines fit much better than one
// (a likelihood ratio well above what noise gives), provided the newer line
// tells something else (its rate differs from the single line's by more
// than its own margin and by more than a share), and the newer part is
// itself long enough to judge (minSamples, minSpanMs). A least-squares line
// through the trend gives the fill rate; the time to full is where the line
// reaches zero. The interval comes from the 95 % confidence bounds of the
// line's slope and mean level.
//
// Clean-ups that come at a steady period (three or more, the longest gap
// between them at most 1 + cycleTolerance times the shortest) make a cycle: a fill that the next
// clean-up will end before it reaches zero is not a forecast of full but
// the cycle ('recurring'); a fill that would reach zero before the clean-up
// is due, or a clean-up later than the cycle allows, is a real forecast.
//
// No figure at all is better than a wrong one, so: too few samples or too
// short a span says "collecting", a rate that is not significantly below
// zero says "not filling", a point estimate more than a year away says
// "beyond a year", and one further away than reachFactor times the span of
// the trend says "filling slowly" (a line through five minutes tells
// nothing about next month). A file system of size 0 (/proc, /sys) is not
// a disk and says so.
//
// What forecast() (= judge(fit(series), now)) returns. Every result but
// 'none' has `at` (time of the newest sample, ms) and `ageMs` (now - at):
// a page whose service stopped answering keeps judging the last fit and
// says how old it is. Times are ms since the epoch, durations ms.
//   { state: 'none' }                            no samples
//   { state: 'no-size', at, ageMs }              size 0: not a disk
//   { state: 'full', etaMs: 0, at, ageMs }       nothing available now
//   { state: 'collecting', samples, spanMs, since, needSamples, needSpanMs, reset, riseMin, at, ageMs, cycle? }
//   { state: 'not-filling', ratePerMs, samples, spanMs, since, reset, riseMin, at, ageMs, cycle? }
//   { state: 'beyond-year', ratePerMs, samples, spanMs, since, reset, riseMin, fullAt, level, at, ageMs, cycle? }
//   { state: 'slow', ... as beyond-year, reachMs, cycle? }
//   { state: 'filling', etaMs, lowMs, highMs, fullAt, lowAt, highAt, ratePerMs, level, at, ageMs,
//     since, samples, spanMs, reset, riseMin, cycle? }
//   { state: 'recurring', cycle, trend, at, ageMs, since, samples, spanMs, reset }
// where
//   riseMin  the least rise between two samples that this fit takes for a
//            clean-up (bytes): a page that refits only now and then refits
//            at once when the newest sample rises by more
//   reset    what began the current trend: 'cleanup', 'resize', 'rate' (a
//            change of fill rate) or null (the trend is the whole window)
//   fullAt   when the line reaches zero; lowAt / highAt the interval's ends
//            (etaMs, lowMs, highMs are the same from now, never below 0)
//   level    available bytes on the line at `at`; ratePerMs bytes/ms (> 0 fills)
//   cycle    { periodMs, count (clean-ups in it), lastAt (the newest one),
//              nextAt (lastAt + periodMs), dueBy (the latest the next may
//              come and still keep to the cycle), lowestShare (least
//              available / size seen before one, 0..1), lowestAt,
//              shareAtNext (available / size on the line at nextAt when the
//              trend fills, else null), overdue (now > dueBy: the cycle
//              has stopped, the state is the trend's), outrun (the fill
//              reaches zero by dueBy: the state is 'filling') }
//   trend    for 'recurring', the trend's own result (any state above but
//            'recurring'), e.g. the current tooth's time to full
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.OrvaneForecast = api;
})(typeof self !== 'undefined' ? self : this, function orvaneForecast() {
  'use strict';

  const MINUTE = 60e3;
  const HOUR = 60 * MINUTE;
  const DAY = 24 * HOUR;
  const YEAR = 365 * DAY;

  const DEFAULTS = Object.freeze({
    minSamples: 12,
    minSpanMs: 5 * MINUTE,
    fitWindowMs: DAY,
    // A rise this large between two samples (at the least; see
    // cleanups) is space given back (files deleted, logs rotated):
    // the fill before it says nothing about the fill after it. Gigabytes on
    // a terabyte disk count, as long as they stand out of the noise.
    jumpFraction: 0.0005,
    // A size that moves by more than this is another file system.
    resizeFraction: 0.001,
    horizonMs: YEAR,
    reachFactor: 100,
    // Two lines instead of one must gain this many times ln(samples) in
    // log-likelihood, and the newer line's rate must differ from the single
    // line's by this share of the larger at the least.
    breakPenalty: 6,
    breakShare: 0.2,
    // Clean-ups are looked for this far back, and make a cycle when at
    // least cycleCount of them are apart by gaps of which the longest is at
    // most 1 + cycleTolerance times the shortest; the next is due by
    // 1 + cycleTolerance periods after the last.
    cycleWindowMs: 7 * DAY,
    cycleCount: 3,
    cycleTolerance: 0.25,
  });

  // Two-sided 95 % quantile of Student's t with df degrees of freedom
  // (Cornish-Fisher expansion around the normal 1.96; within 1 % of the
  // table from df = 5 up, and the rules ask for at least 12 samples).
  function tQuantile95(df) {
    const z = 1.959964;
    const z3 = z * z * z;
    const z5 = z3 * z * z;
    return z + (z3 + z) / (4 * df) + (5 * z5 + 16 * z3 + 3 * z) / (96 * df * df);
  }

  // The median of values (a Float64Array it may reorder), by selection:
  // hundreds of rows are fitted every minute, and sorting each week of
  // steps twice was most of a fit's time.
  function median(values) {
    const n = values.length;
    const select = (k) => {
      let low = 0;
      let high = n - 1;
      while (low < high) {
        const pivot = values[(low + high) >> 1];
        let i = low;
        let j = high;
        while (i <= j) {
          while (values[i] < pivot) i += 1;
          while (values[j] > pivot) j -= 1;
          if (i <= j) {
            const swap = values[i];
            values[i] = values[j];
            values[j] = swap;
            i += 1;
            j -= 1;
          }
        }
        if (k <= j) high = j;
        else if (k >= i) low = i;
        else return values[k];
      }
      return values[k];
    };
    const upper = select(n >> 1);
    if (n % 2) return upper;
    // The lower middle is the largest of what selection left below.
    let lower = -Infinity;
    for (let i = 0; i < n >> 1; i += 1) lower = Math.max(lower, values[i]);
    return (lower + upper) / 2;
  }

  // Working arrays, kept from fit to fit (hundreds of rows are fitted every
  // minute): `count` views of `length` numbers each, apart.
  let spare = new Float64Array(0);
  function scratch(count, length) {
    if (spare.length < count * length) spare = new Float64Array(2 * count * length);
    return Array.from({ length: count }, (_, i) => spare.subarray(i * length, (i + 1) * length));
  }

  // Index of the first sample at or after time (samples are in time order).
  function indexAt(t, from, last, time) {
    let low = from;
    let high = last;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (t[mid] < time) low = mid + 1;
      else high = mid;
    }
    return low;
  }

  // The rises of [from, last] that are clean-ups, as indices of the sample
  // after each. A step is measured against the median rate (a steady
  // shrink rises every step and is no clean-up; a 15-minute step of a
  // thinned fill falls by 15 minutes of fill before the clean-up's rise),
  // and must rise by more than a share of the size and more than the
  // noise: eight robust deviations of the steps (the median's, which many
  // clean-ups do not inflate) and twice their mean deviation (which a
  // busy file system's temporary files do). The medians are those of an
  // even share of the steps, MEDIAN_STEPS at most: a week kept is 1,600
  // steps, and the median of every one was most of a fit's time.
  const MEDIAN_STEPS = 256;
  function cleanups(t, a, from, last, total, o) {
    if (last - from < 2) return Object.assign([], { threshold: o.jumpFraction * total });
    const stride = Math.ceil((last - from) / MEDIAN_STEPS);
    const [steps] = scratch(1, Math.ceil((last - from) / stride));
    for (let k = from + 1, j = 0; k <= last; k += stride, j += 1)
      steps[j] = (a[k] - a[k - 1]) / Math.max(1, t[k] - t[k - 1]);
    const rate = median(steps);
    let sum = 0;
    for (let k = from + 1; k <= last; k += 1) {
      const deviation = Math.abs(a[k] - a[k - 1] - rate * (t[k] - t[k - 1]));
      if ((k - from - 1) % stride === 0) steps[(k - from - 1) / stride] = deviation;
      sum += deviation;
    }
    const robust = 1.4826 * median(steps);
    const threshold = Math.max(o.jumpFraction * total, 8 * robust, (2 * sum) / (last - from));
    const found = [];
    for (let k = from + 1; k <= last; k += 1) {
      const rise = a[k] - a[k - 1];
      if (rise > threshold && rise - rate * (t[k] - t[k - 1]) > threshold) found.push(k);
    }
    found.threshold = threshold;
    return found;
  }

  // The least-squares line through samples [start, last], centred on the
  // run's means: byte counts near 2^50 squared would otherwise lose the
  // digits that matter.
  function line(t, a, start, last) {
    const samples = last - start + 1;
    const t0 = t[start];
    let meanT = 0;
    let meanA = 0;
    for (let i = start; i <= last; i += 1) {
      meanT += t[i] - t0;
      meanA += a[i];
    }
    meanT /= samples;
    meanA /= samples;
    let sxx = 0;
    let sxy = 0;
    for (let i = start; i <= last; i += 1) {
      const dt = t[i] - t0 - meanT;
      sxx += dt * dt;
      sxy += dt * (a[i] - meanA);
    }
    const slope = sxx > 0 ? sxy / sxx : 0;
    let squares = 0;
    for (let i = start; i <= last; i += 1) {
      const residual = a[i] - meanA - slope * (t[i] - t0 - meanT);
      squares += residual * residual;
    }
    const scatter = samples > 2 ? Math.sqrt(squares / (samples - 2)) : 0;
    const q = tQuantile95(Math.max(1, samples - 2));
    return {
      samples,
      t0,
      meanT,
      meanA,
      slope,
      squares,
      scatter,
      sxx,
      slopeMargin: sxx > 0 ? (q * scatter) / Math.sqrt(sxx) : Infinity,
      meanMargin: (q * scatter) / Math.sqrt(samples),
    };
  }

  // Where in [from, last] a newer trend begins, if one does: the index
  // that best splits the run into two lines, if the split is worth it (see
  // the header), with the earliest and latest splits that fit about as
  // well (within the 95 % bound of a likelihood ratio): where a trend
  // begins is known only so well, and the interval says so. Null if no
  // split is worth it.
  function rateBreak(t, a, from, last, total, o) {
    const whole = line(t, a, from, last);
    const m = whole.samples;
    if (m < 2 * o.minSamples) return null;
    // Sums over the residuals of the whole run's line, from the run's
    // middle: a line through a part of them leaves the same squares as
    // through the samples, and the sums stay small enough to subtract.
    const mid = t[from] + whole.meanT;
    const [sT, sTT, sR, sRR, sTR, splits] = scratch(6, m + 1);
    for (let j = 0; j < m; j += 1) {
      const i = from + j;
      const x = t[i] - mid;
      const r = a[i] - whole.meanA - whole.slope * x;
      sT[j + 1] = sT[j] + x;
      sTT[j + 1] = sTT[j] + x * x;
      sR[j + 1] = sR[j] + r;
      sRR[j + 1] = sRR[j] + r * r;
      sTR[j + 1] = sTR[j] + x * r;
    }
    const squares = (i, j) => {
      const count = j - i;
      const st = sT[j] - sT[i];
      const sr = sR[j] - sR[i];
      const sxx = sTT[j] - sTT[i] - (st * st) / count;
      const sxy = sTR[j] - sTR[i] - (st * sr) / count;
      const syy = sRR[j] - sRR[i] - (sr * sr) / count;
      return Math.max(0, syy - (sxx > 0 ? (sxy * sxy) / sxx : 0));
    };
    // The newer part needs minSamples and minSpanMs of its own.
    const earliest = from + o.minSamples;
    const latest = Math.min(last - o.minSamples + 1, indexAt(t, from, last, t[last] - o.minSpanMs + 1) - 1);
    if (latest < earliest) return null;
    let best = -1;
    for (let k = earliest; k <= latest; k += 1) {
      splits[k - earliest] = squares(0, k - from) + squares(k - from, m);
      if (best < 0 || splits[k - earliest] < splits[best - earliest]) best = k;
    }
    const bestSquares = splits[best - earliest];
    // Samples are whole bytes, and a file system moves by blocks: a part
    // per million of the size is noise however flat the line.
    const floor = m * Math.max(1, (1e-6 * total) ** 2);
    const gain = m * Math.log((whole.squares + floor) / (bestSquares + floor));
    if (!(gain > o.breakPenalty * Math.log(m))) return null;
    const newer = line(t, a, best, last);
    const differ = Math.abs(newer.slope - whole.slope);
    if (!(differ > newer.slopeMargin && differ > o.breakShare * Math.max(Math.abs(newer.slope), Math.abs(whole.slope))))
      return null;
    const near = (bestSquares + floor) * (1 + 3.84 / (m - 4)) - floor;
    let early = best;
    let late = best;
    for (let k = earliest; k <= latest; k += 1) {
      if (splits[k - earliest] <= near) {
        early = Math.min(early, k);
        late = Math.max(late, k);
      }
    }
    return { at: best, early, late };
  }

  // The trailing run of clean-ups (indices of the samples after them) that
  // keeps a steady period, if it holds cycleCount or more.
  function cycleOf(t, a, found, total, o) {
    if (found.length < o.cycleCount) return null;
    const gaps = [];
    for (let i = 1; i < found.length; i += 1) gaps.push(t[found[i]] - t[found[i - 1]]);
    const steady = (run) => Math.max(...run) <= (1 + o.cycleTolerance) * Math.min(...run);
    let count = o.cycleCount - 1;
    if (!steady(gaps.slice(-count))) return null;
    while (count < gaps.length && steady(gaps.slice(-(count + 1)))) count += 1;
    const periodMs = median(gaps.slice(-count));
    let lowest = Infinity;
    let lowestAt = null;
    for (const k of found.slice(-(count + 1))) {
      if (a[k - 1] < lowest) {
        lowest = a[k - 1];
        lowestAt = t[k - 1];
      }
    }
    const lastAt = t[found[found.length - 1]];
    return {
      periodMs,
      count: count + 1,
      lastAt,
      nextAt: lastAt + periodMs,
      dueBy: lastAt + (1 + o.cycleTolerance) * periodMs,
      lowestShare: lowest / total,
      lowestAt,
    };
  }

  // series: { t, available, total, length } with t in ms, oldest first
  // (typed or plain arrays). now: ms. See the header for what it returns.
  function forecast(series, now, options) {
    return judge(fit(series, options), now, options);
  }

  // What the samples say, whatever the time: a plain object that can be
  // stored and judged later by `judge`, which gives what `forecast` would
  // for the same samples at that later time.
  function fit(series, options) {
    const o = options ? { ...DEFAULTS, ...options } : DEFAULTS;
    const { t, available: a, total: size } = series;
    const n = series.length;
    if (n === 0) return { state: 'none' };
    const last = n - 1;
    const total = size[last];
    const at = t[last];
    if (!(total > 0)) return { state: 'no-size', at };
    if (a[last] <= 0) return { state: 'full', at };

    // The current file system's samples, as far back as clean-ups are
    // looked for.
    let origin = last;
    const oldest = indexAt(t, 0, last, at - o.cycleWindowMs);
    while (origin > oldest && Math.abs(size[origin - 1] - total) <= o.resizeFraction * total) origin -= 1;
    const resized = origin > 0 && Math.abs(size[origin - 1] - total) > o.resizeFraction * total;
    const found = cleanups(t, a, origin, last, total, o);
    const cycle = cycleOf(t, a, found, total, o);
    const riseMin = found.threshold;
    const withCycle = (result) => (cycle ? { ...result, riseMin, cycle } : { ...result, riseMin });

    const first = indexAt(t, 0, last, at - o.fitWindowMs);
    let start = first;
    let reset = null;
    const cleaned = found.length > 0 ? found[found.length - 1] : -1;
    if (cleaned > first) {
      start = cleaned;
      reset = 'cleanup';
    } else if (resized && origin > first) {
      start = origin;
      reset = 'resize';
    }
    let samples = n - start;
    let spanMs = at - t[start];
    if (samples < o.minSamples || spanMs < o.minSpanMs) {
      return withCycle({
        state: 'collecting',
        samples,
        spanMs,
        since: t[start],
        needSamples: o.minSamples,
        needSpanMs: o.minSpanMs,
        reset,
        at,
      });
    }
    // The newest of the changes of rate: the first split, then splits of
    // the newer part until none is worth it.
    let starts = [start];
    for (let split = rateBreak(t, a, start, last, total, o); split; split = rateBreak(t, a, start, last, total, o)) {
      start = split.at;
      starts = [split.early, start, split.late];
      reset = 'rate';
    }
    samples = n - start;
    spanMs = at - t[start];

    const fitted = line(t, a, start, last);
    const { t0, meanT, meanA, slope, scatter, slopeMargin } = fitted;
    const base = { ratePerMs: -slope, samples, spanMs, since: t0, reset, at };
    // Flat use with noise has a slope of either sign. A fill is a slope
    // whose whole confidence interval lies below zero, and which over the
    // trend's span falls by more than the samples scatter around it.
    if (!(slope + slopeMargin < 0) || -slope * spanMs <= scatter) return withCycle({ state: 'not-filling', ...base });

    // The line reaches zero at meanT + meanA / -slope from t0. The interval
    // pairs the lowest mean level with the steepest slope, and the highest
    // with the shallowest: both within their 95 % bounds.
    // After a change of rate, the lines from the earliest and the latest
    // start that fit about as well widen it (those that fill at all).
    const level = Math.max(0, meanA + slope * (at - t0 - meanT));
    const fullAt = Math.max(at, t0 + meanT + Math.max(0, meanA) / -slope);
    let lowAt = fullAt;
    let highAt = fullAt;
    for (const from of starts) {
      const run = from === start ? fitted : line(t, a, from, last);
      if (!(run.slope + run.slopeMargin < 0)) continue;
      const crossing = (mean, rate) => run.t0 + run.meanT + Math.max(0, mean) / rate;
      lowAt = Math.min(lowAt, Math.max(at, crossing(run.meanA - run.meanMargin, -(run.slope - run.slopeMargin))));
      highAt = Math.max(highAt, crossing(run.meanA + run.meanMargin, -(run.slope + run.slopeMargin)));
    }
    return withCycle({ state: 'filling', ...base, fullAt, lowAt, highAt, level, total });
  }

  // A fit's forecast at `now`: how far its crossing of zero is from now
  // decides between a time to full, beyond a year and filling slowly; a
  // cycle of clean-ups, between the cycle and the trend.
  function judge(fitted, now, options) {
    const aged = (result) => (fitted.at === undefined ? result : { ...result, ageMs: Math.max(0, now - fitted.at) });
    if (fitted.state === 'full') return aged({ state: 'full', etaMs: 0, at: fitted.at });
    if (fitted.state === 'none' || fitted.state === 'no-size') return aged(fitted);
    const o = options ? { ...DEFAULTS, ...options } : DEFAULTS;
    const { cycle, total, ...own } = fitted;
    let trend = own;
    if (fitted.state === 'filling') {
      const etaMs = Math.max(0, fitted.fullAt - now);
      if (etaMs > o.horizonMs) trend = { ...own, state: 'beyond-year' };
      else if (etaMs > o.reachFactor * fitted.spanMs)
        trend = { ...own, state: 'slow', reachMs: o.reachFactor * fitted.spanMs };
      else trend = { ...own, etaMs, lowMs: Math.max(0, fitted.lowAt - now), highMs: Math.max(0, fitted.highAt - now) };
      if (trend.state !== 'filling') {
        delete trend.lowAt;
        delete trend.highAt;
      }
    }
    trend = aged(trend);
    if (!cycle) return trend;
    const filling = fitted.state === 'filling';
    const shareAtNext =
      filling && total > 0 ? Math.max(0, fitted.level - fitted.ratePerMs * (cycle.nextAt - fitted.at)) / total : null;
    const overdue = now > cycle.dueBy;
    const outrun = trend.state === 'filling' && fitted.fullAt <= cycle.dueBy;
    const told = { ...cycle, shareAtNext, overdue, outrun };
    if (overdue || outrun) return { ...trend, cycle: told };
    const { at, ageMs, since, samples, spanMs, reset } = trend;
    return { state: 'recurring', cycle: told, trend, at, ageMs, since, samples, spanMs, reset };
  }

  // What judge(fitted, now, options) says of the state and the time to
  // full, without the rest: { state, etaMs (for a fill, and 0 when full),
  // fullAt, reset, at } written into `into`, one object a row filled
  // again. Ordering rows and the alerts' rules need no more, and judging
  // thousands of fits a second in full would make as many objects.
  function judgeState(fitted, now, options, into = {}) {
    const horizonMs = options && options.horizonMs !== undefined ? options.horizonMs : DEFAULTS.horizonMs;
    const reachFactor = options && options.reachFactor !== undefined ? options.reachFactor : DEFAULTS.reachFactor;
    let state = fitted.state;
    into.at = fitted.at;
    into.reset = fitted.reset;
    into.fullAt = fitted.fullAt;
    into.etaMs = undefined;
    if (state === 'full') {
      into.etaMs = 0;
    } else if (state === 'filling') {
      const etaMs = Math.max(0, fitted.fullAt - now);
      if (etaMs > horizonMs) state = 'beyond-year';
      else if (etaMs > reachFactor * fitted.spanMs) state = 'slow';
      else into.etaMs = etaMs;
    }
    const { cycle } = fitted;
    if (cycle && state !== 'full' && state !== 'none' && state !== 'no-size') {
      const overdue = now > cycle.dueBy;
      const outrun = state === 'filling' && fitted.fullAt <= cycle.dueBy;
      if (!overdue && !outrun) {
        state = 'recurring';
        into.etaMs = undefined;
      }
    }
    into.state = state;
    return into;
  }

  return Object.freeze({
    forecast,
    fit,
    judge,
    judgeState,
    DEFAULTS,
    tQuantile95,
    MINUTE,
    HOUR,
    DAY,
    YEAR,
    factory: orvaneForecast,
  });
});
