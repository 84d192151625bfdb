// The fleet page's core, off the page's main thread: the model (model.js)
// with every service and row, the schedule of requests (schedule.js, over
// poller.js), the store of history (store.js), the alerts' engine
// (alerts.js), and what the page is told of them. The page (fleet.js)
// keeps only what it draws: the DOM, a few dozen row nodes, and a copy of
// what each row says.
//
// At 2,000 services a poll round is 8,000 rows taken in, judged, put in
// order, described and judged again for the alerts: on the page that was
// most of its main thread's script, and it grows with the fleet. Here it
// costs a worker; the page takes one message a render, whatever the fleet:
//   { rows, fresh, sparks, tails, order, counts, dropped, detail, alerts, ... }
// (the parts of a batch, below). Every row the model paints is described in it, in view
// or not: a row coming into view on the page is painted from its copy at
// once, never from what it said periods ago.
//
// Loaded as a dedicated worker (`new Worker('fleet-worker.js')`), or, where
// no worker can be made (a page opened from a file, ?worker=0), as a plain
// script on the page, where fleet.js drives the same core by direct calls.
(function (root) {
  'use strict';

  // Answers that arrive this close together are taken into one render.
  const RENDER_DELAY_MS = 200;
  // Rows move at most once a second: a list that reshuffles with every
  // answer can be neither read nor kept up with.
  const SORT_EVERY_MS = 1000;
  // The keeper reads the stored weeks a batch at a time with this pause
  // between (see store.js), from a period after opening.
  const READ_PAUSE_MS = 400;
  // The selected row's whole series is asked of the keeper again at most
  // this often while its chart is open.
  const DETAIL_EVERY_MS = 2000;
  // Alerts are judged every second for every ALERTS_ROWS rows, at most
  // every ALERTS_EVERY_MAX_MS (at once when the rules change): their rules'
  // conditions hold half a minute or more.
  const ALERTS_ROWS = 2000;
  const ALERTS_EVERY_MAX_MS = 4000;
  const ALERTS_READ = 200;

  // The parts of a batch, all optional:
  //   fresh    [handle, id, url, path, ...]: rows the page has not seen
  //   rows     [handle, text, ...]: what a row says now (its description as
  //            JSON, parsed on the page only when it is drawn)
  //   sparks   rows' last days, whole, as Samples (below)
  //   tails    the samples added to rows' last days since, as Samples
  // Samples: { handles: Int32Array, at: Int32Array, t, available, total:
  //   Float64Array }, the samples of row handles[k] from at[k] to at[k + 1]
  //   (one set of buffers for the whole batch: thousands of small ones cost
  //   more to pass than their bytes).
  //   order    Int32Array: the handles of the rows shown, in order
  //   counts   the header's counts (FleetModel.counts)
  //   dropped  [handle, ...]: rows gone
  //   detail   the selected row's chart (see sendDetail)
  //   alerts   { firing, events, now }; alertHistory: the events kept
  //   filter   the filter the order was made with, as the page asked it
  //   notice   a text for the page's notice (the history refused)
  //   opened   true once, with the first full render
  //   reply    { id, result } or { id, error }: an answer to `call`
  // [[handle, series, from, to], ...] as Samples (null: none), the
  // buffers added to `transfer`.
  function packSamples(parts, transfer) {
    if (parts.length === 0) return null;
    let samples = 0;
    for (const [, , from, to] of parts) samples += to - from;
    const handles = new Int32Array(parts.length);
    const at = new Int32Array(parts.length + 1);
    const t = new Float64Array(samples);
    const available = new Float64Array(samples);
    const total = new Float64Array(samples);
    let end = 0;
    parts.forEach(([handle, series, from, to], k) => {
      handles[k] = handle;
      at[k] = end;
      t.set(series.t.subarray(from, to), end);
      available.set(series.available.subarray(from, to), end);
      total.set(series.total.subarray(from, to), end);
      end += to - from;
    });
    at[parts.length] = end;
    transfer.push(handles.buffer, at.buffer, t.buffer, available.buffer, total.buffer);
    return { handles, at, t, available, total };
  }

  class FleetCore {
    // post(batch, transfer): what the page is sent.
    constructor(post) {
      this.post = post;
      this.out = null;
      this.handles = 0;
      this.byHandle = new Map();
      this.renderTimer = null;
      this.sortTimer = null;
      this.sortedAt = 0;
      this.started = false;
      this.detail = { row: null, series: null, at: 0, asking: false };
      this.alerts = null;
      this.alertsAt = 0;
      // What the page says before the core has opened waits for it, in
      // order (a filter typed while the history is read, say).
      this.opened = new Promise((resolve) => {
        this.open = resolve;
      });
    }

    handle(message) {
      const op = this[`on_${message.op}`];
      if (!op) return;
      const done = message.op === 'open' ? op.call(this, message) : this.opened.then(() => op.call(this, message));
      Promise.resolve(done).catch((error) => {
        console.error(`fleet: ${message.op} failed in the page's core`, error);
        if (message.op === 'call') this.send({ reply: { id: message.id, error: String(error && error.message) } });
      });
    }

    // ---------------------------------------------------------- opening

    // { periodMs, cap, workers, services, lists, inView, alertRules }:
    // the fleet shown, every list the page knows (history of services in
    // none of them ages out), how many rows the window shows.
    async on_open({ periodMs, cap, workers, services, lists, inView, alertRules }) {
      const { FleetModel } = root.OrvaneModel;
      this.periodMs = periodMs;
      try {
        this.store = await root.OrvaneStore.open({ worker: workers });
      } catch (error) {
        this.send({ notice: `History is off: this browser refused IndexedDB (${error && error.message}).` });
        throw error;
      }
      this.poller = new root.OrvanePoller.Poller({ worker: workers, cap });
      this.model = new FleetModel({
        periodMs,
        sink: this.store,
        deferOffscreen: false,
        onDrop: (row) => this.dropped(row),
      });
      this.schedule = new root.OrvaneSchedule.Schedule({
        model: this.model,
        poller: this.poller,
        periodMs,
        changed: () => this.scheduleRender(),
      });
      this.store.onChanges = (changes) => {
        this.model.takeFits(changes);
        this.scheduleRender();
      };
      const read = this.store.readOpening(this.model.rules());
      this.model.setFleet(services);
      const opening = await read;
      const unfitted = this.model.adoptOpening(opening);
      const unseen = this.model.unseen(opening, lists);
      // The sparklines of the rows that will be in view first, read while
      // the stored series without a fit are.
      const digests = this.readDigests(this.firstStored(inView));
      await this.store.load(unfitted.map((row) => row.id));
      this.follow(services);
      await digests;
      this.render(true);
      await this.readDigests(this.model.order.slice(0, inView));
      this.render(true);
      this.send({ opened: true });
      this.dropUnseen(unseen);
      await this.startAlerts(alertRules);
      this.start();
      this.open();
    }

    // The history of services in no list, unseen for UNSEEN_MS, goes.
    async dropUnseen(urls) {
      try {
        for (const url of urls) await this.store.removeService(url);
      } catch (error) {
        console.error('fleet: the history of services no longer listed could not be deleted', error);
      }
    }

    // The stored rows that will come first when the rows are put in order.
    firstStored(count) {
      const now = Date.now();
      const { model } = this;
      for (const row of model.rows.values()) if (row.stored) row.key = model.keyOf(row, model.figures(row, now, true));
      return model
        .sorted()
        .filter((row) => row.stored)
        .slice(0, count);
    }

    // The last day of rows that show a summary, for their sparklines: the
    // rows in view when the page opens, and those that come into view
    // before their series is read.
    async readDigests(rows) {
      const wanted = rows.filter((row) => row.fromStore && !row.digested);
      if (wanted.length === 0) return;
      for (const row of wanted) row.digested = true;
      const read = await this.store.readDigests(wanted.map((row) => row.id));
      for (const row of wanted) this.model.takeDigest(row, read.get(row.id));
      this.scheduleRender();
    }

    // The first round after opening is the busiest: rows are put in order
    // again once, a period on, rather than every second while the first
    // reports arrive; the weeks are read from then on.
    start() {
      this.sortedAt = Date.now() + this.periodMs - SORT_EVERY_MS;
      this.started = true;
      this.schedule.start((now) => {
        const every = Math.min(ALERTS_EVERY_MAX_MS, 1000 * Math.max(1, this.model.rows.size / ALERTS_ROWS));
        if (now - this.alertsAt >= every) this.judgeAlerts(now);
      });
      setTimeout(() => this.store.loadAll(READ_PAUSE_MS).catch(() => {}), this.periodMs);
    }

    follow(services) {
      this.model.setFleet(services);
      this.store.follow(services.map((s) => s.url));
      this.schedule.follow();
      this.scheduleRender();
    }

    // ---------------------------------------------------------- what the page says

    on_fleet({ services }) {
      this.follow(services);
    }

    on_period({ periodMs }) {
      this.periodMs = periodMs;
      this.model.periodMs = periodMs;
      this.schedule.setPeriod(periodMs);
      this.store.setRules(this.model.rules());
    }

    // Services taken out of the kept list: their history goes.
    async on_remove({ urls }) {
      for (const url of urls) await this.store.removeService(url);
    }

    // The rows the filter leaves in, in order, at once; the page says it
    // is busy until this answer (`filter`) comes.
    on_filter({ text }) {
      this.model.setFilter(text);
      this.model.applyFilter(Date.now());
      this.batch().filter = text;
      this.render(true);
    }

    // The rows the page has nodes for: their stored last day is read if
    // they show a summary.
    on_visible({ handles }) {
      const { model } = this;
      model.visible.clear();
      for (const handle of handles) {
        const row = this.byHandle.get(handle);
        if (row) model.visible.add(row);
      }
      this.readDigests([...model.visible]).catch((error) => console.error('fleet: digests not read', error));
    }

    on_select({ handle }) {
      const row = handle === null ? null : this.byHandle.get(handle) || null;
      this.model.selected = row;
      if (row) {
        row.detailDirty = true;
        this.sendDetail(row, Date.now());
        this.flush();
      }
    }

    on_alertRules({ rules }) {
      if (!this.alerts) return;
      this.alerts.setRules(rules);
      this.judgeAlerts(Date.now());
    }

    // What the tests and the benchmark ask (and the page's note of where
    // the work is done): { id, name, args }.
    async on_call({ id, name, args = [] }) {
      const ops = {
        where: () => ({
          core: typeof document === 'undefined' ? 'worker' : 'page',
          poller: this.poller.where,
          store: this.store.where,
        }),
        flush: () => this.store.flush(),
        rewriteAll: () => this.store.rewriteAll(),
        countService: (url) => this.store.countService(url),
        countRecent: () => this.store.countRecent(),
        seriesOf: async (key) => {
          const series = await this.store.seriesOf(key);
          return (
            series && {
              t: series.t.slice(0, series.length),
              available: series.available.slice(0, series.length),
              total: series.total.slice(0, series.length),
            }
          );
        },
        // Every stored series left to read, read now.
        readAll: async () => {
          const left = [...this.model.rows.values()].filter((row) => row.stored);
          await this.store.load(left.map((row) => row.id));
          return left.length;
        },
        services: () =>
          [...this.model.services.values()].map(({ url, status, lastReport }) => ({ url, status, lastReport })),
        // For the benchmark: the gaps between each service's reports, as
        // seen twice a second from watchReports until reportGaps, and the
        // services with no report in the last `silentMs`.
        watchReports: () => {
          const seen = new Map();
          this.gaps = [];
          clearInterval(this.gapWatch);
          this.gapWatch = setInterval(() => {
            for (const [url, service] of this.model.services) {
              const before = seen.get(url);
              if (before !== undefined && service.lastReport !== before) this.gaps.push(service.lastReport - before);
              seen.set(url, service.lastReport);
            }
          }, 500);
        },
        reportGaps: (silentMs) => {
          clearInterval(this.gapWatch);
          const now = Date.now();
          let silent = 0;
          for (const service of this.model.services.values()) if (!(now - service.lastReport <= silentMs)) silent += 1;
          return { gaps: this.gaps || [], silent };
        },
      };
      const result = await ops[name](...args);
      this.send({ reply: { id, result } });
    }

    // ---------------------------------------------------------- drawing

    handleOf(row) {
      if (row.handle === undefined) {
        this.handles += 1;
        row.handle = this.handles;
        this.byHandle.set(row.handle, row);
        const out = this.batch();
        out.fresh.push(row.handle, row.id, row.service.url, row.path);
      }
      return row.handle;
    }

    dropped(row) {
      if (row.handle === undefined) return;
      this.byHandle.delete(row.handle);
      this.batch().dropped.push(row.handle);
      if (this.detail.row === row) Object.assign(this.detail, { row: null, series: null, at: 0 });
    }

    batch() {
      if (this.out === null) {
        this.out = {
          fresh: [],
          rows: [],
          sparks: [],
          tails: [],
          dropped: [],
          order: null,
          counts: null,
          detail: null,
          transfer: [],
        };
      }
      return this.out;
    }

    // What the page is sent, now.
    flush() {
      const out = this.out;
      if (out === null) return;
      this.out = null;
      const { transfer } = out;
      delete out.transfer;
      out.sparks = packSamples(out.sparks, transfer);
      out.tails = packSamples(out.tails, transfer);
      this.post(out, transfer);
    }

    send(part) {
      Object.assign(this.batch(), part);
      this.flush();
    }

    scheduleRender() {
      if (this.renderTimer === null) this.renderTimer = setTimeout(() => this.render(), RENDER_DELAY_MS);
    }

    // paint(row, described) for the model: the row's text for the page,
    // and what its last day gained since the page last had it.
    paint() {
      return (row, described) => {
        const out = this.batch();
        const handle = this.handleOf(row);
        out.rows.push(handle, JSON.stringify(described));
        // A row the filter now leaves out, or takes back, changes the
        // rows shown.
        if (row.sentHidden !== described.hidden) {
          row.sentHidden = described.hidden;
          this.hiddenMoved = true;
        }
        this.sparkOf(row, out);
      };
    }

    sparkOf(row, out) {
      const { series } = row;
      if (series !== row.sentSeries) {
        out.sparks.push([row.handle, series, 0, series.length]);
      } else if (series.length > row.sentLength) {
        out.tails.push([row.handle, series, row.sentLength, series.length]);
      }
      row.sentSeries = series;
      row.sentLength = series.length;
    }

    // Describes the dirty rows, moves rows into order (at most once a
    // second), sends the counts and the selected row's chart when they
    // changed. `now`: the order now, whatever the last sort.
    render(now = false) {
      clearTimeout(this.renderTimer);
      this.renderTimer = null;
      const time = Date.now();
      const { model } = this;
      model.render(this.paint(), time);
      const missing = !model.placed;
      if (model.unsorted || missing || now) {
        const wait = this.sortedAt + SORT_EVERY_MS - time;
        if (wait <= 0 || missing || now || !this.started) {
          this.sendOrder();
          this.sortedAt = time;
        } else {
          clearTimeout(this.sortTimer);
          this.sortTimer = setTimeout(() => this.scheduleRender(), wait);
        }
      } else if (this.hiddenMoved) {
        this.sendOrder();
      }
      const counts = model.counts();
      const said = JSON.stringify(counts);
      if (said !== this.countsSaid) {
        this.countsSaid = said;
        this.batch().counts = counts;
      }
      const selected = model.selected;
      if (selected && selected.detailDirty !== false) this.sendDetail(selected, time);
      this.flush();
    }

    // The rows shown (the filter leaves them in), in order, as handles.
    sendOrder() {
      const { model } = this;
      const order = model.sort();
      this.hiddenMoved = false;
      let n = 0;
      const handles = new Int32Array(order.length);
      for (const row of order) if (!row.hidden) handles[n++] = this.handleOf(row);
      const shown = handles.slice(0, n);
      const out = this.batch();
      out.order = shown;
      out.transfer.push(shown.buffer);
    }

    // ---------------------------------------------------------- the detail chart

    // The chart of the selected row from its whole series (its last day
    // until the keeper's answer comes), asking for it again when due.
    sendDetail(row, now) {
      row.detailDirty = false;
      this.detailSeries(row, now);
      const { model, detail } = this;
      const whole = detail.row === row ? detail.series : null;
      // Samples taken since the keeper's answer join it.
      if (whole) root.OrvaneSeriesKeeper.joined(whole, row.series);
      const series = whole || row.series;
      const f = model.figures(row, now);
      const { service } = row;
      const n = series.length;
      const t = series.t.slice(0, n);
      const available = series.available.slice(0, n);
      const total = series.total.slice(0, n);
      const out = this.batch();
      out.detail = {
        handle: row.handle,
        name: service.name || service.url,
        path: row.path,
        figures: f.figures,
        result: f.result,
        stale:
          service.status === 'down' || service.status === 'waiting' ? service.lastReport || row.series.lastTime : null,
        count: whole ? n : model.samplesOf(row),
        now,
        t,
        available,
        total,
      };
      out.transfer.push(t.buffer, available.buffer, total.buffer);
    }

    detailSeries(row, now) {
      const { detail } = this;
      if (detail.row !== row) Object.assign(detail, { row, series: null, at: 0 });
      if (detail.asking || now - detail.at < DETAIL_EVERY_MS) return;
      detail.asking = true;
      detail.at = now;
      this.store
        .seriesOf(row.id)
        .then((series) => {
          if (this.detail.row !== row) return;
          this.detail.series = series;
          row.detailDirty = true;
          this.scheduleRender();
        })
        .catch((error) => console.error('fleet: the series of the chart could not be read', error))
        .finally(() => {
          detail.asking = false;
        });
    }

    // ---------------------------------------------------------- alerts

    // The alerts from the rules the page keeps, carrying on those the
    // history says were firing when the page was last open (no second
    // notification).
    async startAlerts(rules) {
      const { AlertEngine } = root.OrvaneAlerts;
      this.alerts = new AlertEngine(rules);
      let recent = [];
      try {
        recent = await this.store.recentAlerts(ALERTS_READ);
      } catch (error) {
        console.error('fleet: the alert history could not be read', error);
      }
      // Only the services shown carry on: a link to a few of them must not
      // resolve the alerts of the others, which the kept list takes back.
      this.alerts.restore(recent.filter((event) => this.model.services.has(event.service)).reverse());
      this.send({ alertHistory: { recent, now: Date.now() } });
    }

    judgeAlerts(now) {
      const { HISTORY_KEEP_MS } = root.OrvaneAlerts;
      this.alertsAt = now;
      const { firing, events } = this.alerts.evaluate(this.model.snapshot(now, this.alerts.horizonMs()));
      this.send({ alerts: { firing, events, now } });
      if (events.length > 0) {
        this.store.appendAlerts(events, HISTORY_KEEP_MS).catch((error) => {
          console.error('fleet: the alert history could not be written', error);
        });
      }
    }
  }

  const inWorker = typeof WorkerGlobalScope !== 'undefined' && root instanceof WorkerGlobalScope;
  if (inWorker) {
    root.importScripts(
      '../shared/common.js',
      'forecast.js',
      'history.js',
      'series-keeper.js',
      'store.js',
      'poller.js',
      'model.js',
      'schedule.js',
      'alerts.js',
    );
    const core = new FleetCore((batch, transfer) => root.postMessage(batch, transfer));
    root.onmessage = (event) => core.handle(event.data);
  } else {
    root.OrvaneCore = Object.freeze({ FleetCore });
  }
})(self);
