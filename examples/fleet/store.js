// The fleet's history in IndexedDB.
//
// Two object stores:
//   series  key id, value { id, t, available, total }: a series as last
//           thinned, rewritten now and then (FOLD_MS apart for each series)
//   recent  key [id, time], value [available, total]: every sample since,
//           written in one transaction per FLUSH_MS
// so a poll round costs small writes, and the larger rewrite of a series is
// spread over time. A series id is the service's base URL, a NUL, and the
// path; every id of a service falls in [url + "\0", url + "\u0001"), which
// takes a removed service's history away in two range deletes.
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

  function recentRange(service) {
    return IDBKeyRange.bound([`${service}\u0000`], [`${service}\u0001`], false, true);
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

  class Store {
    constructor(db) {
      this.db = db;
      this.pending = [];
      this.folded = new Map();
      this.timer = null;
      this.flushing = Promise.resolve();
      // Set by the page: its Map id -> Series, and how to thin one.
      this.source = null;
      this.thin = null;
    }

    // Every stored series, newest samples included, as Map id -> Series.
    async loadAll() {
      const tx = this.db.transaction(['series', 'recent'], 'readonly');
      const [records, keys, values] = await Promise.all([
        request(tx.objectStore('series').getAll()),
        request(tx.objectStore('recent').getAllKeys()),
        request(tx.objectStore('recent').getAll()),
      ]);
      const loaded = new Map();
      const now = Date.now();
      for (const record of records) {
        loaded.set(record.id, root.OrvaneHistory.Series.from(record.t, record.available, record.total));
        // Spread over the fold period, so the rewrites do not all fall due together.
        this.folded.set(record.id, now - Math.random() * FOLD_MS);
      }
      // Keys sort by id, then time: each id's run comes in order.
      for (let i = 0; i < keys.length; i += 1) {
        const [id, time] = keys[i];
        let series = loaded.get(id);
        if (!series) {
          series = new root.OrvaneHistory.Series();
          loaded.set(id, series);
        }
        series.append(time, values[i][0], values[i][1]);
      }
      return loaded;
    }

    append(id, time, available, total) {
      this.pending.push([id, time, available, total]);
      this.schedule();
    }

    schedule() {
      if (this.timer === null) this.timer = setTimeout(() => this.flush(), FLUSH_MS);
    }

    // Writes what append collected, and rewrites (thinned) the series of
    // this.source that are due, dropping their recent samples up to it.
    flush() {
      clearTimeout(this.timer);
      this.timer = null;
      const batch = this.pending;
      this.pending = [];
      const due = [];
      const source = this.source;
      if (source) {
        const now = Date.now();
        for (const [id, series] of source) {
          if (due.length >= FOLDS_PER_FLUSH) break;
          const last = this.folded.get(id);
          if (last === undefined) {
            this.folded.set(id, now - Math.random() * FOLD_MS);
          } else if (now - last >= FOLD_MS) {
            due.push([id, series]);
          }
        }
      }
      if (batch.length === 0 && due.length === 0) return this.flushing;
      const tx = this.db.transaction(['series', 'recent'], 'readwrite');
      const recent = tx.objectStore('recent');
      for (const [id, time, available, total] of batch) recent.put([available, total], [id, time]);
      const stored = tx.objectStore('series');
      for (const [id, series] of due) {
        if (this.thin) this.thin(series);
        this.folded.set(id, Date.now());
        if (series.length === 0) continue;
        stored.put({ id, ...series.arrays() });
        recent.delete(IDBKeyRange.bound([id, -Infinity], [id, series.t[series.length - 1]]));
      }
      this.flushing = done(tx);
      return this.flushing;
    }

    // Rewrites every series given now, as one transaction (the page's seeding
    // and tests; the page itself folds a few at a time).
    async putAll(seriesById) {
      const tx = this.db.transaction(['series', 'recent'], 'readwrite');
      const stored = tx.objectStore('series');
      const recent = tx.objectStore('recent');
      for (const [id, series] of seriesById) {
        stored.put({ id, ...series.arrays() });
        recent.delete(IDBKeyRange.bound([id, -Infinity], [id, Infinity]));
        this.folded.set(id, Date.now());
      }
      await done(tx);
    }

    async removeService(service) {
      this.pending = this.pending.filter(([id]) => splitId(id).service !== service);
      for (const id of this.folded.keys()) if (splitId(id).service === service) this.folded.delete(id);
      const tx = this.db.transaction(['series', 'recent'], 'readwrite');
      tx.objectStore('series').delete(serviceRange(service));
      tx.objectStore('recent').delete(recentRange(service));
      await done(tx);
    }

    // How many records each store holds for a service (for tests).
    async countService(service) {
      const tx = this.db.transaction(['series', 'recent'], 'readonly');
      const [series, recent] = await Promise.all([
        request(tx.objectStore('series').count(serviceRange(service))),
        request(tx.objectStore('recent').count(recentRange(service))),
      ]);
      return { series, recent };
    }

    async clear() {
      const tx = this.db.transaction(['series', 'recent'], 'readwrite');
      tx.objectStore('series').clear();
      tx.objectStore('recent').clear();
      this.pending = [];
      this.folded.clear();
      await done(tx);
    }
  }

  root.OrvaneStore = Object.freeze({ open, seriesId, splitId, FLUSH_MS, FOLD_MS });
}(self));
