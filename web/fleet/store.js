// The fleet's history in IndexedDB.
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
// every series has been rewritten after it. The page opens on the summaries
// and the recent records, reads the digests of the rows in view, and reads
// the series (a week, tens of kilobytes each) a few at a time after its
// first paint.
// A series id is the service's base URL, a NUL, and the path; every id of
// a service falls in [url + "\0", url + "\u0001").
//
// Two halves. The keeper does the database's work: it opens and upgrades
// it, runs the transactions, and makes what a rewrite stores (the digest,
// the summary) from the series' arrays. It runs in a dedicated worker: a
// rewrite is tens of kilobytes to clone into the database and a read as
// many to clone out, which would be a large share of the main thread's
// work in a poll round. The arrays cross between page and worker
// transferred, not copied. Where the worker cannot open the database (or
// cannot be made, or ?worker=0), the same code runs on the page. The
// Store, on the page, decides what is written and when: it knows the
// page's series, which are the ones thinned and folded.
(function (root) {
  'use strict';

  const FLUSH_MS = 2000;
  const FOLD_MS = 10 * 60e3;
  // Series rewritten in one flush at most: a whole fleet's worth at once
  // would be one long task.
  const FOLDS_PER_FLUSH = 10;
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

  // The database's side, given the Series class and the digest's span and
  // slot; self-contained, for the worker is made from its source. Returns
  // handle(op, args) -> Promise of { result, transfer }, `transfer` the
  // buffers the result may give away.
  function keeper(Series, { spanMs, slotMs }) {
    const DB_NAME = 'orvane-fleet';
    const DB_VERSION = 4;
    let db = null;

    const serviceRange = (service) => IDBKeyRange.bound(`${service}\u0000`, `${service}\u0001`, false, true);
    const mine = (service) => (id) => id.startsWith(`${service}\u0000`);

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
    function record(id, series, savedAt) {
      const { length, t, available, total } = series;
      const size = length > 0 ? total[0] : 0;
      const constant = total.subarray(0, length).every((value) => value === size);
      return { id, savedAt, length, t, available, total: constant ? size : total };
    }

    // The newest sample of `series` (null: none; its total may be one
    // number), how many samples the whole series holds, and its fit.
    function summaryOf(id, series, savedAt, length, fit) {
      const summary = { id, savedAt, length };
      if (series && series.length > 0) {
        const last = series.length - 1;
        const total = typeof series.total === 'number' ? series.total : series.total[last];
        Object.assign(summary, { time: series.t[last], available: series.available[last], total });
      }
      if (fit) summary.fit = fit;
      return summary;
    }

    function digestRecord(id, series) {
      const digest = series.digest(series.lastTime - spanMs, slotMs);
      const { savedAt, ...kept } = record(id, { length: digest.length, ...digest.arrays() }, 0);
      return kept;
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
          const { id, savedAt, length, digestLength, t, available, total, fit } = cursor.value;
          summarised.add(id);
          const digest = { id, length: digestLength ?? t.length, t, available, total };
          digests.put(digest);
          cursor.update(summaryOf(id, digest, savedAt, length, fit));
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
        const series = Series.from(fold.t, fold.available, fold.total, fold.length);
        tx.objectStore('series').put(record(fold.id, fold, fold.savedAt));
        tx.objectStore('summary').put(summaryOf(fold.id, series, fold.savedAt, fold.length, fold.fit));
        tx.objectStore('digest').put(digestRecord(fold.id, series));
      }
      if (dropBefore !== null) tx.objectStore('recent').delete(IDBKeyRange.upperBound(dropBefore, true));
      return done(tx);
    }

    async function read(name, ids) {
      const stored = db.transaction([name], 'readonly').objectStore(name);
      return (await Promise.all(ids.map((id) => request(stored.get(id))))).filter(Boolean);
    }

    // Deletes a service's series, and its samples from the records of
    // recent ones (rewritten without them).
    function removeService(service) {
      const isMine = mine(service);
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
      // What the page opens on: every summary, and every recent record.
      async opening() {
        const tx = db.transaction(['summary', 'recent'], 'readonly');
        const [summaries, batches] = await Promise.all([
          request(tx.objectStore('summary').getAll()),
          request(tx.objectStore('recent').getAll()),
        ]);
        return { result: { summaries, batches }, transfer: buffers(batches) };
      },
      async read(name, ids) {
        const records = await read(name, ids);
        return { result: records, transfer: buffers(records) };
      },
      write,
      removeService,
      count,
      appendAlerts,
      recentAlerts,
      close() {
        if (db) db.close();
        db = null;
      },
    };

    return async (op, args) => {
      const answer = await ops[op](...args);
      return answer && answer.result !== undefined ? answer : { result: answer, transfer: [] };
    };
  }

  const KEEPER_SETTINGS = { spanMs: SUMMARY_SPAN_MS, slotMs: SUMMARY_SLOT_MS };

  function workerSource() {
    return `'use strict';
const { Series } = (${root.OrvaneHistory.factory})();
const handle = (${keeper})(Series, ${JSON.stringify(KEEPER_SETTINGS)});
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
  // still out, and every later one.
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
    worker.onmessage = ({ data: { id, result, error } }) => {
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
    call.end = () => worker.terminate();
    return call;
  }

  function pageKeeper() {
    const handle = keeper(root.OrvaneHistory.Series, KEEPER_SETTINGS);
    const call = async (op, args = []) => (await handle(op, args)).result;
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

  function seriesOf(stored) {
    const total =
      typeof stored.total === 'number' ? new Float64Array(stored.t.length).fill(stored.total) : stored.total;
    return root.OrvaneHistory.Series.from(stored.t, stored.available, total, stored.length);
  }

  // A summary's newest sample as a series of one (or none).
  function lastOf(summary) {
    const series = new root.OrvaneHistory.Series(1);
    if (summary.time !== undefined) series.append(summary.time, summary.available, summary.total);
    return series;
  }

  // A series' rewrite as the keeper takes it: copies of its arrays that
  // carry room for a tenth more samples, so that the hundreds of series
  // read back together do not all have to be copied into larger arrays at
  // their next sample.
  function foldOf(id, series, savedAt, fit) {
    const room = Math.max(64, Math.ceil(series.length / 10));
    return { id, savedAt, length: series.length, ...series.arrays(room), fit: fit || null };
  }

  const foldBuffers = (folds) => folds.flatMap((fold) => [fold.t.buffer, fold.available.buffer, fold.total.buffer]);

  class Store {
    constructor(call, where) {
      this.call = call;
      // 'worker' or 'page': where the database's work is done.
      this.where = where;
      this.pending = [];
      // id -> when its next rewrite is due, and the time of its last one.
      this.due = new Map();
      this.savedAt = new Map();
      this.lastKey = 0;
      this.timer = null;
      this.flushing = Promise.resolve();
      // The last write that failed (quota, a closed database), if any.
      this.failure = null;
      // Set by the page: its Map id -> Series, how to thin one, and its
      // forecast's fit for the summary (given the series and its id).
      this.source = null;
      this.thin = null;
      this.summarise = null;
      // Ids of stored series not read yet: the recent records keep their
      // samples until they are read and rewritten.
      this.unread = new Set();
    }

    // What the page opens on, as Map id -> { series, stored, length, fit }:
    // for a stored series, its summary (the newest sample, its fit) or,
    // without one, no samples; then the samples of the recent records after
    // those. `stored` says the full series is still to be read
    // (readSeries), `length` how many samples it holds with the recent ones.
    async readOpening() {
      const { summaries, batches } = await this.call('opening');
      const opening = new Map();
      const now = Date.now();
      // Every stored series has a summary, written with it.
      for (const summary of summaries) {
        const { id } = summary;
        opening.set(id, { series: lastOf(summary), stored: true, length: summary.length, fit: summary.fit || null });
        this.unread.add(id);
        // Spread over the fold period, so the rewrites do not all fall due together.
        this.due.set(id, now + Math.random() * FOLD_MS);
        if (summary.savedAt > 0) this.savedAt.set(id, summary.savedAt);
      }
      // In the order written; a series' samples come in time order.
      for (const batch of batches) {
        for (let i = 0; i < batch.ids.length; i += 1) {
          const id = batch.ids[i];
          let known = opening.get(id);
          if (!known) {
            known = { series: new root.OrvaneHistory.Series(), stored: false, length: 0, fit: null };
            opening.set(id, known);
          }
          if (known.series.append(batch.t[i], batch.available[i], batch.total[i])) known.length += 1;
        }
      }
      return opening;
    }

    // The stored series of `ids`, as Map id -> Series (ids without one are
    // left out). The caller adds the samples it has taken since.
    async readSeries(ids) {
      const records = await this.call('read', ['series', ids]);
      for (const { id, savedAt } of records) if (!this.savedAt.has(id)) this.savedAt.set(id, savedAt);
      return new Map(records.map((record) => [record.id, seriesOf(record)]));
    }

    // The digests of `ids` (the last day, as a sparkline draws it), as Map
    // id -> Series; ids without one are left out.
    async readDigests(ids) {
      return new Map((await this.call('read', ['digest', ids])).map((digest) => [digest.id, seriesOf(digest)]));
    }

    // A series the page has read (into source) or no longer shows.
    settle(id) {
      this.unread.delete(id);
    }

    append(id, time, available, total) {
      this.pending.push([id, time, available, total]);
      if (this.timer === null) {
        this.timer = setTimeout(
          () =>
            this.flush().catch((error) => {
              this.failure = error;
            }),
          FLUSH_MS,
        );
      }
    }

    // Writes what append collected as one record, rewrites (thinned) the
    // series of this.source that are due, and drops the records of samples
    // that every series has rewritten since.
    flush() {
      clearTimeout(this.timer);
      this.timer = null;
      const pending = this.pending;
      this.pending = [];
      const now = Date.now();
      const due = [];
      let oldestSave = Infinity;
      for (const [id, series] of this.source || []) {
        if (series.length === 0) continue;
        const next = this.due.get(id);
        if (next === undefined) {
          this.due.set(id, now + Math.random() * FOLD_MS);
        } else if (next <= now && due.length < FOLDS_PER_FLUSH) {
          due.push([id, series]);
          continue;
        }
        oldestSave = Math.min(oldestSave, this.savedAt.get(id) ?? -Infinity);
      }
      for (const id of this.unread) oldestSave = Math.min(oldestSave, this.savedAt.get(id) ?? -Infinity);
      if (pending.length === 0 && due.length === 0) return this.flushing;
      let recent = null;
      if (pending.length > 0) {
        const key = Math.max(now, this.lastKey + 1);
        this.lastKey = key;
        recent = {
          key,
          ids: pending.map((sample) => sample[0]),
          t: Float64Array.from(pending, (sample) => sample[1]),
          available: Float64Array.from(pending, (sample) => sample[2]),
          total: Float64Array.from(pending, (sample) => sample[3]),
        };
      }
      const folds = [];
      for (const [id, series] of due) {
        if (this.thin) this.thin(series);
        this.due.set(id, now + FOLD_MS);
        this.savedAt.set(id, now);
        if (series.length > 0) folds.push(foldOf(id, series, now, this.summarise && this.summarise(series, id)));
      }
      const dropBefore = oldestSave > 0 ? Math.min(oldestSave, now) : null;
      const transfer = [
        ...foldBuffers(folds),
        ...(recent ? [recent.t.buffer, recent.available.buffer, recent.total.buffer] : []),
      ];
      this.flushing = this.call('write', [{ recent, folds, dropBefore }], transfer);
      return this.flushing;
    }

    // Rewrites every series given now, as one transaction (the page's seeding
    // and tests; the page itself folds a few at a time).
    async putAll(seriesById) {
      const now = Date.now();
      const folds = [];
      for (const [id, series] of seriesById) {
        if (series.length === 0) continue;
        folds.push(foldOf(id, series, now, this.summarise && this.summarise(series, id)));
        this.savedAt.set(id, now);
      }
      await this.call('write', [{ folds }], foldBuffers(folds));
    }

    // Deletes a service's series, and its samples from the records of recent
    // ones.
    async removeService(service) {
      const mine = (id) => id.startsWith(`${service}\u0000`);
      this.pending = this.pending.filter(([id]) => !mine(id));
      for (const map of [this.due, this.savedAt]) {
        for (const id of [...map.keys()]) if (mine(id)) map.delete(id);
      }
      for (const id of [...this.unread]) if (mine(id)) this.unread.delete(id);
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
    countService(service) {
      return this.call('count', [service]);
    }

    // How many records of recent samples there are, and samples in them
    // (for the benchmark).
    countRecent() {
      return this.call('count', []);
    }

    async close() {
      await this.call('close');
      this.call.end();
    }
  }

  root.OrvaneStore = Object.freeze({ open, seriesId, splitId, FLUSH_MS, FOLD_MS, SUMMARY_SPAN_MS });
})(self);
