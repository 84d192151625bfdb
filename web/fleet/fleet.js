// Fleet page: the wiring. Where the list of services comes from (the
// page's address, the list kept in this browser, fleet.json), the store of
// history, the model (model.js), the schedule of requests (schedule.js) and
// the view (view.js), the page's controls, the render loop that hands
// the model's paint plan to the view in slices, and the alerts (alerts.js
// judges the model's snapshot, alert-view.js shows what fires).
(() => {
  'use strict';

  const { FleetModel, parseFleet, fleetText, sameFleet, chooseFleet } = self.OrvaneModel;
  const { FleetView } = self.OrvaneView;
  const { Schedule } = self.OrvaneSchedule;
  const { AlertEngine, loadRules, saveRules, HISTORY_KEEP_MS } = self.OrvaneAlerts;

  const DEFAULT_PERIOD_MS = 10_000;
  const DEFAULT_CAP = 8;
  const SORT_EVERY_MS = 1000;
  // Answers that arrive this close together are drawn together, in slices
  // of this much main-thread time, so that a round never makes a long task.
  const RENDER_DELAY_MS = 200;
  const RENDER_SLICE_MS = 8;
  // The keeper reads the stored series (the weeks) into its memory after
  // the first period, a batch at a time with this pause between batches:
  // each batch's new fits reach the page as one message, and are taken in
  // and painted there (800 series in about 20 s, 8,000 in a few minutes,
  // rather than all in the round after the first).
  const READ_PAUSE_MS = 400;
  // The selected row's whole series is asked of the keeper again at most
  // this often while its chart is open.
  const DETAIL_EVERY_MS = 2000;
  // fleet.json is read again this often (at least once a period) while the
  // fleet is the one it lists: it may be regenerated at any time.
  const FILE_EVERY_MS = 5000;
  const KEPT_FLEET = 'orvane-fleet:services';
  const KEPT_SETTINGS = 'orvane-fleet:settings';
  const KEPT_ALERT_RULES = 'orvane-fleet:alert-rules';
  // Alerts are judged every second for every ALERTS_ROWS rows (at once
  // when the rules change), at most every ALERTS_EVERY_MAX_MS: a judgement
  // looks at every row, and at 8,000 rows once a second it would be the
  // largest part of the page's script; the rules' conditions must hold
  // half a minute or more. This many events of their history are shown and
  // taken back on opening.
  const ALERTS_ROWS = 2000;
  const ALERTS_EVERY_MAX_MS = 4000;
  const ALERTS_READ = 200;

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

  // ------------------------------------------------------------ the page

  class Fleet {
    constructor(store) {
      this.store = store;
      const kept = readKept(KEPT_SETTINGS) || {};
      const period = settingFromAddress('period') ?? kept.period ?? DEFAULT_PERIOD_MS / 1000;
      const cap = settingFromAddress('cap') ?? kept.cap ?? DEFAULT_CAP;
      this.periodMs = Math.min(3600, Math.max(0.1, period)) * 1000;
      this.cap = Math.max(1, Math.min(64, Math.round(cap)));
      // ?worker=0 makes the requests on the page itself. The poller keeps
      // the cap.
      this.poller = new self.OrvanePoller.Poller({ worker: settingFromAddress('worker') !== 0, cap: this.cap });
      this.filterText = '';
      this.renderTimer = null;
      this.sortTimer = null;
      this.digestTimer = null;
      this.sortedAt = 0;
      // The selected row's whole series, as the keeper last gave it.
      this.detail = { row: null, series: null, at: 0, asking: false };
      this.started = false;
      // What is shown: { services, source, view } (chooseFleet), and the
      // list kept in this browser.
      this.shown = { services: [], source: 'none', view: false };
      this.kept = null;
      this.file = null;

      this.model = new FleetModel({
        periodMs: this.periodMs,
        sink: store,
        onDrop: (row) => {
          this.view.drop(row);
          if (this.selected === row) this.select(null);
        },
      });
      this.view = new FleetView({
        model: this.model,
        picked: (row) => this.select(this.model.selected === row ? null : row),
        countPicked: (kind) => this.setFilter(this.filterText === `state:${kind}` ? '' : `state:${kind}`),
        changed: (row) => {
          if (row.fromStore && !row.digested) this.digestsInView();
          this.scheduleRender();
        },
      });
      this.schedule = new Schedule({
        model: this.model,
        poller: this.poller,
        periodMs: this.periodMs,
        changed: () => this.scheduleRender(),
      });

      this.editor = document.querySelector('#fleet-list');
      this.periodInput = document.querySelector('#period');
      this.notice = document.querySelector('.notice');
      this.sourceNote = document.querySelector('.source');
      this.emptyNote = document.querySelector('.empty');
      this.viewNote = document.querySelector('.view-note');
      this.filterInput = document.querySelector('#filter');

      this.bindControls();
      store.onChanges = (changes) => {
        this.model.takeFits(changes);
        this.scheduleRender();
      };
    }

    // For the tests and the benchmark.
    get rows() {
      return this.model.rows;
    }
    get services() {
      return this.model.services;
    }
    get order() {
      return this.model.order;
    }
    get visible() {
      return this.model.visible;
    }
    get selected() {
      return this.model.selected;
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
      // Up and down move between rows, as in a list box.
      this.view.list.addEventListener('keydown', (event) => {
        if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
        const current = event.target.closest('.row');
        if (!current) return;
        const step = (node) => (event.key === 'ArrowDown' ? node.nextElementSibling : node.previousElementSibling);
        let next = step(current);
        while (next && (next.hidden || !next.classList.contains('row'))) next = step(next);
        if (next) {
          event.preventDefault();
          next.querySelector('.pick').focus();
        }
      });
      this.view.detail.querySelector('.close').addEventListener('click', () => this.select(null));
      document.addEventListener('keydown', (event) => {
        if (event.key === 'Escape' && this.model.selected) this.select(null);
      });
      // Canvases are drawn for their size: a new width draws them again.
      window.addEventListener('resize', () => {
        this.view.resized();
        if (this.model.selected) this.model.selected.detailDirty = true;
        this.scheduleRender();
      });
    }

    setFilter(text, typed = true) {
      this.filterText = String(text).trim().toLowerCase();
      if (typed) this.filterInput.value = this.filterText;
      this.model.setFilter(this.filterText);
      // The filter reads what rows are: every row is brought up to date.
      this.model.paintAll(this.view.paint, Date.now());
      this.view.refresh();
      this.view.paintCounts(this.filterText);
      this.scheduleRender();
    }

    showNotice(text) {
      this.notice.hidden = !text;
      this.notice.textContent = text || '';
    }

    // ---------------------------------------------------------- the fleet list

    // Shows `chosen` ({ services, source, view }): rows of services no
    // longer shown go (their history stays), new ones are asked at once.
    show(chosen) {
      this.shown = chosen;
      this.model.setFleet(chosen.services);
      this.store.follow(chosen.services.map((s) => s.url));
      this.schedule.follow();
      const { services } = chosen;
      this.editor.value = fleetText(services);
      this.periodInput.value = String(this.periodMs / 1000);
      this.sourceNote.textContent = `${services.length} ${services.length === 1 ? 'service' : 'services'}, ${SOURCES[chosen.source]}; polled every ${this.periodMs / 1000} s`;
      document.querySelector('a.share').href = addressOf(services, this.periodMs / 1000);
      this.emptyNote.hidden = services.length > 0;
      this.paintViewNote();
      this.scheduleRender();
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
        this.model.periodMs = this.periodMs;
        this.schedule.setPeriod(this.periodMs);
        this.store.setRules(this.model.rules());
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
      await Promise.all(removed.map(({ url }) => this.store.removeService(url)));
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

    // ---------------------------------------------------------- history

    // The history of the opening whose services are shown becomes rows;
    // that of services in no list stays in the database (a link opened
    // must cost no history) and keeps the samples written since it was
    // last rewritten; after UNSEEN_MS unseen it goes. Returns the rows worth
    // reading before the first paint.
    adopt(opening) {
      const unfitted = this.model.adoptOpening(opening);
      const lists = [this.shown.services, this.kept ? this.kept.services : [], this.file || []];
      const unseen = this.model.unseen(opening, lists);
      this.dropUnseen = async () => {
        for (const url of unseen) await this.store.removeService(url);
      };
      return unfitted;
    }

    // Reads the stored series of `rows` into the keeper now, and fits them.
    async readRows(rows) {
      await this.store.load(rows.map((row) => row.id));
    }

    // The selected row's whole series for its chart, asked of the keeper
    // when the chart opens and again, while it is open, as samples come.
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

    digestsInView() {
      if (this.digestTimer !== null) return;
      this.digestTimer = setTimeout(() => {
        this.digestTimer = null;
        this.readDigests([...this.model.visible]);
      }, 0);
    }

    // The stored rows that will come first when the rows are put in order.
    firstStored(count) {
      const now = Date.now();
      const stored = [...this.model.rows.values()].filter((row) => row.stored);
      for (const row of stored) row.key = this.model.keyOf(row, this.model.figures(row, now, true));
      return this.model
        .sorted()
        .filter((row) => row.stored)
        .slice(0, count);
    }

    // ---------------------------------------------------------- polling

    // The first poll round after opening is the busiest: every service's
    // first report, and rows in view coming into view for the first time.
    // Its answers each move rows a little from where the stored history put
    // them: rows are put in order again once, a period on, rather than
    // every second while they arrive; and the weeks are read from then on.
    start() {
      window.addEventListener('pagehide', () => this.store.flush());
      this.sortedAt = Date.now() + this.periodMs - SORT_EVERY_MS;
      this.started = true;
      let fileAt = Date.now();
      this.schedule.start((now) => {
        if (now - fileAt >= Math.max(FILE_EVERY_MS, this.periodMs)) {
          fileAt = now;
          this.followFile();
        }
        const alertsEvery = Math.min(ALERTS_EVERY_MAX_MS, 1000 * Math.max(1, this.model.rows.size / ALERTS_ROWS));
        if (now - this.alertsAt >= alertsEvery) this.judgeAlerts(now);
      });
      setTimeout(() => this.store.loadAll(READ_PAUSE_MS).catch(() => {}), this.periodMs);
    }

    // ---------------------------------------------------------- drawing

    scheduleRender() {
      if (this.renderTimer === null) this.renderTimer = setTimeout(() => this.render(), RENDER_DELAY_MS);
    }

    // Paints the rows the plan says, moves rows into order, draws the
    // sparklines in view that have new samples. Within `sliceMs` of
    // main-thread time: what is left goes to the next task.
    render(sliceMs = RENDER_SLICE_MS) {
      this.renderTimer = null;
      const now = Date.now();
      const end = performance.now() + sliceMs;
      const overdue = () => performance.now() > end;
      const left = this.model.render(this.view.paint, now, overdue);
      // Rows move at most once a second: a list that reshuffles with every
      // answer can be neither read nor kept up with.
      const missing = !this.model.placed;
      if (this.model.unsorted || missing) {
        const wait = this.sortedAt + SORT_EVERY_MS - now;
        if (wait <= 0 || missing) {
          this.sort();
          this.sortedAt = now;
        } else {
          clearTimeout(this.sortTimer);
          this.sortTimer = setTimeout(() => this.scheduleRender(), wait);
        }
      }
      const sparksLeft = this.view.drawSparks(now, overdue);
      const selected = this.model.selected;
      if (selected && selected.detailDirty !== false) this.paintDetail(selected, now);
      this.view.paintCounts(this.filterText);
      if ((left || sparksLeft) && this.renderTimer === null) {
        this.renderTimer = setTimeout(() => this.render(), 0);
      }
    }

    sort() {
      this.view.place(this.model.sort());
    }

    // ---------------------------------------------------------- alerts

    // The alerts from the kept rules, carrying on those the history says
    // were firing when the page was last open (no second notification).
    async startAlerts() {
      this.alerts = new AlertEngine(loadRules(localStorage, KEPT_ALERT_RULES));
      this.alertsAt = 0;
      this.alertView = self.OrvaneAlertView.createAlertView({
        section: document.querySelector('.alerts'),
        rules: this.alerts.rules,
        open: (alert) => this.openAlert(alert),
        onRules: (rules) => {
          saveRules(localStorage, KEPT_ALERT_RULES, rules);
          this.alerts.setRules(rules);
          this.judgeAlerts(Date.now());
        },
      });
      let recent = [];
      try {
        recent = await this.store.recentAlerts(ALERTS_READ);
      } catch (error) {
        console.error('fleet: the alert history could not be read', error);
      }
      // Only the services shown carry on: a link to a few of them must not
      // resolve the alerts of the others, which the kept list takes back.
      this.alerts.restore(recent.filter((event) => this.model.services.has(event.service)).reverse());
      this.alertView.showHistory(recent, Date.now());
    }

    judgeAlerts(now) {
      this.alertsAt = now;
      const { firing, events } = this.alerts.evaluate(this.model.snapshot(now, this.alerts.horizonMs()));
      this.alertView.update(firing, events, now);
      if (events.length > 0) {
        this.store.appendAlerts(events, HISTORY_KEEP_MS).catch((error) => {
          console.error('fleet: the alert history could not be written', error);
        });
      }
    }

    // The row an alert is about (for a service's alert, its first row in
    // the order), in view and focused; a filter that hides it is cleared.
    openAlert(alert) {
      const service = this.model.services.get(alert.service);
      if (!service) return;
      const row =
        alert.path === null || alert.path === undefined
          ? this.model.order.find((r) => r.service === service) || service.rows.values().next().value
          : service.rows.get(alert.path);
      if (!row) return;
      if (row.hidden) this.setFilter('');
      const node = this.view.nodeOf(row);
      node.li.scrollIntoView({ block: 'center' });
      node.pick.focus({ preventScroll: true });
    }

    select(row) {
      const before = this.model.selected;
      this.model.selected = row;
      this.view.select(row, before);
      if (row) this.paintDetail(row, Date.now());
    }

    // The chart of the selected row from its whole series (its last day
    // until the keeper's answer comes), asking for it again when due.
    paintDetail(row, now) {
      this.detailSeries(row, now);
      const whole = this.detail.row === row ? this.detail.series : null;
      // Samples taken since the keeper's answer join it.
      if (whole) self.OrvaneSeriesKeeper.joined(whole, row.series);
      this.view.paintDetail(row, now, whole || row.series, whole ? null : this.model.samplesOf(row));
    }
  }

  async function main() {
    let store;
    try {
      // ?worker=0 keeps the database's work on the page too.
      store = await self.OrvaneStore.open({ worker: settingFromAddress('worker') !== 0 });
    } catch (error) {
      document.querySelector('.notice').hidden = false;
      document.querySelector('.notice').textContent =
        `History is off: this browser refused IndexedDB (${error && error.message}).`;
      throw error;
    }
    performance.mark('fleet-store-open');
    const fleet = new Fleet(store);
    const read = store.readOpening(fleet.model.rules());
    window.OrvaneFleet.fleet = fleet;

    const address = fleetFromAddress();
    fleet.kept = keptFleet();
    // fleet.json is read whenever the kept list may follow it.
    const file = !fleet.kept || fleet.kept.from === 'file' ? await fleetFromFile() : null;
    fleet.file = file ? file.services : null;
    const rejected = [...(address ? address.rejected : []), ...(file && !address ? file.rejected : [])];
    if (rejected.length > 0) fleet.showNotice(`Not service addresses, left out: ${rejected.join(', ')}`);
    const chosen = chooseFleet({ address: address && address.services, kept: fleet.kept, file: fleet.file });
    if (chosen.source === 'file') fleet.keepList('file', chosen.services);
    fleet.shown = chosen;
    fleet.model.setFleet(chosen.services);
    const opening = await read;
    performance.mark('fleet-history-read');
    const unfitted = fleet.adopt(opening);
    // The sparklines of the rows in view (a row is at least 48 px high; the
    // observer looks 200 px beyond the window) are read while the rows are
    // made, and any that the order put in view besides, after.
    const inView = Math.ceil((window.innerHeight + 200) / 48);
    const digests = fleet.readDigests(fleet.firstStored(inView));
    await fleet.readRows(unfitted);
    fleet.show(chosen);
    fleet.render(Infinity);
    await digests;
    await fleet.readDigests(fleet.model.order.slice(0, inView));
    fleet.render(Infinity);
    performance.mark('fleet-history-rendered');
    document.body.setAttribute('data-history-rendered', String(performance.now()));
    fleet.dropUnseen();
    await fleet.startAlerts();
    fleet.start();
  }

  // For the browser suite and the benchmark: the page's own pieces.
  window.OrvaneFleet = { fleet: null };
  document.addEventListener('DOMContentLoaded', () => {
    window.OrvaneFleet.ready = main();
  });
})();
