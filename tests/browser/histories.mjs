// Synthetic histories of a file system with known answers: the forecast's
// tests and its benchmark against the usual rules draw them the same way.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { HOUR } = require('../../web/fleet/forecast.js');
const { Series } = require('../../web/fleet/history.js');

export const GB = 2 ** 30;
export const TB = 2 ** 40;
export const NOW = Date.UTC(2026, 11, 1);
export const perHour = (bytes) => bytes / HOUR;

// A deterministic generator, so a failing case fails every time.
export function random(seed) {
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
export function history({ available, total, stepMs = 10_000, end = NOW, phases, seed = 1 }) {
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

// How long after `time` the history's noiseless level reaches zero, the
// phases going on as given and the last one for ever; Infinity if never.
export function zeroAfter({ available, end = NOW, phases }, time) {
  let level = available;
  let start = end - phases.reduce((sum, p) => sum + p.ms, 0);
  for (const [i, phase] of phases.entries()) {
    if (phase.jumpTo !== undefined) level = phase.jumpTo;
    const stop = i === phases.length - 1 ? Infinity : start + phase.ms;
    if (stop > time) {
      const from = Math.max(start, time);
      level -= phase.rate * (from - start);
      if (level <= 0) return Math.max(0, from - time);
      if (phase.rate > 0 && from + level / phase.rate <= stop) return from + level / phase.rate - time;
      if (stop === Infinity) return Infinity;
      level -= phase.rate * (stop - from);
    } else {
      level -= phase.rate * phase.ms;
    }
    start = stop;
  }
  return Infinity;
}

// The samples up to `time` as the fleet page holds them: appended one by
// one and thinned every foldMs (when the page rewrites a series), so that
// the newest are all there and the older ones thinned by age.
export function asKept(raw, time, foldMs = 10 * 60e3) {
  const series = new Series();
  let folded = -Infinity;
  for (let i = 0; i < raw.length && raw.t[i] <= time; i += 1) {
    series.append(raw.t[i], raw.available[i], raw.total[i]);
    if (raw.t[i] - folded >= foldMs) {
      series.thin(raw.t[i]);
      folded = raw.t[i];
    }
  }
  return series;
}

// The samples up to `time`, none thinned.
export function upTo(raw, time) {
  let n = 0;
  while (n < raw.length && raw.t[n] <= time) n += 1;
  return { t: raw.t.slice(0, n), available: raw.available.slice(0, n), total: raw.total.slice(0, n), length: n };
}
