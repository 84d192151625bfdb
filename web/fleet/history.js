// The samples of one file system as the page keeps them: times (ms),
// available and total bytes in growable typed arrays, thinned as they age.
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
      // A quarter more at a time: hundreds of series grow together after a
      // load, and doubling them all would double the memory they take.
      if (this.length === this.t.length) this.resize(this.length + Math.max(64, this.length >> 2));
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
      // Samples are in time order: the tiers are runs of them, oldest first.
      let tier = TIERS.length;
      let kept = 0;
      for (let i = 0; i < this.length; i += 1) {
        while (tier > 0 && now - t[i] <= TIERS[tier - 1].age) tier -= 1;
        if (tier === TIERS.length) continue;
        const { step } = TIERS[tier];
        if (step > 0 && i + 1 < this.length && Math.floor(t[i + 1] / step) === Math.floor(t[i] / step)) continue;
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

  return Object.freeze({ Series, TIERS, factory: orvaneHistory });
});
