// The fleet's history in IndexedDB.
//
// Four object stores:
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
// so a poll round costs a couple of writes whatever the fleet's size, and
// the larger rewrites are spread over time. A `recent` record goes once
// every series has been rewritten after it. The page opens on the summaries
// and the recent records, reads the digests of the rows in view, and reads
// the series (a week, tens of kilobytes each) a few at a time after its
// first paint.
// A series id is the service's base URL, a NUL, and the path; every id of
// a service falls in [url + "\0", url + "\u0001").
(function (root) {
  'use strict';

  const DB_NAME = 'orvane-fleet';
  const DB_VERSION = 3;
  const FLUSH_MS = 2000;
  const FOLD_MS = 10 * 60e3;
  // Series rewritten in one flush at most: a whole fleet's worth at once
  // would be one long task.
  const FOLDS_PER_FLUSH = 10;
  // What a summary keeps: the last day, in slots about as wide as a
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

  function serviceRange(service) {
    return IDBKeyRange.bound(`${service}\u0000`, `${service}\u0001`, false, true);
  }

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

  function open() {
    const req = indexedDB.open(DB_NAME, DB_VERSION);
    req.onupgradeneeded = (event) => {
      const db = req.result;
      const tx = req.transaction;
      if (event.oldVersion < 1) {
        db.createObjectStore('series', { keyPath: 'id' });
        db.createObjectStore('recent');
      }
      if (event.oldVersion < 2) db.createObjectStore('summary', { keyPath: 'id' });
      if (event.oldVersion < 3) db.createObjectStore('digest', { keyPath: 'id' });
      if (event.oldVersion >= 1 && event.oldVersion < 3) upgradeSummaries(tx);
    };
    return request(req).then((db) => new Store(db));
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
        cursor.update(summaryOf(id, seriesOf(digest), savedAt, length, fit));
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

  // A series as stored: its arrays carry room for a tenth more samples, so
  // that the hundreds of series read back together do not all have to be
  // copied into larger arrays at their next sample; a size that never
  // changed is stored once, as a number.
  function record(id, series, savedAt, room = Math.max(64, Math.ceil(series.length / 10))) {
    const { length } = series;
    const { t, available, total } = series.arrays(room);
    const size = length > 0 ? total[0] : 0;
    const constant = total.subarray(0, length).every((value) => value === size);
    return { id, savedAt, length, t, available, total: constant ? size : total };
  }

  // The newest sample of `series` (null: none), how many samples the whole
  // series holds, and its fit.
  function summaryOf(id, series, savedAt, length, fit) {
    const summary = { id, savedAt, length };
    if (series && series.length > 0) {
      const last = series.length - 1;
      Object.assign(summary, { time: series.t[last], available: series.available[last], total: series.total[last] });
    }
    if (fit) summary.fit = fit;
    return summary;
  }

  function digestRecord(id, series) {
    const { savedAt, ...digest } = record(id, series.digest(series.lastTime - SUMMARY_SPAN_MS, SUMMARY_SLOT_MS), 0, 0);
    return digest;
  }

  function seriesOf(stored) {
    const total = typeof stored.total === 'number' ? new Float64Array(stored.t.length).fill(stored.total) : stored.total;
    return root.OrvaneHistory.Series.from(stored.t, stored.available, total, stored.length);
  }

  // A summary's newest sample as a series of one (or none).
  function lastOf(summary) {
    const series = new root.OrvaneHistory.Series(1);
    if (summary.time !== undefined) series.append(summary.time, summary.available, summary.total);
    return series;
  }

  class Store {
    constructor(db) {
      this.db = db;
      this.pending = [];
      // id -> when its next rewrite is due, and the time of its last one.
      this.due = new Map();
      this.savedAt = new Map();
      this.lastKey = 0;
      this.timer = null;
      this.flushing = Promise.resolve();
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
    // for a stored series, its summary (the samples of its last day that
    // the sparkline needs, the newest one, its fit) or, without one, no
    // samples; then the samples of the recent records after those. `stored`
    // says the full series is still to be read (readSeries), `length` how
    // many samples it holds with the recent ones.
    async readOpening() {
      const tx = this.db.transaction(['summary', 'recent'], 'readonly');
      const [summaries, batches] = await Promise.all([
        request(tx.objectStore('summary').getAll()),
        request(tx.objectStore('recent').getAll()),
      ]);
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
      const records = await this.readAll('series', ids);
      for (const { id, savedAt } of records) if (!this.savedAt.has(id)) this.savedAt.set(id, savedAt);
      return new Map(records.map((record) => [record.id, seriesOf(record)]));
    }

    // The digests of `ids` (the last day, as a sparkline draws it), as Map
    // id -> Series; ids without one are left out.
    async readDigests(ids) {
      return new Map((await this.readAll('digest', ids)).map((digest) => [digest.id, seriesOf(digest)]));
    }

    // The records of `ids` that object store `name` holds.
    async readAll(name, ids) {
      const stored = this.db.transaction([name], 'readonly').objectStore(name);
      return (await Promise.all(ids.map((id) => request(stored.get(id))))).filter(Boolean);
    }

    // A series the page has read (into source) or no longer shows.
    settle(id) {
      this.unread.delete(id);
    }

    append(id, time, available, total) {
      this.pending.push([id, time, available, total]);
      if (this.timer === null) this.timer = setTimeout(() => this.flush(), FLUSH_MS);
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
      const tx = this.db.transaction(['series', 'summary', 'digest', 'recent'], 'readwrite');
      const recent = tx.objectStore('recent');
      if (pending.length > 0) {
        const key = Math.max(now, this.lastKey + 1);
        this.lastKey = key;
        recent.put({
          ids: pending.map((sample) => sample[0]),
          t: Float64Array.from(pending, (sample) => sample[1]),
          available: Float64Array.from(pending, (sample) => sample[2]),
          total: Float64Array.from(pending, (sample) => sample[3]),
        }, key);
      }
      for (const [id, series] of due) {
        if (this.thin) this.thin(series);
        this.due.set(id, now + FOLD_MS);
        this.savedAt.set(id, now);
        if (series.length > 0) this.write(tx, id, series, now);
      }
      if (oldestSave > 0) recent.delete(IDBKeyRange.upperBound(Math.min(oldestSave, now), true));
      this.flushing = done(tx);
      return this.flushing;
    }

    // Rewrites every series given now, as one transaction (the page's seeding
    // and tests; the page itself folds a few at a time).
    async putAll(seriesById) {
      const tx = this.db.transaction(['series', 'summary', 'digest'], 'readwrite');
      const now = Date.now();
      for (const [id, series] of seriesById) {
        if (series.length === 0) continue;
        this.write(tx, id, series, now);
        this.savedAt.set(id, now);
      }
      await done(tx);
    }

    write(tx, id, series, now) {
      tx.objectStore('series').put(record(id, series, now));
      tx.objectStore('summary').put(summaryOf(id, series, now, series.length, this.summarise && this.summarise(series, id)));
      tx.objectStore('digest').put(digestRecord(id, series));
    }

    // Deletes a service's series, and its samples from the records of recent
    // ones (rewritten without them).
    async removeService(service) {
      const mine = (id) => id.startsWith(`${service}\u0000`);
      this.pending = this.pending.filter(([id]) => !mine(id));
      for (const map of [this.due, this.savedAt]) {
        for (const id of [...map.keys()]) if (mine(id)) map.delete(id);
      }
      for (const id of [...this.unread]) if (mine(id)) this.unread.delete(id);
      const tx = this.db.transaction(['series', 'summary', 'digest', 'recent'], 'readwrite');
      for (const name of ['series', 'summary', 'digest']) tx.objectStore(name).delete(serviceRange(service));
      const cursor = tx.objectStore('recent').openCursor();
      cursor.onsuccess = () => {
        const at = cursor.result;
        if (!at) return;
        const batch = at.value;
        const keep = batch.ids.flatMap((id, i) => (mine(id) ? [] : [i]));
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
      await done(tx);
    }

    // How many series, summary and digest records, and samples in recent
    // records, a service has (for tests).
    async countService(service) {
      const tx = this.db.transaction(['series', 'summary', 'digest', 'recent'], 'readonly');
      const [series, summary, digest, batches] = await Promise.all([
        ...['series', 'summary', 'digest'].map((name) => request(tx.objectStore(name).count(serviceRange(service)))),
        request(tx.objectStore('recent').getAll()),
      ]);
      const recent = batches.reduce((sum, batch) =>
        sum + batch.ids.filter((id) => id.startsWith(`${service}\u0000`)).length, 0);
      return { series, summary, digest, recent };
    }
  }

  root.OrvaneStore = Object.freeze({ open, seriesId, splitId, FLUSH_MS, FOLD_MS, SUMMARY_SPAN_MS });
}(self));
