// Fleet page: the wiring on the page. Where the list of services comes from
// (the page's address, the list kept in this browser, fleet.json), the
// page's controls, and what the page keeps of the rows the fleet's core
// (fleet-worker.js: the model, the requests, the history, the alerts'
// engine, off the main thread) says: the view (view.js) draws from it, and
// the alerts' view (alert-view.js) shows what fires.
(() => {
  'use strict';

  const { parseFleet, fleetText, sameFleet, chooseFleet } = self.OrvaneModel;
  const { FleetView } = self.OrvaneView;
  const { loadRules, saveRules } = self.OrvaneAlerts;

  const DEFAULT_PERIOD_MS = 10_000;
  const DEFAULT_CAP = 8;
  // fleet.json is read again this often (at least once a period) while the
  // fleet is the one it lists: it may be regenerated at any time.
  const FILE_EVERY_MS = 5000;
  const KEPT_FLEET = 'orvane-fleet:services';
  const KEPT_SETTINGS = 'orvane-fleet:settings';
  const KEPT_ALERT_RULES = 'orvane-fleet:alert-rules';

  // ------------------------------------------------------------ where the list comes from

  function addressParams() {
    return [new URLSearchParams(location.search), new URLSearchParams(location.hash.slice(1))];
  }

  // The list carried by the page's address: ?service=URL[ NAME] (repeated),
  // in the query or in the fragment (which no server sees).
  function fleetFromAddress() {
    const entries = addressParams().flatMap((p) => p.getAll('service'));
    return entries.length > 0 ? parseFleet(entries) : null;
  }

  function settingFromAddress(name) {
    for (const p of addressParams()) {
      const value = p.get(name);
      if (value !== null && value.trim() !== '' && Number.isFinite(Number(value))) return Number(value);
    }
    return null;
  }

  // The address of this page showing `services` (null: none in the address),
  // with the other settings it had, and the poll period `periodS` when
  // given. In the fragment: no server sees it, and no server refuses a long
  // one.
  function addressOf(services, periodS = null) {
    const url = new URL(location.href);
    const params = new URLSearchParams(url.search);
    const fragment = new URLSearchParams(url.hash.slice(1));
    for (const [key, value] of fragment) if (key !== 'service') params.set(key, value);
    params.delete('service');
    if (periodS !== null) params.set('period', String(periodS));
    url.search = params.toString();
    const carried = new URLSearchParams();
    for (const { url: base, name } of services || []) carried.append('service', name ? `${base} ${name}` : base);
    url.hash = carried.toString();
    return url.toString();
  }

  function readKept(key) {
    try {
      return JSON.parse(localStorage.getItem(key));
    } catch {
      return null;
    }
  }

  function keep(key, value) {
    try {
      localStorage.setItem(key, JSON.stringify(value));
    } catch {
      // Storage refused (private mode, quota): the page still works for this visit.
    }
  }

  // The kept list: { from: 'browser'|'file', services } (a plain list was
  // kept by earlier versions of the page: the user's own).
  function keptFleet() {
    const kept = readKept(KEPT_FLEET);
    if (Array.isArray(kept)) return { from: 'browser', services: parseFleet(kept).services };
    if (kept && Array.isArray(kept.services)) {
      return { from: kept.from === 'file' ? 'file' : 'browser', services: parseFleet(kept.services).services };
    }
    return null;
  }

  async function fleetFromFile() {
    // Browsers refuse to fetch beside a page opened from a file (and say so
    // on the console each time).
    if (location.protocol === 'file:') return null;
    try {
      const response = await fetch('fleet.json', { cache: 'no-store' });
      if (!response.ok) return null;
      const body = await response.json();
      const list = Array.isArray(body) ? body : body && Array.isArray(body.services) ? body.services : null;
      return list ? parseFleet(list) : null;
    } catch {
      // No fleet.json (or a page opened from a file, where browsers refuse to fetch it).
      return null;
    }
  }

  const SOURCES = {
    address: 'from the page address',
    browser: 'saved in this browser',
    file: 'from fleet.json',
    none: 'none yet: add service addresses below',
  };

  // ------------------------------------------------------------ the core

  // The fleet's core (fleet-worker.js) in a worker of its own, or on the
  // page where the browser makes none (a page opened from a file) or the
  // address says ?worker=0. send(message) to it; what it says goes to
  // take(batch). A worker that fails before its first answer is replaced
  // by the core on the page, which is told again all that the worker was.
  function connect(take, worker) {
    const link = { where: 'page', send: null };
    const onPage = (told = []) => {
      const core = new self.OrvaneCore.FleetCore((batch) => setTimeout(() => take(batch), 0));
      link.where = 'page';
      link.send = (message) => queueMicrotask(() => core.handle(message));
      link.local = core;
      for (const message of told) link.send(message);
    };
    if (worker && typeof Worker === 'function' && location.protocol !== 'file:') {
      try {
        const core = new Worker('fleet-worker.js');
        // What the worker was told before it first answered.
        let told = [];
        core.onmessage = (event) => {
          told = null;
          take(event.data);
        };
        core.onerror = (event) => {
          event.preventDefault();
          console.error(`fleet: the core's worker failed: ${event.message || 'refused'}`);
          if (told === null) return;
          core.terminate();
          onPage(told);
        };
        link.where = 'worker';
        link.send = (message) => {
          if (told !== null) told.push(message);
          core.postMessage(message);
        };
        return link;
      } catch {
        // No worker: the core runs here.
      }
    }
    onPage();
    return link;
  }

  // ------------------------------------------------------------ rows

  // What the page keeps of a row: its service and path, what it says now
  // (the core's text of it, read only when it is drawn), and its last day
  // for the sparkline.
  class Row {
    constructor(handle, id, url, path) {
      this.handle = handle;
      this.id = id;
      this.url = url;
      this.path = path;
      this.text = null;
      this.said = null;
      this.series = new self.OrvaneHistory.Series(0);
      this.sparkDirty = true;
    }

    // What the row says, as model.js describes it (null until told).
    get desc() {
      if (this.said === null && this.text !== null) this.said = JSON.parse(this.text);
      return this.said;
    }

    get stored() {
      return Boolean(this.desc && this.desc.stored);
    }

    get samples() {
      return this.desc ? this.desc.samples : 0;
    }
  }

  // ------------------------------------------------------------ the page

  class Fleet {
    constructor() {
      const kept = readKept(KEPT_SETTINGS) || {};
      const period = settingFromAddress('period') ?? kept.period ?? DEFAULT_PERIOD_MS / 1000;
      const cap = settingFromAddress('cap') ?? kept.cap ?? DEFAULT_CAP;
      this.periodMs = Math.min(3600, Math.max(0.1, period)) * 1000;
      this.cap = Math.max(1, Math.min(64, Math.round(cap)));
      this.workers = settingFromAddress('worker') !== 0;
      this.filterText = '';
      // handle -> Row, id -> Row; the rows shown, in order.
      this.rows = new Map();
      this.byHandle = new Map();
      this.order = [];
      this.selected = null;
      this.detail = null;
      this.counts = null;
      // Calls to the core waiting for their answers: id -> [resolve, reject].
      this.calls = new Map();
      this.nextCall = 1;
      this.opened = null;
      this.opening = new Promise((resolve) => {
        this.opened = resolve;
      });
      this.visibleTimer = null;
      // Where the alert an operator opened goes, once the filter it
      // cleared has given the rows back.
      this.openWhenShown = null;
      // What is shown: { services, source, view } (chooseFleet), and the
      // list kept in this browser.
      this.shown = { services: [], source: 'none', view: false };
      this.kept = null;
      this.file = null;

      this.view = new FleetView({
        fleet: this,
        picked: (row) => this.select(this.selected === row ? null : row),
        countPicked: (kind) => this.setFilter(this.filterText === `state:${kind}` ? '' : `state:${kind}`),
        changed: () => this.visibleChanged(),
      });

      this.editor = document.querySelector('#fleet-list');
      this.periodInput = document.querySelector('#period');
      this.notice = document.querySelector('.notice');
      this.sourceNote = document.querySelector('.source');
      this.emptyNote = document.querySelector('.empty');
      this.viewNote = document.querySelector('.view-note');
      this.filterInput = document.querySelector('#filter');

      this.bindControls();
      this.core = connect((batch) => this.take(batch), this.workers);
    }

    // A call to the core, for the tests, the benchmark and the notes:
    // where, flush, countService, seriesOf, readAll, services.
    ask(name, ...args) {
      const id = this.nextCall;
      this.nextCall += 1;
      return new Promise((resolve, reject) => {
        this.calls.set(id, [resolve, reject]);
        this.core.send({ op: 'call', id, name, args });
      });
    }

    // For the tests and the benchmark: what the store's worker holds.
    get store() {
      return {
        flush: () => this.ask('flush'),
        countService: (url) => this.ask('countService', url),
        seriesOf: async (key) => {
          const s = await this.ask('seriesOf', key);
          return s && self.OrvaneHistory.Series.from(s.t, s.available, s.total);
        },
      };
    }

    // ---------------------------------------------------------- what the core says

    take(batch) {
      const { view } = this;
      if (batch.reply) {
        const waiting = this.calls.get(batch.reply.id);
        this.calls.delete(batch.reply.id);
        if (waiting && batch.reply.error === undefined) waiting[0](batch.reply.result);
        else if (waiting) waiting[1](new Error(batch.reply.error));
      }
      const { fresh, rows, sparks, tails, dropped } = batch;
      if (fresh) {
        for (let i = 0; i < fresh.length; i += 4) {
          const row = new Row(fresh[i], fresh[i + 1], fresh[i + 2], fresh[i + 3]);
          this.byHandle.set(row.handle, row);
          this.rows.set(row.id, row);
        }
      }
      if (rows) {
        for (let i = 0; i < rows.length; i += 2) {
          const row = this.byHandle.get(rows[i]);
          if (!row) continue;
          row.text = rows[i + 1];
          row.said = null;
          view.paintRow(row);
        }
      }
      if (sparks) {
        const { handles, at, t, available, total } = sparks;
        for (let k = 0; k < handles.length; k += 1) {
          const row = this.byHandle.get(handles[k]);
          if (!row) continue;
          const part = (values) => values.subarray(at[k], at[k + 1]);
          // Views of the batch's buffers until the series grows.
          row.series = self.OrvaneHistory.Series.from(part(t), part(available), part(total));
          row.sparkDirty = true;
        }
      }
      if (tails) {
        const { handles, at, t, available, total } = tails;
        for (let k = 0; k < handles.length; k += 1) {
          const row = this.byHandle.get(handles[k]);
          if (!row) continue;
          for (let i = at[k]; i < at[k + 1]; i += 1) {
            if (row.series.append(t[i], available[i], total[i])) row.sparkDirty = true;
          }
        }
      }
      if (dropped) {
        for (const handle of dropped) {
          const row = this.byHandle.get(handle);
          if (!row) continue;
          this.byHandle.delete(handle);
          if (this.rows.get(row.id) === row) this.rows.delete(row.id);
          if (this.selected === row) this.select(null);
          view.drop(row);
        }
      }
      if (batch.order) {
        const order = [];
        for (const handle of batch.order) {
          const row = this.byHandle.get(handle);
          if (row) order.push(row);
        }
        this.order = order;
        view.place();
        if (this.openWhenShown) this.openRow(this.openWhenShown);
      }
      if (batch.filter === this.filterText) this.view.list.removeAttribute('aria-busy');
      if (batch.counts) this.counts = batch.counts;
      if (batch.counts || batch.order) view.paintCounts(this.counts, this.filterText);
      view.drawSparks(Date.now());
      if (batch.detail && this.selected && batch.detail.handle === this.selected.handle) {
        this.detail = batch.detail;
        view.paintDetail(batch.detail);
      }
      if (batch.alertHistory && this.alertView)
        this.alertView.showHistory(batch.alertHistory.recent, batch.alertHistory.now);
      if (batch.alerts && this.alertView)
        this.alertView.update(batch.alerts.firing, batch.alerts.events, batch.alerts.now);
      if (batch.notice) this.showNotice(batch.notice);
      if (batch.opened) this.opened();
    }

    // The rows with nodes, told to the core once a frame at most: it reads
    // the stored last day of those that show a summary.
    visibleChanged() {
      if (this.visibleTimer !== null) return;
      this.visibleTimer = setTimeout(() => {
        this.visibleTimer = null;
        this.core.send({ op: 'visible', handles: [...this.view.rows.bound.keys()].map((row) => row.handle) });
      }, 0);
    }

    bindControls() {
      document.querySelector('form.filter').addEventListener('submit', (e) => e.preventDefault());
      this.filterInput.addEventListener('input', (event) => this.setFilter(event.target.value, false));
      document.querySelector('form.fleet-form').addEventListener('submit', (event) => {
        event.preventDefault();
        this.saveBox();
      });
      document.querySelector('.use-file').addEventListener('click', () => this.useFile());
      document.querySelector('.keep-view').addEventListener('click', () => this.keepView());
      // Up and down move between rows, as in a list box: to the next row
      // shown, which gets its node now if it has none (presses faster than
      // frames outrun the nodes the list makes as it scrolls).
      this.view.list.addEventListener('keydown', (event) => {
        if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
        const current = event.target.closest('.row');
        const at = current && current.orvaneRow ? this.view.rows.at(current.orvaneRow) : undefined;
        if (at === undefined) return;
        const next = this.view.rows.items[at + (event.key === 'ArrowDown' ? 1 : -1)];
        if (!next) return;
        event.preventDefault();
        const node = this.view.nodeOf(next);
        if (node) node.pick.focus();
      });
      this.view.detail.querySelector('.close').addEventListener('click', () => this.select(null));
      document.addEventListener('keydown', (event) => {
        if (event.key === 'Escape' && this.selected) this.select(null);
      });
      // Canvases are drawn for their size: a new width draws them again.
      window.addEventListener('resize', () => {
        this.view.resized();
        if (this.detail && this.selected) this.view.paintDetail(this.detail);
      });
    }

    // The filter reads what rows are: the core describes every row again
    // and sends the rows it leaves in.
    setFilter(text, typed = true) {
      this.filterText = String(text).trim().toLowerCase();
      if (typed) this.filterInput.value = this.filterText;
      this.view.list.setAttribute('aria-busy', 'true');
      this.core.send({ op: 'filter', text: this.filterText });
      this.view.paintCounts(this.counts, this.filterText);
    }

    showNotice(text) {
      this.notice.hidden = !text;
      this.notice.textContent = text || '';
    }

    // ---------------------------------------------------------- the fleet list

    // Shows `chosen` ({ services, source, view }): rows of services no
    // longer shown go (their history stays), new ones are asked at once.
    show(chosen, tell = true) {
      this.shown = chosen;
      if (tell) this.core.send({ op: 'fleet', services: chosen.services });
      const { services } = chosen;
      this.editor.value = fleetText(services);
      this.periodInput.value = String(this.periodMs / 1000);
      this.sourceNote.textContent = `${services.length} ${services.length === 1 ? 'service' : 'services'}, ${SOURCES[chosen.source]}; polled every ${this.periodMs / 1000} s`;
      document.querySelector('a.share').href = addressOf(services, this.periodMs / 1000);
      this.emptyNote.hidden = services.length > 0;
      this.paintViewNote();
    }

    // In a view of a link's services: what the kept list is, and the way
    // to keep this one or go back to it.
    paintViewNote() {
      const { view } = this.shown;
      this.viewNote.hidden = !view;
      document.querySelector('.use-file').hidden = !(this.file && !(this.kept && this.kept.from === 'file' && !view));
      if (!view) return;
      const kept = this.kept ? this.kept.services.length : 0;
      const same = this.kept && sameFleet(this.kept.services, this.shown.services);
      let text = 'This is the list kept in this browser, opened from a link.';
      if (!same && kept === 0)
        text =
          "A view of the services in this page's address. No list is kept in this browser yet: keep this one to open the page on it.";
      else if (!same)
        text = `A view of the services in this page's address. The list kept in this browser (${kept} ${kept === 1 ? 'service' : 'services'}) and its history stay as they are.`;
      this.viewNote.querySelector('.view-text').textContent = text;
      this.viewNote.querySelector('.keep-view').hidden = same;
      this.viewNote.querySelector('.back').href = addressOf(null);
    }

    keepList(from, services) {
      this.kept = { from, services };
      keep(KEPT_FLEET, this.kept);
    }

    // Save in the Fleet box: a view changes the address (and deletes
    // nothing); the kept list becomes the box's, and a service taken out
    // of it takes its history with it.
    async saveBox() {
      const { services, rejected } = parseFleet(this.editor.value.split('\n').filter((l) => l.trim() !== ''));
      const period = Number(this.periodInput.value);
      if (Number.isFinite(period) && period >= 0.1 && Math.min(3600, period) * 1000 !== this.periodMs) {
        this.periodMs = Math.min(3600, period) * 1000;
        this.core.send({ op: 'period', periodMs: this.periodMs });
      }
      keep(KEPT_SETTINGS, { period: this.periodMs / 1000, cap: this.cap });
      this.showNotice(rejected.length > 0 ? `Not service addresses, left out: ${rejected.join(', ')}` : null);
      if (this.shown.view) {
        const hadPeriod = settingFromAddress('period') !== null;
        history.replaceState(null, '', addressOf(services, hadPeriod ? this.periodMs / 1000 : null));
        this.show({ services, source: 'address', view: true });
        return;
      }
      const removed = (this.kept ? this.kept.services : this.shown.services).filter(
        (s) => !services.some((t) => t.url === s.url),
      );
      this.keepList('browser', services);
      this.show({ services, source: 'browser', view: false });
      if (removed.length > 0) this.core.send({ op: 'remove', urls: removed.map(({ url }) => url) });
    }

    // The kept list becomes the view's (the services it drops keep their
    // history, which ages out like any service's no list has).
    keepView() {
      this.keepList('browser', this.shown.services);
      history.replaceState(null, '', addressOf(null));
      this.show({ services: this.shown.services, source: 'browser', view: false });
    }

    // Back to fleet.json: the kept list follows the file from now on.
    async useFile() {
      const file = await fleetFromFile();
      if (!file) return;
      this.file = file.services;
      this.keepList('file', file.services);
      if (this.shown.view) history.replaceState(null, '', addressOf(null));
      this.show({ services: file.services, source: 'file', view: false });
    }

    // While the kept list is fleet.json's, a new fleet.json is the fleet.
    async followFile() {
      const file = await fleetFromFile();
      this.file = file ? file.services : null;
      if (!file || !this.kept || this.kept.from !== 'file' || sameFleet(file.services, this.kept.services)) {
        this.paintViewNote();
        return;
      }
      this.keepList('file', file.services);
      if (!this.shown.view) this.show({ services: file.services, source: 'file', view: false });
      else this.paintViewNote();
    }

    // ---------------------------------------------------------- opening

    // The core opens the history, makes the rows of the services shown and
    // sends them, drawn from what is kept, before any service is asked.
    async open(chosen) {
      this.shown = chosen;
      const lists = [chosen.services, this.kept ? this.kept.services : [], this.file || []];
      // A row is at least 48 px high; the list binds 400 px beyond the window.
      const inView = Math.ceil((window.innerHeight + 400) / 48);
      this.core.send({
        op: 'open',
        periodMs: this.periodMs,
        cap: this.cap,
        workers: this.workers,
        services: chosen.services,
        lists,
        inView,
        alertRules: loadRules(localStorage, KEPT_ALERT_RULES),
      });
      this.show(chosen, false);
      await this.opening;
    }

    start() {
      window.addEventListener('pagehide', () => this.ask('flush'));
      setInterval(() => this.followFile(), Math.max(FILE_EVERY_MS, this.periodMs));
    }

    // ---------------------------------------------------------- alerts

    startAlerts() {
      const rules = loadRules(localStorage, KEPT_ALERT_RULES);
      this.alertView = self.OrvaneAlertView.createAlertView({
        section: document.querySelector('.alerts'),
        rules,
        open: (alert) => this.openAlert(alert),
        onRules: (changed) => {
          saveRules(localStorage, KEPT_ALERT_RULES, changed);
          this.core.send({ op: 'alertRules', rules: changed });
        },
      });
    }

    // The row an alert is about (for a service's alert, its first row in
    // the order), in view and focused; a filter that hides it is cleared.
    openAlert(alert) {
      const rows = [...this.byHandle.values()].filter((row) => row.url === alert.service);
      const row =
        alert.path === null || alert.path === undefined
          ? this.order.find((r) => r.url === alert.service) || rows[0]
          : rows.find((r) => r.path === alert.path);
      if (!row) return;
      this.openRow(row);
    }

    openRow(row) {
      if (!this.view.rows.has(row)) {
        this.openWhenShown = row;
        if (this.filterText !== '') this.setFilter('');
        return;
      }
      this.openWhenShown = null;
      const node = this.view.nodeOf(row);
      node.li.scrollIntoView({ block: 'center' });
      node.pick.focus({ preventScroll: true });
    }

    select(row) {
      const before = this.selected;
      this.selected = row;
      if (row !== before) this.detail = null;
      this.view.select(row, before);
      this.core.send({ op: 'select', handle: row ? row.handle : null });
    }
  }

  async function main() {
    const fleet = new Fleet();
    window.OrvaneFleet.fleet = fleet;
    performance.mark('fleet-store-open');
    const address = fleetFromAddress();
    fleet.kept = keptFleet();
    // fleet.json is read whenever the kept list may follow it.
    const file = !fleet.kept || fleet.kept.from === 'file' ? await fleetFromFile() : null;
    fleet.file = file ? file.services : null;
    const rejected = [...(address ? address.rejected : []), ...(file && !address ? file.rejected : [])];
    if (rejected.length > 0) fleet.showNotice(`Not service addresses, left out: ${rejected.join(', ')}`);
    const chosen = chooseFleet({ address: address && address.services, kept: fleet.kept, file: fleet.file });
    if (chosen.source === 'file') fleet.keepList('file', chosen.services);
    fleet.startAlerts();
    await fleet.open(chosen);
    performance.mark('fleet-history-rendered');
    document.body.setAttribute('data-history-rendered', String(performance.now()));
    fleet.start();
  }

  // For the browser suite and the benchmark: the page's own pieces.
  window.OrvaneFleet = { fleet: null };
  document.addEventListener('DOMContentLoaded', () => {
    window.OrvaneFleet.ready = main();
  });
})();
