// The fleet's history in IndexedDB, and its series in memory.
//
// Five object stores:
//   series   key id, value { id, savedAt, length, t, available, total }: a series as
//            last thinned, rewritten about every FOLD_MS, a few at a time
//            (total is one number while the size has not changed)
//   summary  key id, value { id, savedAt, length, time, available, total, fit }:
//            written with the series (every series has one), what its row
//            shows and the list of series the page opens on: the newest
//            sample and the forecast's fit (OrvaneForecast.fit), a couple of
//            hundred bytes
//   digest   key id, value { id, length, t, available, total }: written with
//            the series, the samples of its last day that a sparkline needs
//            (Series.digest), a few kilobytes
//   recent   key the time of writing, value { ids, t, available, total }:
//            every sample taken since the one before, all series together
//   alerts   key a number from 1 up, value an event of the page's alerts
//            (alerts.js: fired, raised, lowered, resolved), appended as
//            they come, read back newest first, dropped once older than
//            the page keeps them
// so a poll round costs a couple of writes whatever the fleet's size, and
// the larger rewrites are spread over time. A `recent` record goes once
// every series has been rewritten after it.
// A series id is the service's base URL, a NUL, and the path; every id of
// a service falls in [url + "\0", url + "\u0001").
//
// Two halves. The keeper owns the series and the database: it opens and
// upgrades the database, holds every row's series (series-keeper.js: the
// samples taken in, the stored series read back and joined with them, the
// fits), rewrites each series thinned on its own schedule with its digest
// and summary, and answers each batch of samples with what changed (fits,
// counts). It runs in a dedicated worker, so that the page holds of a row
// only what it shows and neither fits nor clones weeks of samples; the
// page opens on the summaries and the recent records as the keeper reads
// them, asks for the digests of the rows in view and for the whole series
// of the row whose chart is open, and the keeper reads the stored series
// in the background. The arrays cross between page and worker transferred,
// not copied. Where the worker cannot open the database (or cannot be
// made, or ?worker=0), the same code runs on the page. The Store, on the
// page, collects the samples and hands them over every FLUSH_MS.
(function (root) {
  'use strict';

  // Samples go to the keeper this long after the first of a burst (their
  // fits come back for the render that paints them), and are written
  // within FLUSH_MS.
  const SEND_MS = 100;
  const FLUSH_MS = 2000;
  const FOLD_MS = 10 * 60e3;
  // Series rewritten in one flush at most: a whole fleet's worth at once
  // would be one long task of the keeper's, and one long transaction (40
  // every 2 s rewrites 8,000 series within 7 minutes).
  const FOLDS_PER_FLUSH = 40;
  // Stored series read into memory at a time, in the background.
  const READ_BATCH = 16;
  // What a digest keeps: the last day, in slots about as wide as a
  // sparkline's pixel column (a day over 120 pixels is 12 minutes each).
  const SUMMARY_SPAN_MS = 24 * 3600e3;
  const SUMMARY_SLOT_MS = 15 * 60e3;

  function seriesId(service, path) {
    return `${service}\u0000${path}`;
  }

  function splitId(id) {
    const at = id.indexOf('\u0000');
    return { service: id.slice(0, at), path: id.slice(at + 1) };
  }

  // The keeper: the database's side and the series, given the Series and
  // SeriesKeeper classes, the digest's span and slot, the fold period and
  // how many folds a batch may carry; self-contained, for the worker is made
  // from its source. `notify(changes)` hears of fits made away from any
  // call (series read in the background). Returns handle(op, args) ->
  // Promise of { result, transfer }, `transfer` the buffers the result may
  // give away.
  function keeper(Series, SeriesKeeper, { spanMs, slotMs, flushMs, foldMs, foldsPerBatch, readBatch }, notify) {
    const DB_NAME = 'orvane-fleet';
    const DB_VERSION = 4;
    let db = null;
    // The series in memory; id -> when its next rewrite is due, and when it
    // was last rewritten (for every series known, shown or not: the recent
    // records keep the samples of a series until it is rewritten after them).
    let series = null;
    const due = new Map();
    const savedAt = new Map();
    // Ids in storage (a summary read, or a rewrite made), and the services
    // the page shows (null: every one).
    const stored = new Set();
    let shown = null;
    let reading = false;
    // The pause of the background reading, once the page has started it.
    let readPauseMs = null;
    // Samples taken and not written yet, the last record's key, the write
    // under way, and the last write that failed (said with the next answer).
    let unwritten = [];
    let lastKey = 0;
    let writeTimer = null;
    let writing = Promise.resolve();
    let writeFailure = null;

    const serviceRange = (service) => IDBKeyRange.bound(`${service}\u0000`, `${service}\u0001`, false, true);
    const mine = (service) => (id) => id.startsWith(`${service}\u0000`);
    const serviceOf = (id) => id.slice(0, id.indexOf('\u0000'));
    const isShown = (id) => shown === null || shown.has(serviceOf(id));

    function request(req) {
      return new Promise((resolve, reject) => {
        req.onsuccess = () => resolve(req.result);
        req.onerror = () => reject(req.error);
      });
    }

    function done(tx) {
      return new Promise((resolve, reject) => {
        tx.oncomplete = () => resolve();
        tx.onabort = () => reject(tx.error || new Error('transaction aborted'));
        tx.onerror = () => reject(tx.error);
      });
    }

    // A series as stored, from its arrays (with whatever room they carry).
    function record(id, values, at) {
      const { length, t, available, total } = values;
      const size = length > 0 ? total[0] : 0;
      const constant = total.subarray(0, length).every((value) => value === size);
      return { id, savedAt: at, length, t, available, total: constant ? size : total };
    }

    // The newest sample of `values` (null: none; its total may be one
    // number), how many samples the whole series holds, and its fit.
    function summaryOf(id, values, at, length, fitted) {
      const summary = { id, savedAt: at, length };
      if (values && values.length > 0) {
        const last = values.length - 1;
        const total = typeof values.total === 'number' ? values.total : values.total[last];
        Object.assign(summary, { time: values.t[last], available: values.available[last], total });
      }
      if (fitted) summary.fit = fitted;
      return summary;
    }

    function digestOf(values) {
      return values.digest(values.lastTime - spanMs, slotMs);
    }

    function digestRecord(id, values) {
      const digest = digestOf(values);
      const { savedAt: unused, ...kept } = record(id, { length: digest.length, ...digest.arrays() }, 0);
      return kept;
    }

    function seriesOf(kept) {
      const total = typeof kept.total === 'number' ? new Float64Array(kept.t.length).fill(kept.total) : kept.total;
      return Series.from(kept.t, kept.available, total, kept.length);
    }

    // Summaries of the second version held the digest too: it moves to a
    // record of its own. A series kept before there were summaries gets an
    // empty one, without a fit, so that its row is read before the first
    // paint; it is summarised at its next rewrite.
    function upgradeSummaries(tx) {
      const summaries = tx.objectStore('summary');
      const digests = tx.objectStore('digest');
      const summarised = new Set();
      const old = summaries.openCursor();
      old.onsuccess = () => {
        const cursor = old.result;
        if (cursor) {
          const { id, savedAt: at, length, digestLength, t, available, total, fit: fitted } = cursor.value;
          summarised.add(id);
          const digest = { id, length: digestLength ?? t.length, t, available, total };
          digests.put(digest);
          cursor.update(summaryOf(id, digest, at, length, fitted));
          cursor.continue();
          return;
        }
        const keys = tx.objectStore('series').openKeyCursor();
        keys.onsuccess = () => {
          const key = keys.result;
          if (!key) return;
          if (!summarised.has(key.key)) summaries.put(summaryOf(key.key, null, 0, 0, null));
          key.continue();
        };
      };
    }

    async function open() {
      const req = indexedDB.open(DB_NAME, DB_VERSION);
      req.onupgradeneeded = (event) => {
        const created = req.result;
        if (event.oldVersion < 1) {
          created.createObjectStore('series', { keyPath: 'id' });
          created.createObjectStore('recent');
        }
        if (event.oldVersion < 2) created.createObjectStore('summary', { keyPath: 'id' });
        if (event.oldVersion < 3) created.createObjectStore('digest', { keyPath: 'id' });
        if (event.oldVersion < 4) created.createObjectStore('alerts', { autoIncrement: true });
        if (event.oldVersion >= 1 && event.oldVersion < 3) upgradeSummaries(req.transaction);
      };
      db = await request(req);
      // A newer page in another tab cannot upgrade the database while this
      // connection is open: it is closed (this page's writes fail from then
      // on) rather than leave that tab loading until this one is closed.
      db.onversionchange = () => db.close();
    }

    const buffers = (records) => [
      ...new Set(
        records.flatMap(({ t, available, total }) =>
          [t, available, total].filter((values) => ArrayBuffer.isView(values)).map((values) => values.buffer),
        ),
      ),
    ];

    // One transaction: a record of recent samples, rewrites ("folds": a
    // series' arrays, its savedAt and its fit) and the recent records
    // older than `dropBefore`.
    function write({ recent, folds = [], dropBefore = null }) {
      const tx = db.transaction(['series', 'summary', 'digest', 'recent'], 'readwrite');
      if (recent) {
        const { key, ...batch } = recent;
        tx.objectStore('recent').put(batch, key);
      }
      for (const fold of folds) {
        const values = Series.from(fold.t, fold.available, fold.total, fold.length);
        tx.objectStore('series').put(record(fold.id, fold, fold.savedAt));
        tx.objectStore('summary').put(summaryOf(fold.id, values, fold.savedAt, fold.length, fold.fit));
        tx.objectStore('digest').put(digestRecord(fold.id, values));
        stored.add(fold.id);
        savedAt.set(fold.id, fold.savedAt);
      }
      if (dropBefore !== null) tx.objectStore('recent').delete(IDBKeyRange.upperBound(dropBefore, true));
      return done(tx);
    }

    async function read(name, ids) {
      const store = db.transaction([name], 'readonly').objectStore(name);
      return (await Promise.all(ids.map((id) => request(store.get(id))))).filter(Boolean);
    }

    // The samples a new series starts with that storage may already hold
    // a series for (a service shown again): it is read and joined first,
    // by the background reading (again, if it has ended).
    function known(id) {
      if (series.has(id) || !stored.has(id)) return;
      series.know(id, null, 0);
      if (readPauseMs !== null && !reading) loadAll(readPauseMs).catch(() => {});
    }

    // What the page opens on, for each series: the last day of what the
    // keeper holds of it (for a stored one not read yet, the samples of the
    // recent records; without any, the summary's newest sample), whether
    // its stored series is still to be read, how many samples it holds, its
    // fit. In columns, the samples of all in three arrays (series i's from
    // offsets[i] to offsets[i + 1]): thousands of series cross as a few
    // buffers, not three each.
    async function opening(rules, now) {
      series = new SeriesKeeper(rules);
      const tx = db.transaction(['summary', 'recent'], 'readonly');
      const [summaries, batches] = await Promise.all([
        request(tx.objectStore('summary').getAll()),
        request(tx.objectStore('recent').getAll()),
      ]);
      const newest = new Map();
      for (const summary of summaries) {
        const { id } = summary;
        stored.add(id);
        series.know(id, summary.fit || null, summary.length, summary.time ?? -Infinity);
        if (summary.time !== undefined) newest.set(id, summary);
        // Spread over the fold period, so the rewrites do not all fall due together.
        due.set(id, now + Math.random() * foldMs);
        savedAt.set(id, summary.savedAt > 0 ? summary.savedAt : -Infinity);
      }
      // In the order written; a series' samples come in time order.
      for (const batch of batches) {
        for (let i = 0; i < batch.ids.length; i += 1) {
          const id = batch.ids[i];
          if (!savedAt.has(id)) savedAt.set(id, -Infinity);
          series.take(id, batch.t[i], batch.available[i], batch.total[i], false);
        }
      }
      series.fitNew();
      series.changes();
      const ids = [...series.kept.keys()];
      const shownOf = ids.map((id) => {
        const kept = series.get(id);
        if (kept.series.length > 0) return digestOf(kept.series);
        const shownSeries = new Series(1);
        const summary = newest.get(id);
        if (summary) shownSeries.append(summary.time, summary.available, summary.total);
        return shownSeries;
      });
      const offsets = new Uint32Array(ids.length + 1);
      shownOf.forEach((values, i) => {
        offsets[i + 1] = offsets[i] + values.length;
      });
      const columns = ['t', 'available', 'total'].map((key) => {
        const out = new Float64Array(offsets[ids.length]);
        shownOf.forEach((values, i) => out.set(values[key].subarray(0, values.length), offsets[i]));
        return out;
      });
      const [t, available, total] = columns;
      const result = {
        ids,
        fits: ids.map((id) => series.get(id).fit),
        lengths: ids.map((id) => series.get(id).length),
        stored: ids.map((id) => series.get(id).stored),
        offsets,
        t,
        available,
        total,
      };
      return { result, transfer: [offsets.buffer, ...columns.map((column) => column.buffer)] };
    }

    // Reads the stored series of `ids` (those not read yet) into memory and
    // fits them.
    async function load(ids, now = Date.now()) {
      const wanted = ids.filter((id) => {
        const kept = series.get(id);
        return kept && kept.stored;
      });
      if (wanted.length === 0) return;
      const records = await read('series', wanted);
      const byId = new Map(records.map((kept) => [kept.id, kept]));
      for (const id of wanted) {
        const kept = byId.get(id);
        if (kept && !savedAt.has(id)) savedAt.set(id, kept.savedAt);
        series.adopt(id, kept ? seriesOf(kept) : null, now);
      }
    }

    // Every stored series of the services shown, read a batch at a time;
    // what each batch changed goes to the page as it is fitted.
    async function loadAll(pauseMs) {
      readPauseMs = pauseMs;
      if (reading) return;
      reading = true;
      try {
        for (;;) {
          const left = series.unread().filter(isShown).slice(0, readBatch);
          if (left.length === 0) return;
          await load(left);
          notify(series.changes());
          await new Promise((resolve) => setTimeout(resolve, pauseMs));
        }
      } finally {
        reading = false;
      }
    }

    // A batch of samples from the page ({ ids, t, available, total }, or
    // null), taken into the series at once; what that changed is the
    // answer. The samples are written every flushMs as one record of
    // recent samples, with the series due for a rewrite rewritten (thinned)
    // and the records that every series has been rewritten after dropped;
    // `now` written (the page going away) at once.
    async function take(batch, now = Date.now(), atOnce = false) {
      if (batch) {
        for (let i = 0; i < batch.ids.length; i += 1) {
          const id = batch.ids[i];
          unwritten.push([id, batch.t[i], batch.available[i], batch.total[i]]);
          if (!isShown(id)) continue;
          known(id);
          if (!savedAt.has(id)) savedAt.set(id, -Infinity);
          if (!due.has(id)) due.set(id, now + Math.random() * foldMs);
          series.take(id, batch.t[i], batch.available[i], batch.total[i]);
        }
      }
      if (atOnce) await writeDue(now);
      else if (writeTimer === null) writeTimer = setTimeout(() => writeDue(Date.now()).catch(() => {}), flushMs);
      const failure = writeFailure;
      writeFailure = null;
      return { changes: series.changes(), failure };
    }

    function writeDue(now) {
      clearTimeout(writeTimer);
      writeTimer = null;
      const pending = unwritten;
      unwritten = [];
      let recent = null;
      if (pending.length > 0) {
        lastKey = Math.max(now, lastKey + 1);
        recent = {
          key: lastKey,
          ids: pending.map((sample) => sample[0]),
          t: Float64Array.from(pending, (sample) => sample[1]),
          available: Float64Array.from(pending, (sample) => sample[2]),
          total: Float64Array.from(pending, (sample) => sample[3]),
        };
      }
      const folds = foldsDue(now, foldsPerBatch, (id) => due.get(id) <= now);
      for (const fold of folds) savedAt.set(fold.id, now);
      let oldestSave = now;
      for (const at of savedAt.values()) oldestSave = Math.min(oldestSave, at);
      const dropBefore = oldestSave > 0 ? oldestSave : null;
      if (!recent && folds.length === 0) return writing;
      writing = writing
        .catch(() => {})
        .then(() => write({ recent, folds, dropBefore }))
        .catch((error) => {
          writeFailure = String((error && error.message) || error);
          throw error;
        });
      return writing;
    }

    // The series due (`isDue(id)`), at most `most`, thinned (unless
    // `thin` is false), as rewrites.
    function foldsDue(now, most, isDue, thin = true) {
      const folds = [];
      if (!series) return folds;
      for (const [id, kept] of series.kept) {
        if (folds.length >= most) break;
        if (kept.stored || kept.series.length === 0 || !isShown(id) || !isDue(id)) continue;
        if (thin) series.thin(id, now);
        due.set(id, now + foldMs);
        if (kept.series.length === 0) continue;
        folds.push({ id, savedAt: now, length: kept.series.length, ...kept.series.arrays(), fit: kept.fit });
      }
      return folds;
    }

    // Every series held rewritten now as it is, in one transaction (for
    // tests: the keeper rewrites a few at a time, thinned).
    async function rewriteAll(now = Date.now()) {
      const folds = foldsDue(now, Infinity, () => true, false);
      await write({ folds });
      return series.changes();
    }

    // The whole series of `id` (read first if it is still in storage), as
    // arrays of its own; null without one.
    async function whole(id) {
      if (!series.has(id)) return null;
      await load([id]);
      const kept = series.get(id);
      if (!kept || kept.series.length === 0) return null;
      notify(series.changes());
      const values = { length: kept.series.length, ...kept.series.arrays() };
      return { result: values, transfer: [values.t.buffer, values.available.buffer, values.total.buffer] };
    }

    // Deletes a service's series, and its samples from the records of
    // recent ones (rewritten without them).
    function removeService(service) {
      const isMine = mine(service);
      for (const map of [due, savedAt]) for (const id of [...map.keys()]) if (isMine(id)) map.delete(id);
      unwritten = unwritten.filter(([id]) => !isMine(id));
      for (const id of [...stored]) if (isMine(id)) stored.delete(id);
      if (series) for (const id of [...series.kept.keys()]) if (isMine(id)) series.drop(id);
      const tx = db.transaction(['series', 'summary', 'digest', 'recent'], 'readwrite');
      for (const name of ['series', 'summary', 'digest']) tx.objectStore(name).delete(serviceRange(service));
      const cursor = tx.objectStore('recent').openCursor();
      cursor.onsuccess = () => {
        const at = cursor.result;
        if (!at) return;
        const batch = at.value;
        const keep = batch.ids.flatMap((id, i) => (isMine(id) ? [] : [i]));
        if (keep.length === 0) {
          at.delete();
        } else if (keep.length < batch.ids.length) {
          at.update({
            ids: keep.map((i) => batch.ids[i]),
            t: Float64Array.from(keep, (i) => batch.t[i]),
            available: Float64Array.from(keep, (i) => batch.available[i]),
            total: Float64Array.from(keep, (i) => batch.total[i]),
          });
        }
        at.continue();
      };
      return done(tx);
    }

    // How many series, summary and digest records, and samples in recent
    // records, a service has; or, without a service, how many recent
    // records there are and the samples in them.
    async function count(service) {
      const tx = db.transaction(['series', 'summary', 'digest', 'recent'], 'readonly');
      const batches = await request(tx.objectStore('recent').getAll());
      if (service === undefined) {
        return { records: batches.length, samples: batches.reduce((sum, batch) => sum + batch.ids.length, 0) };
      }
      const [series, summary, digest] = await Promise.all(
        ['series', 'summary', 'digest'].map((name) => request(tx.objectStore(name).count(serviceRange(service)))),
      );
      const recent = batches.reduce((sum, batch) => sum + batch.ids.filter(mine(service)).length, 0);
      return { series, summary, digest, recent };
    }

    // Alert events, in time order: appended, and those before `dropBefore`
    // dropped (the oldest first, so the cursor stops at the first kept).
    function appendAlerts(events, dropBefore) {
      const tx = db.transaction(['alerts'], 'readwrite');
      const alerts = tx.objectStore('alerts');
      for (const event of events) alerts.add(event);
      const cursor = alerts.openCursor();
      cursor.onsuccess = () => {
        const at = cursor.result;
        if (!at || !(at.value.time < dropBefore)) return;
        at.delete();
        at.continue();
      };
      return done(tx);
    }

    // The newest `limit` alert events, newest first.
    function recentAlerts(limit) {
      const found = [];
      const cursor = db.transaction(['alerts'], 'readonly').objectStore('alerts').openCursor(null, 'prev');
      return new Promise((resolve, reject) => {
        cursor.onsuccess = () => {
          const at = cursor.result;
          if (!at || found.length >= limit) {
            resolve(found);
            return;
          }
          found.push(at.value);
          at.continue();
        };
        cursor.onerror = () => reject(cursor.error);
      });
    }

    const ops = {
      open,
      opening,
      async read(name, ids) {
        const records = await read(name, ids);
        return { result: records, transfer: buffers(records) };
      },
      write,
      take,
      load,
      loadAll,
      whole,
      rewriteAll,
      // The services the page shows (their URLs). The series of others
      // stay as they are, neither read, fitted nor rewritten, should they be
      // shown again (and so do those of paths a service stopped reporting):
      // only removing a service lets its series go.
      follow(services) {
        shown = new Set(services);
      },
      setRules(rules) {
        if (series) series.setRules(rules);
      },
      removeService,
      count,
      appendAlerts,
      recentAlerts,
      async close() {
        await writeDue(Date.now());
        if (db) db.close();
        db = null;
      },
    };

    return async (op, args) => {
      const answer = await ops[op](...args);
      return answer && answer.result !== undefined ? answer : { result: answer, transfer: [] };
    };
  }

  const KEEPER_SETTINGS = {
    spanMs: SUMMARY_SPAN_MS,
    slotMs: SUMMARY_SLOT_MS,
    flushMs: FLUSH_MS,
    foldMs: FOLD_MS,
    foldsPerBatch: FOLDS_PER_FLUSH,
    readBatch: READ_BATCH,
  };

  function workerSource() {
    return `'use strict';
const history = (${root.OrvaneHistory.factory})();
const forecast = (${root.OrvaneForecast.factory})();
const { SeriesKeeper } = (${root.OrvaneSeriesKeeper.factory})(forecast, history);
const handle = (${keeper})(history.Series, SeriesKeeper, ${JSON.stringify(KEEPER_SETTINGS)}, (changes) => {
  if (changes.length > 0) self.postMessage({ id: 0, changes });
});
self.onmessage = async ({ data: { id, op, args } }) => {
  try {
    const { result, transfer } = await handle(op, args);
    self.postMessage({ id, result }, transfer);
  } catch (error) {
    self.postMessage({ id, error: String((error && error.message) || error) });
  }
};
`;
  }

  // The keeper in a worker, as call(op, args, transfer) -> Promise; null
  // where no worker can be made. A worker that fails fails every call
  // still out, and every later one. What the keeper changes on its own
  // goes to call.onChanges.
  function workerKeeper() {
    if (typeof Worker !== 'function') return null;
    let worker;
    try {
      const url = URL.createObjectURL(new Blob([workerSource()], { type: 'text/javascript' }));
      worker = new Worker(url);
      setTimeout(() => URL.revokeObjectURL(url), 60e3);
    } catch {
      return null;
    }
    const waiting = new Map();
    let next = 1;
    let failure = null;
    const fail = (error) => {
      failure = error;
      for (const [, reject] of waiting.values()) reject(error);
      waiting.clear();
      worker.terminate();
    };
    worker.onmessage = ({ data: { id, result, error, changes } }) => {
      if (id === 0) {
        call.onChanges(changes);
        return;
      }
      const settle = waiting.get(id);
      if (!settle) return;
      waiting.delete(id);
      if (error === undefined) settle[0](result);
      else settle[1](new Error(error));
    };
    worker.onerror = (event) => {
      event.preventDefault();
      fail(new Error(`the store's worker failed: ${event.message || 'refused'}`));
    };
    const call = (op, args = [], transfer = []) =>
      new Promise((resolve, reject) => {
        if (failure) {
          reject(failure);
          return;
        }
        const id = next;
        next += 1;
        waiting.set(id, [resolve, reject]);
        worker.postMessage({ id, op, args }, transfer);
      });
    call.onChanges = () => {};
    call.end = () => worker.terminate();
    return call;
  }

  function pageKeeper() {
    const handle = keeper(
      root.OrvaneHistory.Series,
      root.OrvaneSeriesKeeper.SeriesKeeper,
      KEEPER_SETTINGS,
      (changes) => {
        if (changes.length > 0) call.onChanges(changes);
      },
    );
    const call = async (op, args = []) => (await handle(op, args)).result;
    call.onChanges = () => {};
    call.end = () => {};
    return call;
  }

  // Opens the database through a worker (unless `worker` is false), on the
  // page when the worker cannot. Rejects when the page cannot either.
  async function open({ worker = true } = {}) {
    const inWorker = worker ? workerKeeper() : null;
    if (inWorker) {
      try {
        await inWorker('open');
        return new Store(inWorker, 'worker');
      } catch {
        inWorker.end();
      }
    }
    const onPage = pageKeeper();
    await onPage('open');
    return new Store(onPage, 'page');
  }

  const arraysOf = (kept) => root.OrvaneHistory.Series.from(kept.t, kept.available, kept.total, kept.length);

  function seriesOf(stored) {
    const total =
      typeof stored.total === 'number' ? new Float64Array(stored.t.length).fill(stored.total) : stored.total;
    return root.OrvaneHistory.Series.from(stored.t, stored.available, total, stored.length);
  }

  // A series' rewrite as the keeper takes it: copies of its arrays.
  function foldOf(id, series, savedAt, fit) {
    return { id, savedAt, length: series.length, ...series.arrays(), fit: fit || null };
  }

  const foldBuffers = (folds) => folds.flatMap((fold) => [fold.t.buffer, fold.available.buffer, fold.total.buffer]);

  class Store {
    constructor(call, where) {
      this.call = call;
      // 'worker' or 'page': where the database's work is done.
      this.where = where;
      this.pending = [];
      this.lastKey = 0;
      this.timer = null;
      this.flushing = Promise.resolve();
      // The last write that failed (quota, a closed database), if any.
      this.failure = null;
      // Set by the page: what to do with the keeper's changes (fits and
      // counts of series: SeriesKeeper.changes), as they come.
      this.onChanges = () => {};
      call.onChanges = (changes) => this.onChanges(changes);
      // For putAll: the fit a rewritten series is stored with.
      this.summarise = null;
    }

    // What the page opens on, as Map id -> { series, stored, length, fit }
    // (see the keeper's opening), given the forecast's rules.
    async readOpening(rules) {
      const { ids, fits, lengths, stored, offsets, t, available, total } = await this.call('opening', [
        rules,
        Date.now(),
      ]);
      const Series = root.OrvaneHistory.Series;
      const part = (values, i) => values.subarray(offsets[i], offsets[i + 1]);
      return new Map(
        ids.map((id, i) => [
          id,
          {
            series: Series.from(part(t, i), part(available, i), part(total, i)),
            stored: stored[i],
            length: lengths[i],
            fit: fits[i],
          },
        ]),
      );
    }

    // The services the page shows (URLs): the keeper reads, fits and
    // rewrites only theirs.
    follow(services) {
      return this.call('follow', [services]);
    }

    setRules(rules) {
      return this.call('setRules', [rules]);
    }

    // Reads and fits the stored series of `ids` now (what they change goes
    // to onChanges with the next batch, or at once: see flush).
    async load(ids) {
      await this.call('load', [ids]);
      await this.send(true);
    }

    // Reads every stored series of the services shown, in the background.
    loadAll(pauseMs) {
      return this.call('loadAll', [pauseMs]);
    }

    // The whole series of `id`, as a Series (null: none).
    async seriesOf(id) {
      const values = await this.call('whole', [id]);
      return values ? arraysOf(values) : null;
    }

    // The digests of `ids` (the last day, as a sparkline draws it), as Map
    // id -> Series; ids without one are left out.
    async readDigests(ids) {
      return new Map((await this.call('read', ['digest', ids])).map((digest) => [digest.id, seriesOf(digest)]));
    }

    append(id, time, available, total) {
      this.pending.push([id, time, available, total]);
      if (this.timer === null) {
        this.timer = setTimeout(
          () =>
            this.send().catch((error) => {
              this.failure = error;
            }),
          SEND_MS,
        );
      }
    }

    // Hands what append collected to the keeper, written before the answer
    // (the page going away, tests).
    flush() {
      return this.send(false, true);
    }

    // Hands what append collected to the keeper as one batch (it takes the
    // samples in at once, and writes them within FLUSH_MS); what that
    // changed goes to onChanges. `always`: even with no samples; `write`:
    // written before the answer.
    send(always = false, write = false) {
      clearTimeout(this.timer);
      this.timer = null;
      const pending = this.pending;
      this.pending = [];
      if (pending.length === 0 && !always && !write) return this.flushing;
      let batch = null;
      const transfer = [];
      if (pending.length > 0) {
        batch = {
          ids: pending.map((sample) => sample[0]),
          t: Float64Array.from(pending, (sample) => sample[1]),
          available: Float64Array.from(pending, (sample) => sample[2]),
          total: Float64Array.from(pending, (sample) => sample[3]),
        };
        transfer.push(batch.t.buffer, batch.available.buffer, batch.total.buffer);
      }
      const previous = this.flushing.catch(() => {});
      this.flushing = previous
        .then(() => this.call('take', [batch, Date.now(), write], transfer))
        .then(({ changes, failure }) => {
          if (failure) this.failure = new Error(failure);
          if (changes.length > 0) this.onChanges(changes);
        });
      return this.flushing;
    }

    // Rewrites every series the keeper holds now, as one transaction.
    async rewriteAll() {
      await this.flush();
      const changes = await this.call('rewriteAll');
      if (changes.length > 0) this.onChanges(changes);
    }

    // Rewrites every series given now, as one transaction (the benchmark's
    // seeding and tests), with the fit `summarise(series, id)` gives.
    async putAll(seriesById) {
      const now = Date.now();
      const folds = [];
      for (const [id, series] of seriesById) {
        if (series.length === 0) continue;
        folds.push(foldOf(id, series, now, this.summarise && this.summarise(series, id)));
      }
      await this.call('write', [{ folds }], foldBuffers(folds));
    }

    // Deletes a service's series, and its samples from the records of recent
    // ones.
    async removeService(service) {
      const mine = (id) => id.startsWith(`${service}\u0000`);
      this.pending = this.pending.filter(([id]) => !mine(id));
      await this.call('removeService', [service]);
    }

    // The alert history (alerts.js's events): appends `events` and drops
    // those older than keepMs; reads the newest `limit`, newest first.
    appendAlerts(events, keepMs) {
      return this.call('appendAlerts', [events, Date.now() - keepMs]);
    }

    recentAlerts(limit) {
      return this.call('recentAlerts', [limit]);
    }

    // How many series, summary and digest records, and samples in recent
    // records, a service has (for tests).
    async countService(service) {
      await this.flush();
      return this.call('count', [service]);
    }

    // How many records of recent samples there are, and samples in them
    // (for the benchmark).
    async countRecent() {
      await this.flush();
      return this.call('count', []);
    }

    async close() {
      await this.call('close');
      this.call.end();
    }
  }

  root.OrvaneStore = Object.freeze({ open, seriesId, splitId, FLUSH_MS, FOLD_MS, SUMMARY_SPAN_MS, SUMMARY_SLOT_MS });
})(self);
