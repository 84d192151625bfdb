// When a file system runs out of available bytes, from its recent history.
//
// A plain script (no import/export) so that the page opens from file://,
// where browsers refuse module scripts; under Node it is a CommonJS module.
//
// The method: the current trend is the run of samples since the last
// clean-up (available bytes rising between two samples by more than a
// share of the size and more than the noise) or the last change of size (a file system replaced
// or resized), cut to the last FIT_WINDOW. A least-squares line through
// that run gives the fill rate; the time to full is where the line reaches
// zero. The interval comes from the 95 % confidence bounds of the line's
// slope and mean level. No figure at all is better than a wrong one, so:
// too few samples or too short a span says "collecting", a rate that is
// not significantly below zero says "not filling", a point estimate more
// than a year away says "beyond a year", and one further away than
// reachFactor times the span of the trend says "filling slowly" (a line
// through five minutes tells nothing about next month).
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.OrvaneForecast = api;
}(typeof self !== 'undefined' ? self : this, () => {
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
    // riseThreshold) is space given back (files deleted, logs rotated): the
    // fill before it says nothing about the fill after it.
    jumpFraction: 0.005,
    // A size that moves by more than this is another file system.
    resizeFraction: 0.001,
    horizonMs: YEAR,
    reachFactor: 100,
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

  // The least rise between two samples that counts as a clean-up: a share
  // of the size, or on a busy file system (temporary files come and go)
  // eight times the mean deviation of the steps between samples, whichever
  // is larger, so that noise never passes for a clean-up.
  function riseThreshold(a, first, last, floor) {
    const steps = last - first;
    if (steps < 2) return floor;
    const meanStep = (a[last] - a[first]) / steps;
    let deviation = 0;
    for (let i = first + 1; i <= last; i += 1) deviation += Math.abs(a[i] - a[i - 1] - meanStep);
    return Math.max(floor, (8 * deviation) / steps);
  }

  // series: { t, available, total, length } with t in ms, oldest first
  // (typed or plain arrays). now: ms. Returns one of
  //   { state: 'none' }                                  no samples
  //   { state: 'full', etaMs: 0 }                        nothing left now
  //   { state: 'collecting', samples, spanMs, since, needSamples, needSpanMs, reset }
  //   { state: 'not-filling', ratePerMs, samples, spanMs, since }
  //   { state: 'beyond-year', ratePerMs, ..., fullAt }
  //   { state: 'slow', ratePerMs, ..., fullAt, reachMs }
  //   { state: 'filling', etaMs, lowMs, highMs, fullAt, ratePerMs, level, at, since, samples, spanMs }
  // reset says what began the current trend: 'cleanup', 'resize' or null.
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
    if (a[last] <= 0) return { state: 'full' };

    // Samples are in time order: the window's start is found by halving.
    const windowStart = t[last] - o.fitWindowMs;
    let first = 0;
    let high = last;
    while (first < high) {
      const mid = (first + high) >> 1;
      if (t[mid] < windowStart) first = mid + 1;
      else high = mid;
    }
    const rise = riseThreshold(a, first, last, o.jumpFraction * total);
    let start = last;
    let reset = null;
    while (start > first) {
      const before = start - 1;
      if (Math.abs(size[before] - total) > o.resizeFraction * total) {
        reset = 'resize';
        break;
      }
      if (a[start] - a[before] > rise) {
        reset = 'cleanup';
        break;
      }
      start = before;
    }
    const samples = n - start;
    const spanMs = t[last] - t[start];
    if (samples < o.minSamples || spanMs < o.minSpanMs) {
      return { state: 'collecting', samples, spanMs, since: t[start], needSamples: o.minSamples, needSpanMs: o.minSpanMs, reset };
    }

    // Centred on the run's means: byte counts near 2^50 squared would
    // otherwise lose the digits that matter.
    const t0 = t[start];
    let meanT = 0;
    let meanA = 0;
    for (let i = start; i < n; i += 1) {
      meanT += t[i] - t0;
      meanA += a[i];
    }
    meanT /= samples;
    meanA /= samples;
    let sxx = 0;
    let sxy = 0;
    for (let i = start; i < n; i += 1) {
      const dt = t[i] - t0 - meanT;
      sxx += dt * dt;
      sxy += dt * (a[i] - meanA);
    }
    const slope = sxy / sxx;
    let squares = 0;
    for (let i = start; i < n; i += 1) {
      const residual = a[i] - meanA - slope * (t[i] - t0 - meanT);
      squares += residual * residual;
    }
    const scatter = Math.sqrt(squares / (samples - 2));
    const q = tQuantile95(samples - 2);
    const slopeMargin = q * scatter / Math.sqrt(sxx);
    const meanMargin = q * scatter / Math.sqrt(samples);
    const base = { ratePerMs: -slope, samples, spanMs, since: t0, reset };
    // Flat use with noise has a slope of either sign. A fill is a slope
    // whose whole confidence interval lies below zero, and which over the
    // trend's span falls by more than the samples scatter around it.
    if (!(slope + slopeMargin < 0) || -slope * spanMs <= scatter) return { state: 'not-filling', ...base };

    // The line reaches zero at meanT + meanA / -slope from t0. The interval
    // pairs the lowest mean level with the steepest slope, and the highest
    // with the shallowest: both within their 95 % bounds.
    const at = t[last];
    const level = Math.max(0, meanA + slope * (at - t0 - meanT));
    const crossing = (mean, rate) => t0 + meanT + Math.max(0, mean) / rate;
    const fullAt = Math.max(at, crossing(meanA, -slope));
    const lowAt = Math.max(at, crossing(meanA - meanMargin, -(slope - slopeMargin)));
    const highAt = Math.max(at, crossing(meanA + meanMargin, -(slope + slopeMargin)));
    return { state: 'filling', ...base, fullAt, lowAt: Math.min(lowAt, fullAt), highAt: Math.max(highAt, fullAt), level, at };
  }

  // A fit's forecast at `now`: how far its crossing of zero is from now
  // decides between a time to full, beyond a year and filling slowly.
  function judge(fitted, now, options) {
    if (fitted.state === 'full') return { state: 'full', etaMs: 0 };
    if (fitted.state !== 'filling') return fitted;
    const o = options ? { ...DEFAULTS, ...options } : DEFAULTS;
    const { lowAt, highAt, ...rest } = fitted;
    const etaMs = Math.max(0, fitted.fullAt - now);
    if (etaMs > o.horizonMs) return { ...rest, state: 'beyond-year' };
    const reachMs = o.reachFactor * fitted.spanMs;
    if (etaMs > reachMs) return { ...rest, state: 'slow', reachMs };
    return { ...rest, etaMs, lowMs: Math.max(0, lowAt - now), highMs: Math.max(0, highAt - now) };
  }

  return Object.freeze({ forecast, fit, judge, DEFAULTS, tQuantile95, MINUTE, HOUR, DAY, YEAR });
}));
