// The fleet's history in IndexedDB.
//
// Two object stores:
//   series  key id, value { id, savedAt, length, t, available, total }: a series as
//           last thinned, rewritten about every FOLD_MS, a few at a time
//           (total is one number while the size has not changed)
//   recent  key the time of writing, value { ids, t, available, total }:
//           every sample taken since the one before, all series together
// so a poll round costs a couple of writes whatever the fleet's size, and
// the larger rewrites are spread over time. A `recent` record goes once
// every series has been rewritten after it. A series id is the service's
// base URL, a NUL, and the path; every id of a service falls in
// [url + "\0", url + "\u0001").
(function (root) {
  'use strict';

  const DB_NAME = 'orvane-fleet';
  const DB_VERSION = 1;
  const FLUSH_MS = 2000;
  const FOLD_MS = 10 * 60e3;
  // Series rewritten in one flush at most: a whole fleet's worth at once
  // would be one long task.
  const FOLDS_PER_FLUSH = 25;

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
    req.onupgradeneeded = () => {
      const db = req.result;
      db.createObjectStore('series', { keyPath: 'id' });
      db.createObjectStore('recent');
    };
    return request(req).then((db) => new Store(db));
  }

  // A series as stored: its arrays carry room for a tenth more samples, so
  // that the hundreds of series read back together do not all have to be
  // copied into larger arrays at their next sample; a size that never
  // changed is stored once, as a number.
  function record(id, series, savedAt) {
    const { length } = series;
    const { t, available, total } = series.arrays(Math.max(64, Math.ceil(length / 10)));
    const size = total[0];
    const constant = total.subarray(0, length).every((value) => value === size);
    return { id, savedAt, length, t, available, total: constant ? size : total };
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
      // Set by the page: its Map id -> Series, and how to thin one.
      this.source = null;
      this.thin = null;
    }

    // Every stored series, newest samples included, as Map id -> Series.
    async loadAll() {
      const tx = this.db.transaction(['series', 'recent'], 'readonly');
      const [records, batches] = await Promise.all([
        request(tx.objectStore('series').getAll()),
        request(tx.objectStore('recent').getAll()),
      ]);
      const loaded = new Map();
      const now = Date.now();
      for (const record of records) {
        const total = typeof record.total === 'number' ? new Float64Array(record.t.length).fill(record.total) : record.total;
        loaded.set(record.id, root.OrvaneHistory.Series.from(record.t, record.available, total, record.length));
        this.savedAt.set(record.id, record.savedAt);
        // Spread over the fold period, so the rewrites do not all fall due together.
        this.due.set(record.id, now + Math.random() * FOLD_MS);
      }
      // In the order written; a series' samples come in time order.
      for (const batch of batches) {
        for (let i = 0; i < batch.ids.length; i += 1) {
          const id = batch.ids[i];
          let series = loaded.get(id);
          if (!series) {
            series = new root.OrvaneHistory.Series();
            loaded.set(id, series);
          }
          series.append(batch.t[i], batch.available[i], batch.total[i]);
        }
      }
      return loaded;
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
      if (pending.length === 0 && due.length === 0) return this.flushing;
      const tx = this.db.transaction(['series', 'recent'], 'readwrite');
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
      const stored = tx.objectStore('series');
      for (const [id, series] of due) {
        if (this.thin) this.thin(series);
        this.due.set(id, now + FOLD_MS);
        this.savedAt.set(id, now);
        if (series.length > 0) stored.put(record(id, series, now));
      }
      if (oldestSave > 0) recent.delete(IDBKeyRange.upperBound(Math.min(oldestSave, now), true));
      this.flushing = done(tx);
      return this.flushing;
    }

    // Rewrites every series given now, as one transaction (the page's seeding
    // and tests; the page itself folds a few at a time).
    async putAll(seriesById) {
      const tx = this.db.transaction(['series'], 'readwrite');
      const stored = tx.objectStore('series');
      const now = Date.now();
      for (const [id, series] of seriesById) {
        stored.put(record(id, series, now));
        this.savedAt.set(id, now);
      }
      await done(tx);
    }

    // Deletes a service's series, and its samples from the records of recent
    // ones (rewritten without them).
    async removeService(service) {
      const mine = (id) => id.startsWith(`${service}\u0000`);
      this.pending = this.pending.filter(([id]) => !mine(id));
      for (const map of [this.due, this.savedAt]) {
        for (const id of [...map.keys()]) if (mine(id)) map.delete(id);
      }
      const tx = this.db.transaction(['series', 'recent'], 'readwrite');
      tx.objectStore('series').delete(serviceRange(service));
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

    // How many series records, and samples in recent records, a service has
    // (for tests).
    async countService(service) {
      const tx = this.db.transaction(['series', 'recent'], 'readonly');
      const [series, batches] = await Promise.all([
        request(tx.objectStore('series').count(serviceRange(service))),
        request(tx.objectStore('recent').getAll()),
      ]);
      const recent = batches.reduce((sum, batch) =>
        sum + batch.ids.filter((id) => id.startsWith(`${service}\u0000`)).length, 0);
      return { series, recent };
    }
  }

  root.OrvaneStore = Object.freeze({ open, seriesId, splitId, FLUSH_MS, FOLD_MS });
}(self));
