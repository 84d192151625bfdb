// The fleet's series, owned apart from the page: the samples of every row
// taken in, the series read back from storage joined with the samples taken
// since, the fits made on their cadence, the series thinned as they age, and
// what changed handed back as one batch (a row's fit, how many samples it
// holds). The page keeps of a row only what it shows (its newest sample, its
// fit, the last day for its sparkline); the detail chart asks for a row's
// whole series. No DOM and no database: store.js runs it in its worker
// (beside the database's work), or on the page where no worker can be made.
//
// A plain script for the same reason as forecast.js; CommonJS under Node,
// where tests/browser/series-keeper.test.mjs runs it. The factory is named
// and self-contained: the store's worker is made from its source.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) {
    module.exports = factory(require('./forecast.js'), require('./history.js'));
  } else {
    root.OrvaneSeriesKeeper = factory(root.OrvaneForecast, root.OrvaneHistory);
  }
})(typeof self !== 'undefined' ? self : this, function orvaneSeriesKeeper(forecastApi, historyApi) {
  'use strict';

  const { fit, DEFAULTS: FIT } = forecastApi;
  const { Packed } = historyApi;

  // A standing forecast is fitted afresh every this many samples (a day's
  // trend hardly moves with one more): a fill every 6 (a minute at 10 s), a
  // trend that does not fill every 18 (a fill beginning on it is seen within
  // 3 minutes more), and at once when a sample may break it. Fitting
  // thousands of weeks in one round would be the longest work of all, so
  // series fitted together (read together, new together) come due in
  // different rounds.
  const REFIT_FILLING = 6;
  const REFIT_STANDING = 18;
  // Steps looked at for the noise of the newest samples.
  const NOISE_STEPS = 30;
  // What breaks() reads of a series.
  const BREAK_SAMPLES = NOISE_STEPS + 2;

  // Whether the newest sample may end the trend: a rise that could be a
  // clean-up, a new size, a full file system. The fit counts a rise as a
  // clean-up only above a share of the size and above twice the mean
  // deviation of the steps between samples: a rise within the newest
  // steps' own mean deviation is noise (a busy file system's temporary
  // files), and refitting for each of them would cost more than the rest
  // of a round. Any other sample waits for the fit's cadence.
  function breaks({ available: a, total, length }) {
    const last = length - 1;
    if (last < 1) return true;
    if (a[last] <= 0 || Math.abs(total[last] - total[last - 1]) > FIT.resizeFraction * total[last]) return true;
    const rise = a[last] - a[last - 1];
    if (rise <= FIT.jumpFraction * total[last]) return false;
    const first = Math.max(0, last - 1 - NOISE_STEPS);
    const steps = last - 1 - first;
    if (steps < 2) return true;
    const mean = (a[last - 1] - a[first]) / steps;
    let deviation = 0;
    for (let i = first + 1; i <= last - 1; i += 1) deviation += Math.abs(a[i] - a[i - 1] - mean);
    return rise - mean > deviation / steps;
  }

  const standing = ({ state }) => state === 'filling' || state === 'not-filling';

  // `older` with the samples of `newer` that came after it.
  function joined(older, newer) {
    for (let i = newer.indexAt(older.lastTime + 1); i < newer.length; i += 1) {
      older.append(newer.t[i], newer.available[i], newer.total[i]);
    }
    return older;
  }

  class SeriesKeeper {
    // rules: the forecast's { minSamples, minSpanMs } (the poll period's).
    constructor(rules) {
      this.rules = rules;
      // id -> { series, fit, stored, length, taken, fittedTaken, sinceFit,
      // afterFit, phase }. `stored`: a series in storage not read yet, whose
      // `series` holds only the samples taken since (and `fit` is the one
      // stored with it, `length` the count of both); `taken`: the samples
      // taken in for it since the page opened.
      this.kept = new Map();
      this.changed = new Set();
      this.made = 0;
    }

    setRules(rules) {
      this.rules = rules;
    }

    entry(id) {
      let kept = this.kept.get(id);
      if (!kept) {
        kept = {
          series: new Packed(),
          fit: { state: 'none' },
          stored: false,
          storedUntil: -Infinity,
          length: 0,
          taken: 0,
          fittedTaken: 0,
          sinceFit: 0,
          afterFit: 0,
          phase: this.made,
        };
        this.made += 1;
        this.kept.set(id, kept);
      }
      return kept;
    }

    // A series known to storage, not read yet: its stored fit, how many
    // samples it holds and the time of its newest. Samples taken in from
    // now on wait for it (those not newer than its newest it holds already).
    know(id, fitted, length, lastTime = -Infinity) {
      const kept = this.entry(id);
      kept.stored = true;
      kept.fit = fitted || { state: 'none' };
      kept.length = length + kept.series.length;
      kept.storedUntil = lastTime;
    }

    // The stored series of `id`, read: the samples taken since join it, and
    // it is fitted. `full` null: storage had none after all.
    adopt(id, full, now) {
      const kept = this.kept.get(id);
      if (!kept || !kept.stored) return;
      if (full) {
        full.thin(now);
        const since = kept.series;
        const whole = Packed.from(full);
        for (let i = 0; i < since.length; i += 1) whole.append(since.timeAt(i), since.availableAt(i), since.totalAt(i));
        kept.series = whole;
      }
      kept.stored = false;
      kept.length = kept.series.length;
      this.refit(id, kept, false);
    }

    // A new sample of `id`; false when it is not newer than the last.
    // `counted` false: a sample of the page's before it opened (from the
    // recent records), neither counted as taken nor fitted for (fitNew
    // fits once after them all).
    take(id, time, available, total, counted = true) {
      const kept = this.entry(id);
      if (kept.stored && time <= kept.storedUntil) return false;
      if (!kept.series.append(time, available, total)) return false;
      kept.length += 1;
      if (!counted) return true;
      kept.taken += 1;
      if (!kept.stored) this.refit(id, kept, true);
      return true;
    }

    // Fits every series read in whole that has samples and no fit yet.
    fitNew() {
      for (const [id, kept] of this.kept) {
        if (!kept.stored && kept.series.length > 0 && kept.fit.state === 'none') this.refit(id, kept, false);
      }
    }

    // A new fit when the series changed (`sampled`: by one new sample). A
    // trend that stands, filling or not, is fitted afresh every
    // REFIT_FILLING or REFIT_STANDING samples (the first time after a share
    // of that which differs from series to series), and at once when the
    // newest sample may break it; a trend still collecting, at once unless
    // it cannot have enough yet.
    refit(id, kept, sampled) {
      const every = kept.fit.state === 'filling' ? REFIT_FILLING : REFIT_STANDING;
      kept.sinceFit = sampled ? kept.sinceFit + 1 : every;
      kept.afterFit = sampled ? kept.afterFit + 1 : 0;
      if (
        kept.sinceFit >= every ||
        (!standing(kept.fit) && !this.stillCollecting(kept)) ||
        breaks(kept.series.view(BREAK_SAMPLES))
      ) {
        kept.fit = fit(kept.series.view(), this.rules);
        kept.sinceFit = sampled ? 0 : kept.phase % REFIT_STANDING;
        kept.afterFit = 0;
        kept.fittedTaken = kept.taken;
        this.changed.add(id);
      }
    }

    // The series of `id` thinned at `now` (its count changes).
    thin(id, now) {
      const kept = this.kept.get(id);
      if (!kept || kept.stored || kept.series.thin(now) === 0) return;
      kept.length = kept.series.length;
      this.changed.add(id);
    }

    // Whether a trend, collecting when last fitted, cannot have enough
    // samples or span yet with the samples taken since: a fit now would say
    // "collecting" again. Fitted every REFIT_FILLING samples all the same.
    stillCollecting({ fit: f, afterFit, series }) {
      return (
        f.state === 'collecting' &&
        afterFit < REFIT_FILLING &&
        (f.samples + afterFit < f.needSamples || series.lastTime - f.since < f.needSpanMs)
      );
    }

    // What changed since the last call (a new fit, a stored series read,
    // a series thinned), one entry a series: { id, fit, length, taken,
    // fittedTaken, stored, last }: `length` samples held when `taken` had
    // been taken in, `fittedTaken` of them when it was fitted; `last` the
    // newest sample ([time, available, total], or null).
    changes() {
      const out = [];
      for (const id of this.changed) {
        const kept = this.kept.get(id);
        if (!kept) continue;
        const { fit: fitted, length, taken, fittedTaken, stored, series } = kept;
        const at = series.length - 1;
        const last = at >= 0 ? [series.timeAt(at), series.availableAt(at), series.totalAt(at)] : null;
        out.push({ id, fit: fitted, length, taken, fittedTaken, stored, last });
      }
      this.changed.clear();
      return out;
    }

    // A series let go (its service removed).
    drop(id) {
      this.kept.delete(id);
      this.changed.delete(id);
    }

    has(id) {
      return this.kept.has(id);
    }

    get(id) {
      return this.kept.get(id) || null;
    }

    // Ids whose stored series is still to be read.
    unread() {
      const out = [];
      for (const [id, kept] of this.kept) if (kept.stored) out.push(id);
      return out;
    }
  }

  return Object.freeze({ SeriesKeeper, breaks, joined, REFIT_FILLING, REFIT_STANDING, factory: orvaneSeriesKeeper });
});
