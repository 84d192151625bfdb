// The fleet page's model, without the DOM: the services and their states,
// one row per service and path, the reports taken in, the fits, the texts
// a row shows, where it goes in the order, and the paint plan (which rows
// are painted now, which later). The view paints what this says; the
// schedule tells it what was asked and answered.
//
// A plain script for the same reason as forecast.js; under Node it is a
// CommonJS module, and tests/browser/fleet-model.test.mjs runs it there.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) {
    module.exports = factory(
      require('./forecast.js'),
      require('./history.js'),
      require('./series-keeper.js'),
      require('../shared/common.js'),
    );
  } else {
    root.OrvaneModel = factory(root.OrvaneForecast, root.OrvaneHistory, root.OrvaneSeriesKeeper, root.OrvaneCommon);
  }
})(typeof self !== 'undefined' ? self : this, (forecastApi, historyApi, keeperApi, common) => {
  'use strict';

  const { judge, judgeState, YEAR } = forecastApi;
  const { Series } = historyApi;
  const { breaks, joined } = keeperApi;
  const { formatBytes, formatDuration, formatClock, normaliseService, DAY } = common;

  // The forecast wants this many poll periods of history (5 min at 10 s),
  // and at least MIN_SAMPLES samples in them.
  const MIN_PERIODS = 30;
  const MIN_SAMPLES = 12;
  // What a row keeps of its series: the last day as its sparkline draws it
  // (the least and most used share of each slot, and the newest sample).
  // Its samples are added as they come, and once it holds SHOWN_MAX it is
  // made that digest again. The whole series is the keeper's
  // (series-keeper.js), which fits it; the detail chart asks for it.
  const SHOWN_SPAN_MS = 24 * 3600e3;
  const SHOWN_SLOT_MS = 15 * 60e3;
  const SHOWN_MAX = 400;
  // A row out of view (beyond the list's margin) is painted when it
  // comes into view, and otherwise with new figures about once in this many
  // periods, a share of them each tick: of hundreds of rows a window shows
  // a few dozen, and painting the rest with every answer would be most of a
  // poll round's work. Its place in the order follows every answer all the same.
  const OFFSCREEN_PERIODS = 6;
  // History of a service in no list the page opens with is kept this long
  // after its newest sample (the oldest tier of history.js), then deleted.
  const UNSEEN_MS = 35 * DAY;
  // A service that answers again after being down or waiting is
  // recovering for this many periods, until the first report taken in
  // after them (two or three periods, 20 to 30 s at the default): by then
  // it has answered on its cadence again, not once between failures, and
  // its rows have said when it came back; soon after, they are back to
  // their figures alone.
  const RECOVERING_PERIODS = 2;

  // Where a row goes, first to last: its service down or waiting, or its
  // path failing (each since when); full or filling, soonest first; the
  // rest with figures, fullest first; no figures yet; file systems of size
  // 0 (/proc, /sys), which are not disks.
  const GROUP = Object.freeze({ trouble: 0, filling: 1, figures: 2, none: 3, sizeless: 4 });

  // The words the filter takes as a state rather than as text to find
  // (also as "state:WORD"): a row's state, its service's, its forecast's.
  const STATE_WORDS = new Set([
    'up',
    'down',
    'waiting',
    'asking',
    'recovering',
    'ok',
    'error',
    'nodata',
    'empty',
    'full',
    'filling',
    'recurring',
    'slow',
    'beyond-year',
    'not-filling',
    'collecting',
  ]);

  // As the store names a series. A service's row without a path (before its
  // first report) is named outside the store's range of the service's ids.
  const NONE = Object.freeze({ state: 'none' });

  const seriesId = (service, path) => (path === null ? `${service}\u0001` : `${service}\u0000${path}`);

  // ------------------------------------------------------------ the fleet list

  // Entries as "URL" or "URL NAME" strings, or { url, name } objects; the
  // first of each address wins. Returns { services, rejected }.
  function parseFleet(entries) {
    const services = [];
    const rejected = [];
    const seen = new Set();
    for (const entry of entries) {
      let text;
      let name;
      if (entry !== null && typeof entry === 'object') {
        text = entry.url;
        name = typeof entry.name === 'string' ? entry.name.trim() : '';
      } else {
        const match = /^\s*(\S+)(?:\s+(.*\S))?\s*$/.exec(String(entry));
        if (!match) continue;
        [, text, name = ''] = match;
      }
      const url = normaliseService(text);
      if (url === null) {
        rejected.push(String(text));
      } else if (!seen.has(url)) {
        seen.add(url);
        services.push({ url, name: name || '' });
      }
    }
    return { services, rejected };
  }

  function fleetText(services) {
    return services.map(({ url, name }) => (name ? `${url} ${name}` : url)).join('\n');
  }

  const sameFleet = (a, b) => a.length === b.length && a.every((s, i) => s.url === b[i].url && s.name === b[i].name);

  // Which list the page shows, given the list in its address (or null),
  // the one kept in this browser ({ from: 'browser'|'file', services } or
  // null) and fleet.json's (or null). A list in the address is a view: it
  // is shown, and the kept list stays as it is until the user keeps the
  // view. A kept list taken from fleet.json follows the file.
  function chooseFleet({ address, kept, file }) {
    if (address) return { services: address, source: 'address', view: true };
    if (kept && kept.from !== 'file') return { services: kept.services, source: 'browser', view: false };
    if (file) return { services: file, source: 'file', view: false };
    if (kept) return { services: kept.services, source: 'file', view: false };
    return { services: [], source: 'none', view: false };
  }

  // ------------------------------------------------------------ rows' figures

  const hasError = (entry) => entry !== null && typeof entry.error === 'string' && entry.error !== '';
  const sizeless = (entry) => entry !== null && !hasError(entry) && entry.totalBytes === 0;
  const cmp = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  const byKey = (x, y) => cmp(x.key[0], y.key[0]) || cmp(x.key[1], y.key[1]) || cmp(x.key[2], y.key[2]);
  const setKey = (into, group, a, b) => {
    into[0] = group;
    into[1] = a;
    into[2] = b;
    return into;
  };
  const sameKey = (x, y) => x[0] === y[0] && x[1] === y[1] && x[2] === y[2];
  const compareRows = (x, y) =>
    byKey(x, y) ||
    x.service.place - y.service.place ||
    (x.path === y.path ? 0 : x.path === null ? -1 : y.path === null ? 1 : x.path < y.path ? -1 : 1);

  // Which rows stay where they are when the list takes a new order, given
  // each row's place in the list now, in the new order (-1: not in it): a
  // longest run of them that already stands in order. Moving only the
  // others makes the fewest moves: one row from the top to the bottom is
  // one move, not a move of every row after it.
  function keptInPlace(places) {
    // tails[k]: the index of the least last place of an ordered run of k + 1.
    const tails = [];
    const before = new Int32Array(places.length).fill(-1);
    for (let i = 0; i < places.length; i += 1) {
      const place = places[i];
      if (place < 0) continue;
      let low = 0;
      let high = tails.length;
      while (low < high) {
        const mid = (low + high) >> 1;
        if (places[tails[mid]] < place) low = mid + 1;
        else high = mid;
      }
      if (low > 0) before[i] = tails[low - 1];
      tails[low] = i;
    }
    const kept = new Uint8Array(places.length);
    for (let i = tails.length > 0 ? tails[tails.length - 1] : -1; i >= 0; i = before[i]) kept[i] = 1;
    return kept;
  }

  // ------------------------------------------------------------ texts

  // Recurring clean-ups the forecast recognised: "cleaned up every 2 h" and
  // "lowest free 14 %".
  function describeCycle(cycle) {
    if (!cycle || !(cycle.periodMs > 0)) return null;
    const every = `cleaned up every ${formatDuration(cycle.periodMs, cycle.periodMs / 4)}`;
    const lowest = typeof cycle.lowestShare === 'number' ? `lowest free ${Math.round(cycle.lowestShare * 100)} %` : '';
    return { every, lowest };
  }

  // What the forecast says, in a few words and a detail. `stale` (the
  // service no longer answers) gives the time of the last report: a fill is
  // then told as the moment it comes to, counted from the last fit.
  function describeForecast(result, now, stale = null) {
    const cycle = describeCycle(result.cycle);
    switch (result.state) {
      case 'recurring':
        return {
          text: cycle ? cycle.every : 'cleaned up regularly',
          detail: [
            cycle && cycle.lowest,
            result.cycle && result.cycle.nextAt > now ? `next due about ${formatClock(result.cycle.nextAt, now)}` : '',
          ]
            .filter(Boolean)
            .join('; '),
        };
      case 'full':
        return { text: 'full', detail: 'no available bytes left' };
      case 'filling': {
        const precision = (result.highMs - result.lowMs) / 4;
        const low = formatDuration(result.lowMs, precision);
        const high = result.highMs > YEAR ? 'over a year' : formatDuration(result.highMs, precision);
        const interval =
          low === high
            ? `95 % interval within ${formatDuration(Math.max(1000, result.highMs - result.lowMs))}`
            : `95 % interval ${low} to ${high}`;
        if (stale !== null) {
          return {
            text: result.etaMs < 1000 ? 'full by now' : `full at ${formatClock(result.fullAt, now)}`,
            detail: `by the last report ${formatDuration(now - stale, 60e3)} ago`,
          };
        }
        let why = '';
        if (cycle && result.cycle.outrun) why = `; ${cycle.every}, but full before the next is due`;
        else if (cycle && result.cycle.overdue) why = `; ${cycle.every}, and the next is overdue`;
        return {
          text: result.etaMs < 1000 ? 'full now' : `full in ${formatDuration(result.etaMs, precision)}`,
          detail: interval + why,
        };
      }
      case 'beyond-year':
        return { text: 'beyond a year', detail: `filling ${formatBytes(result.ratePerMs * DAY)} a day` };
      case 'slow':
        return {
          text: 'filling slowly',
          detail: `not full within ${formatDuration(result.reachMs, result.reachMs / 4)}: as far as ${formatDuration(result.spanMs, 60e3)} of trend can tell`,
        };
      case 'not-filling':
        return {
          text: 'not filling',
          detail: `steady or freeing space over the last ${formatDuration(result.spanMs, 60e3)}`,
        };
      case 'no-size':
        return { text: '', detail: '' };
      case 'collecting': {
        const why = { cleanup: 'new trend after a clean-up', resize: 'new trend: file system resized or replaced' }[
          result.reset
        ];
        const need = `${Math.min(result.samples, result.needSamples)} of ${result.needSamples} samples, ${formatDuration(Math.min(result.spanMs, result.needSpanMs))} of the ${formatDuration(result.needSpanMs)} needed`;
        return { text: 'collecting', detail: why ? `${why}: ${need}` : need };
      }
      default:
        return { text: '', detail: '' };
    }
  }

  // ------------------------------------------------------------ the model

  class FleetModel {
    // sink: where new samples go ({ append(id, t, available, total),
    // optional drop(id): a row left }: the store, whose keeper fits the
    // series and says so through takeFits); onDrop(row): a row left the fleet;
    // onError(message, error): a row could not be painted (said once per
    // row and error). deferOffscreen: rows out of view wait to be painted
    // (see paintsNow); false where painting is only describing, off the
    // page's main thread (fleet-worker.js), and every row is painted as it
    // changes.
    constructor({
      periodMs,
      sink = null,
      deferOffscreen = true,
      onDrop = () => {},
      onError = (...said) => console.error(...said),
    }) {
      this.periodMs = periodMs;
      this.deferOffscreen = deferOffscreen;
      this.sink = sink;
      this.onDrop = onDrop;
      this.onError = onError;
      this.services = new Map();
      this.rows = new Map();
      this.order = [];
      // The paint plan: rows whose figures changed, rows out of view left
      // to paint later, rows in view (the view says), the selected row.
      this.dirty = new Set();
      this.deferred = new Set();
      this.visible = new Set();
      this.selected = null;
      this.terms = [];
      this.everyRow = false;
      // Whether a row's place in the order moved (sorted at most once a
      // second), and whether every row has a place (false: a row came or
      // went since the last sort).
      this.unsorted = false;
      this.placed = true;
      // Rows whose key changed since the last sort.
      this.moved = new Set();
    }

    // The forecast's rules for the poll period (one object while the
    // period stands: they are asked for with every row judged).
    rules() {
      if (!this.ruled || this.ruled.periodMs !== this.periodMs) {
        this.ruled = {
          periodMs: this.periodMs,
          rules: Object.freeze({ minSamples: MIN_SAMPLES, minSpanMs: MIN_PERIODS * this.periodMs }),
        };
      }
      return this.ruled.rules;
    }

    // ---------------------------------------------------------- services

    addService(url, name = '', now = Date.now()) {
      const service = {
        url,
        name,
        host: new URL(url).host,
        place: this.services.size,
        rows: new Map(),
        // asking (no answer since the page opened), up, waiting, down;
        // since when, and why when down.
        status: 'asking',
        since: now,
        reason: '',
        // When the report now pending was made (null: none pending), and
        // when the last one came.
        pendingSince: null,
        lastReport: 0,
        // While down or waiting: since when it has not answered, and whether
        // it was down (not only waiting) in that time. Once it answers again
        // (recovering): { at, outSince, wasDown } for RECOVERING_PERIODS,
        // until the next report after them; else null.
        outSince: null,
        wasDown: false,
        back: null,
      };
      this.services.set(url, service);
      return service;
    }

    // Makes `services` ([{ url, name }]) the fleet: services not in it go
    // (their rows; what the browser keeps of them is the caller's), new
    // ones come with a row that says they are being asked. Returns the
    // addresses that went.
    setFleet(services, now = Date.now()) {
      const wanted = new Map(services.map((s) => [s.url, s]));
      const gone = [];
      for (const url of [...this.services.keys()]) {
        if (!wanted.has(url)) {
          this.removeService(url);
          gone.push(url);
        }
      }
      services.forEach(({ url, name }, place) => {
        const service = this.services.get(url) || this.addService(url, name, now);
        if (service.name !== name) {
          service.name = name;
          this.markService(service);
        }
        // A new place in the list moves its rows among equals.
        if (service.place !== place) this.placed = false;
        service.place = place;
        // Until its first report a service without kept history has one row
        // without a path, which says what became of the asking.
        if (service.rows.size === 0) this.ensureRow(service, null);
      });
      return gone;
    }

    removeService(url) {
      const service = this.services.get(url);
      if (!service) return;
      this.services.delete(url);
      for (const row of service.rows.values()) this.dropRow(row);
      service.rows.clear();
    }

    dropRow(row) {
      this.rows.delete(row.id);
      row.service.rows.delete(row.path);
      this.dirty.delete(row);
      this.deferred.delete(row);
      this.visible.delete(row);
      if (this.sink && this.sink.drop) this.sink.drop(row.id);
      if (this.selected === row) this.selected = null;
      this.placed = false;
      this.onDrop(row);
    }

    markService(service) {
      for (const row of service.rows.values()) this.dirty.add(row);
    }

    // A row of a stored series (`stored`) shows a summary until its series
    // is read: its samples are not the series', so it is neither fitted nor
    // handed to the store to rewrite.
    ensureRow(service, path, series = null, stored = false) {
      const id = seriesId(service.url, path);
      let row = this.rows.get(id);
      if (row) return row;
      // A service's first row with a path replaces the one that said it had
      // no report yet.
      const placeholder = path !== null && service.rows.get(null);
      if (placeholder) this.dropRow(placeholder);
      row = {
        id,
        service,
        path,
        series: series || new Series(),
        entry: null,
        fit: { state: 'none' },
        stored,
        digested: false,
        // Samples taken for it since the page opened, and as of the
        // keeper's last word: how many samples it then held and had taken.
        appended: 0,
        lengthAt: 0,
        takenAt: 0,
        sparkDirty: true,
        detailDirty: false,
        key: [GROUP.none, 0, 0],
        hidden: false,
        paintedAt: -Infinity,
        due: false,
        painted: null,
        paintError: null,
        errorSince: 0,
        // Samples taken after its fit.
        afterFit: 0,
        // Whether its history came from storage (its sparkline wants the
        // stored digest).
        fromStore: stored,
      };
      this.rows.set(id, row);
      this.dirty.add(row);
      this.placed = false;
      service.rows.set(path, row);
      return row;
    }

    // What the browser keeps becomes rows at once, before the services are
    // asked anything: a row shows the keeper's last day of its series (for
    // a stored series not read yet, the summary's newest sample and the
    // samples since) and its forecast as last fitted. Returns the rows
    // whose stored series has no fit, worth reading before the first paint.
    adoptOpening(opening) {
      const unfitted = [];
      for (const [id, known] of opening) {
        const at = id.indexOf('\u0000');
        const service = this.services.get(id.slice(0, at));
        if (!service) continue;
        const row = this.ensureRow(service, id.slice(at + 1), known.series, known.stored);
        row.fromStore = true;
        row.lengthAt = known.length;
        row.fit = known.fit || { state: 'none' };
        if (known.stored && row.fit.state === 'none') unfitted.push(row);
      }
      return unfitted;
    }

    // The services of `opening` (kept history) in none of `lists` whose
    // newest sample is older than UNSEEN_MS: their history may go.
    unseen(opening, lists, now = Date.now()) {
      const listed = new Set(lists.flatMap((list) => list.map((s) => s.url)));
      const newest = new Map();
      for (const [id, known] of opening) {
        const url = id.slice(0, id.indexOf('\u0000'));
        if (listed.has(url)) continue;
        const last = known.series.length > 0 ? known.series.lastTime : 0;
        newest.set(url, Math.max(newest.get(url) ?? 0, last));
      }
      return [...newest].filter(([, last]) => now - last > UNSEEN_MS).map(([url]) => url);
    }

    // The last day of a row from storage, for its sparkline.
    takeDigest(row, digest) {
      if (!digest || this.rows.get(row.id) !== row) return;
      row.series = joined(digest, row.series);
      row.sparkDirty = true;
      this.dirty.add(row);
    }

    // What the keeper says changed (SeriesKeeper.changes): a row's fit, how
    // many samples it holds, whether its stored series is still to be read.
    takeFits(changes) {
      for (const { id, fit: fitted, length, taken, fittedTaken, stored, last } of changes) {
        const row = this.rows.get(id);
        if (!row) continue;
        // A series read from storage may hold a newer sample than the row
        // was shown (one stored without a summary's).
        if (last && row.series.append(last[0], last[1], last[2])) row.sparkDirty = true;
        row.fit = fitted;
        row.lengthAt = length;
        row.takenAt = taken;
        row.afterFit = Math.max(0, row.appended - fittedTaken);
        if (row.stored && !stored) row.detailDirty = true;
        row.stored = stored;
        this.dirty.add(row);
      }
    }

    // How many samples a row's series holds.
    samplesOf(row) {
      return row.lengthAt + row.appended - row.takenAt;
    }

    // ---------------------------------------------------------- what the schedule says

    reportAsked(url, time) {
      const service = this.services.get(url);
      if (service) service.pendingSince = time;
    }

    // A report came: the service is up, its paths become rows (paths it no
    // longer reports leave the list; their history stays).
    takeReport(url, entries, time) {
      const service = this.services.get(url);
      if (!service) return;
      service.pendingSince = null;
      service.lastReport = time;
      if (service.outSince !== null) {
        service.back = { at: time, outSince: service.outSince, wasDown: service.wasDown };
        service.outSince = null;
      } else if (service.back !== null && time - service.back.at >= RECOVERING_PERIODS * this.periodMs) {
        service.back = null;
      }
      this.setStatus(url, 'up', '', time);
      const paths = new Set();
      for (const entry of Array.isArray(entries) ? entries : []) {
        if (entry === null || typeof entry !== 'object') continue;
        const path = typeof entry.path === 'string' ? entry.path : String(entry.path);
        if (paths.has(path)) continue;
        paths.add(path);
        const row = service.rows.get(path) || this.ensureRow(service, path);
        const failed = hasError(entry);
        if (!failed) row.errorSince = 0;
        else if (!hasError(row.entry)) row.errorSince = time;
        // What the row reads of the report, copied into an object of its
        // own: the parsed report is let go young, thousands of them a round.
        const kept = row.entry || (row.entry = {});
        kept.path = path;
        kept.error = entry.error;
        kept.totalBytes = entry.totalBytes;
        kept.availableBytes = entry.availableBytes;
        kept.percentUsed = entry.percentUsed;
        // A file system of size 0 (/proc, /sys) has nothing to forecast.
        if (
          !failed &&
          typeof entry.availableBytes === 'number' &&
          typeof entry.totalBytes === 'number' &&
          entry.totalBytes > 0
        ) {
          if (row.series.append(time, entry.availableBytes, entry.totalBytes)) {
            row.appended += 1;
            row.afterFit += 1;
            if (this.sink) this.sink.append(row.id, time, entry.availableBytes, entry.totalBytes);
            if (row.series.length >= SHOWN_MAX) {
              row.series = row.series.digest(row.series.lastTime - SHOWN_SPAN_MS, SHOWN_SLOT_MS);
            }
            row.sparkDirty = true;
          }
        }
        this.dirty.add(row);
      }
      for (const row of [...service.rows.values()]) if (!paths.has(row.path)) this.dropRow(row);
    }

    // The report failed (down), or /health answered while it is pending
    // (waiting), or said the service is gone (down).
    setStatus(url, status, reason, time) {
      const service = this.services.get(url);
      if (!service) return;
      if (status === 'down') service.pendingSince = null;
      if (service.status === status && service.reason === reason) return;
      if (service.status !== status)
        service.since = status === 'waiting' && service.pendingSince !== null ? service.pendingSince : time;
      if (status === 'down' || status === 'waiting') {
        if (service.outSince === null) {
          service.outSince = service.since;
          service.wasDown = false;
        }
        if (status === 'down') service.wasDown = true;
        service.back = null;
      }
      service.status = status;
      service.reason = reason;
      this.markService(service);
    }

    // Each tick: rows whose texts move with the clock (how long a report is
    // pending, the countdown of a service that stopped answering) are
    // painted again.
    tick(now = Date.now()) {
      for (const service of this.services.values()) {
        if (service.status === 'waiting' || service.status === 'down') this.markService(service);
      }
      return this.dueDeferred(now);
    }

    // ---------------------------------------------------------- a row's figures

    // What a row stands for now: its state, its newest figures and its
    // forecast judged for `now` (so that a row whose service stopped
    // answering counts down from its last fit). `light`: the forecast's
    // state and time to full only (judgeState), enough for the order, the
    // filter and the paint plan.
    figures(row, now, light = false) {
      const { entry, series, service } = row;
      const error = hasError(entry) ? entry.error : null;
      const empty = sizeless(entry) && error === null;
      const last = series.length - 1;
      const figures = error === null && !empty && last >= 0;
      const available = figures ? series.available[last] : 0;
      const total = figures ? series.total[last] : 0;
      const percent = figures
        ? entry && typeof entry.percentUsed === 'number'
          ? entry.percentUsed
          : total > 0
            ? ((total - available) / total) * 100
            : 0
        : 0;
      let state;
      if (service.status === 'down' || service.status === 'waiting') state = service.status;
      else if (error !== null) state = 'error';
      else if (empty) state = 'empty';
      else if (service.back !== null) state = 'recovering';
      else if (figures) state = 'ok';
      else state = service.status === 'asking' ? 'asking' : 'nodata';
      // Only a fill, or a fit beside a cycle of clean-ups, says something
      // else at another moment: any other fit is its own judgement (and
      // most rows, judged with every render, are neither).
      let result = NONE;
      if (figures && (row.fit.state === 'filling' || row.fit.cycle)) {
        result = light
          ? judgeState(row.fit, now, this.rules(), row.judged || (row.judged = {}))
          : judge(row.fit, now, this.rules());
      } else if (figures) {
        result = row.fit;
      }
      // A trend still collecting counts the samples taken since its fit.
      if (result.state === 'collecting' && row.afterFit > 0) {
        result = { ...result, samples: result.samples + row.afterFit, spanMs: series.lastTime - result.since };
      }
      return { error, figures, empty, available, total, percent, state, result };
    }

    // Where a row goes (see GROUP), in `into`. Times to full count in steps
    // of 5 % and percentages as shown, so that rows trade places for a real
    // difference, not for every new sample.
    keyOf(row, f, into = [0, 0, 0]) {
      const { result } = f;
      let soon = 1e9;
      if (result.state === 'full') soon = -1;
      else if (result.state === 'filling') soon = Math.round(Math.log1p(result.etaMs / 1000) / Math.log(1.05));
      const used = -Math.round(f.percent * 10);
      if (f.state === 'down' || f.state === 'waiting') return setKey(into, GROUP.trouble, row.service.since, soon);
      if (f.state === 'error') return setKey(into, GROUP.trouble, row.errorSince, 1e9);
      if (f.state === 'empty') return setKey(into, GROUP.sizeless, 0, 0);
      if (!f.figures) return setKey(into, GROUP.none, 0, 0);
      if (soon < 1e9) return setKey(into, GROUP.filling, soon, used);
      return setKey(into, GROUP.figures, used, 0);
    }

    // The row of a service that says how long its report has been pending
    // (the others say "waiting"), or how long it was out once it is back:
    // its first path of those that `count` (a failing path or one of size
    // 0 says something else when the service is back).
    leads(row, count = () => true) {
      for (const other of row.service.rows.values()) {
        if (other === row || !count(other)) continue;
        if (row.path === null || (other.path !== null && other.path < row.path)) return false;
      }
      return true;
    }

    // Everything a row shows, as text and attributes: what the view paints.
    describe(row, f, now) {
      const { service } = row;
      const when = (time) => formatClock(time, now);
      let status = '';
      const noReport = row.path === null ? ', no report yet' : '';
      if (f.state === 'down') {
        status = `down: ${service.reason}${noReport || `, since ${when(service.since)}`}`;
      } else if (f.state === 'waiting') {
        const pending = service.pendingSince ?? service.since;
        status = this.leads(row)
          ? `waiting ${formatDuration(now - pending)} on a file system${noReport || `, since ${when(pending)}`}`
          : 'waiting';
      } else if (f.state === 'recovering') {
        const { at, outSince, wasDown } = service.back;
        const out = formatDuration(at - outSince, 60e3);
        status = `back since ${when(at)}`;
        const figured = ({ entry }) => !hasError(entry) && !sizeless(entry);
        if (this.leads(row, figured)) status += wasDown ? `, down ${out}` : `, waited ${out} on a file system`;
      } else if (f.state === 'asking' || service.status === 'asking') {
        status = 'asking…';
      } else if (f.state === 'error') {
        status = `failing since ${when(row.errorSince)}`;
      } else if (f.state === 'empty') {
        status = 'no size: a virtual file system';
      } else if (f.state === 'nodata') {
        status = 'no figures yet';
      }
      const stale =
        service.status === 'down' || service.status === 'waiting'
          ? service.lastReport || (row.series.length > 0 ? row.series.lastTime : 0)
          : null;
      const told = f.figures ? describeForecast(f.result, now, stale || null) : { text: '', detail: '' };
      const shown = Math.min(100, Math.max(0, f.percent));
      return {
        name: service.name || service.host,
        title: service.url,
        path: row.path,
        state: f.state,
        status,
        stale: stale !== null,
        error: f.error,
        figures: f.figures,
        level: f.figures ? (f.percent >= 90 ? 'critical' : f.percent >= 75 ? 'high' : 'normal') : null,
        percent: f.figures ? shown.toFixed(1) : null,
        sizes: f.figures ? `${formatBytes(f.available)} free of ${formatBytes(f.total)}` : '',
        forecast: f.figures ? f.result.state : null,
        fullAt: f.result.state === 'filling' ? Math.round(f.result.fullAt) : null,
        since: f.result.since !== undefined ? Math.round(f.result.since) : null,
        samples: this.samplesOf(row),
        updated: service.lastReport || null,
        serviceStatus: service.status,
        stored: row.stored,
        eta: told.text,
        etaDetail: told.detail,
        label: `${service.name || service.url} ${row.path ?? ''}: ${told.text || f.error || status}`,
        hidden: row.hidden,
      };
    }

    // ---------------------------------------------------------- the paint plan

    // Whether a row is painted now: in view, selected or filtered, or its
    // service not up (down, waiting and for how long: the few rows that
    // need a look); out of view, when what it says changes kind (its state,
    // such as back up after down, or its forecast's state) or dueDeferred
    // says it is due. (A service's first report, which takes its rows from
    // "asking" to up, changes no kind: on opening, every row would be
    // painted in one round.)
    paintsNow(row, f) {
      if (!this.deferOffscreen) return true;
      if (row.due || this.everyRow || this.visible.has(row) || row === this.selected || this.terms.length > 0)
        return true;
      if (row.service.status !== 'up' || row.painted === null) return true;
      if (row.painted.state === 'asking' && f.state === 'ok') return false;
      return row.painted.state !== f.state || row.painted.forecast !== f.result.state;
    }

    // Rows out of view painted OFFSCREEN_PERIODS ago or more are due, as
    // many a tick as keep that pace for all of them. Returns whether any is.
    dueDeferred(now, tickMs = Math.min(1000, this.periodMs / 4)) {
      const spanMs = OFFSCREEN_PERIODS * this.periodMs;
      let budget = Math.ceil((this.deferred.size * tickMs) / spanMs);
      for (const row of this.deferred) {
        if (budget === 0) break;
        if (now - row.paintedAt < spanMs) continue;
        row.due = true;
        this.deferred.delete(row);
        this.dirty.add(row);
        budget -= 1;
      }
      return this.dirty.size > 0;
    }

    // Paints the dirty rows that paint now with paint(row, described),
    // defers the others, and keeps their places in the order up to date;
    // stops when overdue() says the slice is over. A row whose painting
    // throws is skipped: the others still paint, and onError hears of it
    // once, not with every poll.
    render(paint, now, overdue = () => false) {
      for (const row of this.dirty) {
        this.dirty.delete(row);
        const before = row.key;
        const f = this.figures(row, now, true);
        // Two key arrays a row, taking turns (one a row a render would be
        // thousands of objects a round).
        row.key = this.keyOf(row, f, row.spareKey || [0, 0, 0]);
        row.spareKey = before;
        if (this.paintsNow(row, f)) {
          this.deferred.delete(row);
          this.paintRow(paint, row, this.figures(row, now), now);
        } else {
          this.deferred.add(row);
        }
        if (!sameKey(row.key, before)) {
          this.unsorted = true;
          this.moved.add(row);
        }
        if (overdue()) break;
      }
      return this.dirty.size > 0;
    }

    paintRow(paint, row, f, now) {
      row.paintedAt = now;
      row.due = false;
      row.painted = { state: f.state, forecast: f.result.state };
      row.hidden = !this.matches(row, f);
      if (row === this.selected) row.detailDirty = true;
      try {
        paint(row, this.describe(row, f, now));
        row.paintError = null;
      } catch (error) {
        const said = String(error && error.message);
        if (row.paintError !== said) {
          row.paintError = said;
          this.onError(`fleet: painting the row of ${row.service.url} ${row.path ?? '(no report yet)'}:`, error);
        }
      }
    }

    // Every row painted now, whatever the plan (the filter reads what rows
    // show).
    paintAll(paint, now) {
      for (const row of this.rows.values()) this.dirty.add(row);
      this.deferred.clear();
      this.everyRow = true;
      try {
        this.render(paint, now);
      } finally {
        this.everyRow = false;
      }
    }

    // The rows in order: by key, then as the fleet lists the services, then
    // by path. Numbers and plain string order only: this runs with
    // hundreds of rows.
    // Rows whose keys did not change since the last sort are still in
    // order among themselves: only the moved ones are sorted, and merged
    // in (thousands of rows, a few of which move each second).
    sort() {
      if (!this.placed || this.moved.size > this.order.length / 4) {
        this.order = this.sorted();
      } else {
        const moved = [...this.moved].filter((row) => this.rows.get(row.id) === row).sort(compareRows);
        const order = [];
        let at = 0;
        for (const row of this.order) {
          if (this.moved.has(row)) continue;
          while (at < moved.length && compareRows(moved[at], row) < 0) order.push(moved[at++]);
          order.push(row);
        }
        while (at < moved.length) order.push(moved[at++]);
        this.order = order;
      }
      this.moved.clear();
      this.unsorted = false;
      this.placed = true;
      return this.order;
    }

    sorted() {
      return [...this.rows.values()].sort(compareRows);
    }

    // ---------------------------------------------------------- filter and counts

    // Words, all of which a row must match: a state word (or "state:WORD")
    // matches a row in that state, of a service in that state, or with that
    // forecast, exactly; any other word is looked for in the service's name
    // and address and the row's path.
    setFilter(text) {
      this.terms = String(text)
        .toLowerCase()
        .split(/\s+/)
        .filter((t) => t !== '')
        .map((t) => {
          const word = t.startsWith('state:') ? t.slice(6) : t;
          return STATE_WORDS.has(word) || t.startsWith('state:') ? { state: word } : { text: t };
        });
    }

    // Which rows the filter leaves in, for every row now, without painting
    // any (what a row says does not depend on the filter).
    applyFilter(now) {
      for (const row of this.rows.values()) row.hidden = !this.matches(row, this.figures(row, now, true));
    }

    matches(row, f) {
      if (this.terms.length === 0) return true;
      const { service } = row;
      for (const term of this.terms) {
        if (term.state !== undefined) {
          if (term.state !== f.state && term.state !== service.status && term.state !== f.result.state) return false;
        } else {
          const text = `${service.name} ${service.url} ${row.path ?? ''}`.toLowerCase();
          if (!text.includes(term.text)) return false;
        }
      }
      return true;
    }

    // What the alert engine (alerts.js) judges: every service and its rows
    // with a path, their newest figures and their forecasts at `now`. A fit
    // that judging at `now` cannot bring within horizonMs of full is handed
    // over as it is (a fit that is not a fill, a fill further off): judging
    // every row each second would be most of the cost of the alerts.
    snapshot(now, horizonMs = Infinity) {
      const rules = this.rules();
      // The engine keeps no reference to what it is given: the objects of
      // the last snapshot are filled again (a new snapshot a second of
      // hundreds of rows would be most of the page's garbage).
      const services = [];
      for (const service of this.services.values()) {
        const snap = service.snap || (service.snap = { id: service.url, rows: [] });
        const { rows } = snap;
        rows.length = 0;
        for (const row of service.rows.values()) {
          if (row.path === null) continue;
          const { entry, series, fit: fitted } = row;
          const error = hasError(entry) ? entry.error : null;
          const last = series.length - 1;
          const figures = error === null && !sizeless(entry) && last >= 0;
          const judged = fitted.state === 'filling' && !(fitted.fullAt - now > horizonMs);
          const told = row.snap || (row.snap = { path: row.path });
          told.error = error;
          told.available = figures ? series.available[last] : null;
          told.total = figures ? series.total[last] : null;
          told.percent = figures && typeof entry?.percentUsed === 'number' ? entry.percentUsed : undefined;
          told.forecast = !figures
            ? null
            : judged
              ? judgeState(fitted, now, rules, told.judged || (told.judged = {}))
              : fitted;
          rows.push(told);
        }
        const answering = service.status === 'up' || service.status === 'asking';
        snap.name = service.name || service.host;
        snap.status = service.status;
        snap.since = answering ? undefined : service.since;
        snap.reason = service.reason;
        // A row with a path comes of a report, this visit's or a kept one.
        snap.reported = service.lastReport > 0 || rows.length > 0;
        services.push(snap);
      }
      return { now, services };
    }

    counts() {
      const tally = { up: 0, down: 0, waiting: 0, asking: 0, rows: this.rows.size, shown: 0 };
      for (const service of this.services.values()) tally[service.status] += 1;
      // Without a filter every row is shown (painting says whether one matches).
      if (this.terms.length === 0) tally.shown = this.rows.size;
      else for (const row of this.rows.values()) if (!row.hidden) tally.shown += 1;
      return tally;
    }
  }

  return Object.freeze({
    FleetModel,
    parseFleet,
    fleetText,
    sameFleet,
    chooseFleet,
    breaks,
    keptInPlace,
    joined,
    describeForecast,
    seriesId,
    STATE_WORDS,
    GROUP,
    UNSEEN_MS,
    MIN_PERIODS,
    MIN_SAMPLES,
  });
});
