// The samples of one file system as the page keeps them: times (ms),
// available and total bytes in growable typed arrays, thinned as they age.
// Packed is the same series in half the memory, as the store's worker
// holds thousands of weeks: times as whole milliseconds from the series'
// first (Uint32, up to 49 days), available bytes as they are (Float64),
// total bytes as runs of one value; read as Float64 arrays through view().
//
// A plain script for the same reason as forecast.js; CommonJS under Node.
// The factory is named and handed out with what it makes: the store's
// worker is made from its source.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.OrvaneHistory = api;
})(typeof self !== 'undefined' ? self : this, function orvaneHistory() {
  'use strict';

  const MINUTE = 60e3;
  const HOUR = 60 * MINUTE;
  const DAY = 24 * HOUR;

  // Up to `age`, one sample per `step` (0: every sample); older than the
  // last tier, none. A week at a 10 s period keeps about 1,630 samples
  // (360 + 690 + 576), 39 KB in memory and in storage.
  const TIERS = Object.freeze([
    { age: HOUR, step: 0 },
    { age: DAY, step: 2 * MINUTE },
    { age: 7 * DAY, step: 15 * MINUTE },
    { age: 35 * DAY, step: 2 * HOUR },
  ]);

  // Which of `length` samples in time order (timeAt(i) their times) a
  // thinning at `now` keeps, as 1s in a mask: in each tier the newest sample
  // of each step-wide slot, so that thinning again later changes nothing
  // until samples reach an older tier; none older than the last tier.
  function thinned(length, timeAt, now) {
    const wanted = new Uint8Array(length);
    // The tiers are runs of the samples, oldest first.
    let tier = TIERS.length;
    for (let i = 0; i < length; i += 1) {
      const time = timeAt(i);
      while (tier > 0 && now - time <= TIERS[tier - 1].age) tier -= 1;
      if (tier === TIERS.length) continue;
      const { step } = TIERS[tier];
      if (step > 0 && i + 1 < length && Math.floor(timeAt(i + 1) / step) === Math.floor(time / step)) continue;
      wanted[i] = 1;
    }
    return wanted;
  }

  class Series {
    constructor(capacity = 64) {
      this.t = new Float64Array(capacity);
      this.available = new Float64Array(capacity);
      this.total = new Float64Array(capacity);
      this.length = 0;
    }

    // Takes Float64Arrays over as they are (as storage hands them back),
    // copies anything else; the arrays may be longer than `length`, the
    // rest being room to grow.
    static from(t, available, total, length = t.length) {
      const series = new Series(0);
      const own = (values) => (values instanceof Float64Array ? values : Float64Array.from(values));
      series.t = own(t);
      series.available = own(available);
      series.total = own(total);
      series.length = length;
      return series;
    }

    get lastTime() {
      return this.length > 0 ? this.t[this.length - 1] : -Infinity;
    }

    // Samples arrive in time order; one older than the newest (a clock set
    // back) is dropped rather than breaking the order every reader assumes.
    append(time, available, total) {
      if (time <= this.lastTime) return false;
      // A quarter more at a time, and 16 samples at least: thousands of
      // series grow together after a load, most of them by a sample a
      // period, and doubling them all would double the memory they take.
      if (this.length === this.t.length) this.resize(this.length + Math.max(16, this.length >> 2));
      this.t[this.length] = time;
      this.available[this.length] = available;
      this.total[this.length] = total;
      this.length += 1;
      return true;
    }

    resize(capacity) {
      for (const key of ['t', 'available', 'total']) {
        const grown = new Float64Array(capacity);
        grown.set(this[key].subarray(0, this.length));
        this[key] = grown;
      }
    }

    // Keeps the newest sample of each step-wide slot of its tier, so that
    // thinning again later changes nothing until samples reach an older
    // tier. Returns how many samples it dropped.
    thin(now) {
      const { t, available, total } = this;
      const wanted = thinned(this.length, (i) => t[i], now);
      let kept = 0;
      for (let i = 0; i < this.length; i += 1) {
        if (!wanted[i]) continue;
        t[kept] = t[i];
        available[kept] = available[i];
        total[kept] = total[i];
        kept += 1;
      }
      const dropped = this.length - kept;
      this.length = kept;
      if (this.t.length > 2 * kept + 256) this.resize(kept + 128);
      return dropped;
    }

    // Index of the first sample at or after time.
    indexAt(time) {
      let low = 0;
      let high = this.length;
      while (low < high) {
        const mid = (low + high) >> 1;
        if (this.t[mid] < time) low = mid + 1;
        else high = mid;
      }
      return low;
    }

    // The samples from `since` on that a small chart needs: in each
    // slotMs-wide slot the ones with the least and the most used share, in
    // time order, and the newest sample whatever its slot. A day of them is
    // a few hundred samples, drawn as the whole series would be at any width
    // under one column per slot.
    digest(since, slotMs) {
      const out = new Series(64);
      const used = (i) => (this.total[i] > 0 ? 1 - this.available[i] / this.total[i] : 0);
      const take = (i) => out.append(this.t[i], this.available[i], this.total[i]);
      let low = -1;
      let high = -1;
      const close = () => {
        if (low < 0) return;
        take(Math.min(low, high));
        if (high !== low) take(Math.max(low, high));
      };
      for (let i = this.indexAt(since); i < this.length; i += 1) {
        if (low >= 0 && Math.floor(this.t[i] / slotMs) !== Math.floor(this.t[low] / slotMs)) {
          close();
          low = -1;
        }
        if (low < 0) {
          low = i;
          high = i;
        } else if (used(i) < used(low)) {
          low = i;
        } else if (used(i) > used(high)) {
          high = i;
        }
      }
      close();
      if (this.length > 0) take(this.length - 1);
      return out;
    }

    // Copies that own their buffers, for storage, with `room` unused slots
    // at the end.
    arrays(room = 0) {
      const end = this.length + room;
      const copy = (values) => {
        const out = new Float64Array(end);
        out.set(values.subarray(0, Math.min(end, values.length)));
        return out;
      };
      return { t: copy(this.t), available: copy(this.available), total: copy(this.total) };
    }
  }

  // Times past this many ms after a Packed series' base move the base up.
  const SPAN_MAX = 0xffffffff;
  // view()'s arrays, shared by every Packed series and overwritten by the
  // next view(): its readers (a fit, a check of the newest samples) keep no
  // reference.
  let scratchT = new Float64Array(0);
  let scratchAvailable = new Float64Array(0);
  let scratchTotal = new Float64Array(0);
  // Available bytes are held as whole units of UNIT_MAX bytes, or of the
  // largest power of two the first level is a multiple of if that is less
  // (what statfs reports is whole blocks: 4 KiB on most file systems), in a
  // Uint32: 16 TiB of reach at 4 KiB. A level that is not a whole number of
  // units, or is beyond that reach, makes the series keep Float64 levels.
  // Either way every level is held exactly.
  const UNIT_MAX = 4096;
  const LEVEL_MAX = 0xffffffff;

  function unitOf(level) {
    if (!(Number.isSafeInteger(level) && level > 0)) return UNIT_MAX;
    let unit = 1;
    while (unit < UNIT_MAX && level % (2 * unit) === 0) unit *= 2;
    return unit;
  }

  class Packed {
    constructor(capacity = 64) {
      this.base = 0;
      this.dt = new Uint32Array(capacity);
      // Levels in units (0: none chosen yet), or as they are (wide).
      this.unit = 0;
      this.levels = new Uint32Array(capacity);
      this.wide = null;
      // Runs of one total: runAt[k] is the first index of run k.
      this.runAt = [];
      this.runTotal = [];
      this.length = 0;
    }

    static from(series) {
      const packed = new Packed(series.length + 64);
      for (let i = 0; i < series.length; i += 1) packed.append(series.t[i], series.available[i], series.total[i]);
      return packed;
    }

    get lastTime() {
      return this.length > 0 ? this.base + this.dt[this.length - 1] : -Infinity;
    }

    timeAt(i) {
      return this.base + this.dt[i];
    }

    availableAt(i) {
      return this.wide === null ? this.levels[i] * this.unit : this.wide[i];
    }

    // The bytes its samples take (the runs of totals aside).
    get byteLength() {
      return this.dt.byteLength + (this.wide === null ? this.levels.byteLength : this.wide.byteLength);
    }

    // Levels as they are from now on: one did not fit in units.
    widen() {
      const wide = new Float64Array(this.dt.length);
      for (let i = 0; i < this.length; i += 1) wide[i] = this.levels[i] * this.unit;
      this.wide = wide;
      this.levels = null;
    }

    totalAt(i) {
      let k = this.runAt.length - 1;
      while (k > 0 && this.runAt[k] > i) k -= 1;
      return this.runTotal[k];
    }

    // As Series.append (times to the millisecond); a time too far past the
    // base for the Uint32 moves the base up to the oldest sample still
    // within reach of it.
    append(at, available, total) {
      const time = Math.round(at);
      if (time <= this.lastTime) return false;
      if (this.length > 0 && time - this.base > SPAN_MAX) this.rebase(time - SPAN_MAX);
      if (this.length === 0) this.base = time;
      // A sixteenth more at a time: a week of samples grows by one a period,
      // and the room left at the end of thousands of series adds up.
      if (this.length === this.dt.length) this.resize(this.length + Math.max(64, this.length >> 4));
      const i = this.length;
      this.dt[i] = time - this.base;
      if (this.wide === null) {
        if (this.unit === 0) this.unit = unitOf(available);
        const units = available / this.unit;
        if (Number.isInteger(units) && units >= 0 && units <= LEVEL_MAX) this.levels[i] = units;
        else this.widen();
      }
      if (this.wide !== null) this.wide[i] = available;
      const runs = this.runTotal.length;
      if (runs === 0 || this.runTotal[runs - 1] !== total) {
        this.runAt.push(i);
        this.runTotal.push(total);
      }
      this.length += 1;
      return true;
    }

    // Drops the samples before `from` and counts the rest from the first kept.
    rebase(from) {
      this.keep((i) => this.timeAt(i) >= from);
    }

    resize(capacity) {
      const grown = (values, Type) => {
        const out = new Type(capacity);
        out.set(values.subarray(0, this.length));
        return out;
      };
      this.dt = grown(this.dt, Uint32Array);
      if (this.wide === null) this.levels = grown(this.levels, Uint32Array);
      else this.wide = grown(this.wide, Float64Array);
    }

    // Keeps the samples for which keep(i) holds, in order (rebuilding the
    // runs and the base), and returns how many it dropped.
    keep(wanted) {
      const times = [];
      const levels = [];
      const totals = [];
      for (let i = 0; i < this.length; i += 1) {
        if (!wanted(i)) continue;
        times.push(this.timeAt(i));
        levels.push(this.availableAt(i));
        totals.push(this.totalAt(i));
      }
      const dropped = this.length - times.length;
      if (dropped === 0) return 0;
      this.length = 0;
      this.runAt = [];
      this.runTotal = [];
      // The levels left may all fit in units again.
      const capacity = this.dt.length > 2 * times.length + 256 ? times.length + 128 : this.dt.length;
      this.dt = new Uint32Array(capacity);
      this.unit = 0;
      this.levels = new Uint32Array(capacity);
      this.wide = null;
      for (let i = 0; i < times.length; i += 1) this.append(times[i], levels[i], totals[i]);
      return dropped;
    }

    // As Series.thin.
    thin(now) {
      const wanted = thinned(this.length, (i) => this.timeAt(i), now);
      return this.keep((i) => wanted[i] === 1);
    }

    // The newest `count` samples (all, by default) as { t, available,
    // total, length }: Float64 arrays that Series' readers (the forecast's
    // fit) take, valid until the next view() of any Packed series.
    view(count = this.length) {
      const from = this.length - Math.min(count, this.length);
      const n = this.length - from;
      if (scratchT.length < n) {
        scratchT = new Float64Array(n + (n >> 2) + 64);
        scratchAvailable = new Float64Array(scratchT.length);
        scratchTotal = new Float64Array(scratchT.length);
      }
      for (let i = 0; i < n; i += 1) {
        scratchT[i] = this.base + this.dt[from + i];
        scratchAvailable[i] = this.availableAt(from + i);
      }
      let k = 0;
      for (let i = 0; i < n; i += 1) {
        while (k + 1 < this.runAt.length && this.runAt[k + 1] <= from + i) k += 1;
        scratchTotal[i] = this.runTotal[k];
      }
      return { t: scratchT, available: scratchAvailable.subarray(0, n), total: scratchTotal, length: n };
    }

    // A Series of its own with the same samples.
    series(room = 0) {
      const { t, available, total, length } = this.view();
      const out = new Series(length + room);
      out.t.set(t.subarray(0, length));
      out.available.set(available);
      out.total.set(total.subarray(0, length));
      out.length = length;
      return out;
    }

    arrays(room = 0) {
      return this.series().arrays(room);
    }

    digest(since, slotMs) {
      return this.series().digest(since, slotMs);
    }
  }

  return Object.freeze({ Series, Packed, TIERS, factory: orvaneHistory });
});
