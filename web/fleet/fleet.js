// Fleet page: polls GET /storage of many Orvane services, keeps their
// history in IndexedDB and lists every service's paths, soonest to fill
// first.
//
// Paths are whatever bytes a service was configured with, and names and
// addresses come from the address bar or a file: every such text reaches
// the page through textContent or setAttribute, never as markup.
(() => {
  'use strict';

  const { fit, judge, DAY, DEFAULTS: FIT } = self.OrvaneForecast;
  const { Series } = self.OrvaneHistory;
  const { seriesId } = self.OrvaneStore;

  const DEFAULT_PERIOD_MS = 10_000;
  const DEFAULT_CAP = 8;
  const HEALTH_TIMEOUT_MS = 5000;
  // The forecast wants this many poll periods of history (5 min at 10 s),
  // and at least MIN_SAMPLES samples in them.
  const MIN_PERIODS = 30;
  const MIN_SAMPLES = 12;
  // A standing forecast is fitted afresh every this many samples (a day's
  // trend hardly moves with one more), and at once when a sample breaks it.
  const REFIT_EVERY = 6;
  const SPARK_SPAN_MS = self.OrvaneStore.SUMMARY_SPAN_MS;
  const SORT_EVERY_MS = 1000;
  // Answers that arrive this close together are drawn together, in slices
  // of this much main-thread time, so that a round never makes a long task.
  const RENDER_DELAY_MS = 200;
  const RENDER_SLICE_MS = 8;
  // A row out of view (beyond the observer's margin) is painted when it
  // comes into view, and otherwise with new figures about once in this many
  // periods, a share of them each tick: of hundreds of rows a window shows
  // a few dozen, and painting the rest with every answer was most of a poll
  // round's work. Its place in the order follows every answer all the same.
  const OFFSCREEN_PERIODS = 6;
  // Stored series are read after the first paint, a few at a time, with
  // pauses that keep the reading to this share of the time (a read's time
  // includes the store worker's part, so the page's own share is less):
  // a week of history for hundreds of rows is read over a few minutes (a
  // few dozen rows in seconds) instead of weighing on the first poll rounds.
  // On a busy machine a read waits longer: the pause is bounded so that
  // 800 rows are read within the period their series are rewritten in.
  const READ_BATCH = 4;
  const READ_SHARE = 0.003;
  const READ_PAUSE_MAX_MS = 2000;
  const DETAIL_SPAN_MS = 2 * DAY;
  const KEPT_FLEET = 'orvane-fleet:services';
  const KEPT_SETTINGS = 'orvane-fleet:settings';
  const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

  // ------------------------------------------------------------ formatting

  function formatBytes(value) {
    if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return '—';
    let unit = 0;
    let scaled = value;
    while (scaled >= 1024 && unit < UNITS.length - 1) {
      scaled /= 1024;
      unit += 1;
    }
    if (unit === 0) return `${Math.round(scaled)} B`;
    if (Number(scaled.toFixed(1)) >= 1024 && unit < UNITS.length - 1) {
      scaled /= 1024;
      unit += 1;
    }
    return `${scaled.toFixed(1)} ${UNITS[unit]}`;
  }

  // Two largest units: "3 d 4 h", "2 h 5 min", "4 min 10 s", "12 s".
  // (Hundreds of rows say one with every paint: no arrays.)
  function formatDuration(ms) {
    const s = Math.max(0, Math.round(ms / 1000));
    const two = (big, bigUnit, small, smallUnit) => (small > 0 ? `${big} ${bigUnit} ${small} ${smallUnit}` : `${big} ${bigUnit}`);
    if (s >= 86400) return two(Math.floor(s / 86400), 'd', Math.floor(s / 3600) % 24, 'h');
    if (s >= 3600) return two(Math.floor(s / 3600), 'h', Math.floor(s / 60) % 60, 'min');
    if (s >= 60) return two(Math.floor(s / 60), 'min', s % 60, 's');
    return `${s} s`;
  }

  function formatTime(time, span) {
    const date = new Date(time);
    if (span > 2 * DAY) return date.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
    return date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: span < 600e3 ? '2-digit' : undefined });
  }

  // What the forecast says, in a few words, and its interval when it has one.
  function describeForecast(result) {
    switch (result.state) {
      case 'full': return { text: 'full', detail: 'no available bytes left' };
      case 'filling': return {
        text: result.etaMs < 1000 ? 'full now' : `full in ${formatDuration(result.etaMs)}`,
        detail: `95 % interval ${formatDuration(result.lowMs)} – ${result.highMs > self.OrvaneForecast.YEAR ? 'over a year' : formatDuration(result.highMs)}`,
      };
      case 'beyond-year': return { text: 'beyond a year', detail: `filling ${formatBytes(result.ratePerMs * DAY)} a day` };
      case 'slow': return {
        text: 'filling slowly',
        detail: `not full within ${formatDuration(result.reachMs)}, as far as ${formatDuration(result.spanMs)} of trend tells`,
      };
      case 'not-filling': return { text: 'not filling', detail: `over ${formatDuration(result.spanMs)}` };
      case 'collecting': {
        const why = { cleanup: 'new trend after a clean-up', resize: 'new trend: file system resized or replaced' }[result.reset];
        const need = `${Math.min(result.samples, result.needSamples)}/${result.needSamples} samples, ${formatDuration(Math.min(result.spanMs, result.needSpanMs))} of ${formatDuration(result.needSpanMs)}`;
        return { text: 'collecting', detail: why ? `${why} (${need})` : need };
      }
      default: return { text: '—', detail: '' };
    }
  }

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // What the page last wrote into a node, kept beside it: hundreds of rows
  // are painted each round, and comparing in script costs less than reading
  // the DOM back. Nodes painted through these are written through them only.
  function shownOf(node) {
    if (!node.orvaneShown) node.orvaneShown = Object.create(null);
    return node.orvaneShown;
  }

  function setText(node, text) {
    const shown = shownOf(node);
    if (shown[''] !== text) {
      shown[''] = text;
      node.textContent = text;
    }
  }

  function setAttr(node, name, value) {
    const shown = shownOf(node);
    const text = value === null || value === undefined ? null : String(value);
    if (shown[name] === text) return;
    shown[name] = text;
    if (text === null) node.removeAttribute(name);
    else node.setAttribute(name, text);
  }

  function setHidden(node, hidden) {
    const shown = shownOf(node);
    if (shown.hidden !== hidden) {
      shown.hidden = hidden;
      node.hidden = hidden;
    }
  }

  // ------------------------------------------------------------ the fleet

  // "host:port" or an http(s) address; no trailing slash. Null when unusable.
  function normaliseService(text) {
    let candidate = String(text || '').trim();
    if (candidate === '') return null;
    if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(candidate)) candidate = `http://${candidate}`;
    let url;
    try {
      url = new URL(candidate);
    } catch {
      return null;
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    return `${url.origin}${url.pathname.replace(/\/+$/, '')}`;
  }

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

  // The list carried by the page's address: ?service=URL[ NAME] (repeated),
  // in the query or in the fragment (which no server sees).
  function fleetFromAddress() {
    const params = [new URLSearchParams(location.search), new URLSearchParams(location.hash.slice(1))];
    const entries = params.flatMap((p) => p.getAll('service'));
    return entries.length > 0 ? parseFleet(entries) : null;
  }

  function settingFromAddress(name) {
    for (const p of [new URLSearchParams(location.search), new URLSearchParams(location.hash.slice(1))]) {
      const value = p.get(name);
      if (value !== null && value.trim() !== '' && Number.isFinite(Number(value))) return Number(value);
    }
    return null;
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

  async function fleetFromFile() {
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

  // What a row shows of its newest figures: the service's error for the
  // path, or the newest sample and the share used.
  function figuresOf({ entry, series }) {
    const error = entry && typeof entry.error === 'string' && entry.error !== '' ? entry.error : null;
    const last = series.length - 1;
    const figures = error === null && last >= 0;
    const available = figures ? series.available[last] : 0;
    const total = figures ? series.total[last] : 0;
    const percent = figures ? (entry && typeof entry.percentUsed === 'number'
      ? entry.percentUsed : total > 0 ? ((total - available) / total) * 100 : 0) : 0;
    return { error, figures, available, total, percent };
  }

  // What a row's data-state says: its service down or waiting, else an
  // error for the path, its figures, or none yet.
  function stateOf(service, { error, figures }) {
    if (service.status === 'down' || service.status === 'waiting') return service.status;
    return error !== null ? 'error' : figures ? 'ok' : 'nodata';
  }

  // Where a row goes: soonest to fill first, then fullest, rows without
  // figures last. Times to full count in steps of 5 % and percentages as
  // shown, so that rows trade places for a real difference, not for every
  // new sample.
  function keyOf(row, shown = figuresOf(row)) {
    const { result } = row;
    const { error, figures, percent } = shown;
    let soon = Infinity;
    if (error === null && result.state === 'full') soon = -Infinity;
    else if (error === null && result.state === 'filling') soon = Math.round(Math.log1p(result.etaMs / 1000) / Math.log(1.05));
    return [soon, figures ? -Math.round(percent * 10) : 1];
  }

  const standing = ({ state }) => state === 'filling' || state === 'not-filling';

  // Whether the newest sample may end the trend: a rise that could be a
  // clean-up (the fit's own threshold is never below this), a new size, a
  // full file system.
  function breaks({ available: a, total, length }) {
    const last = length - 1;
    if (last < 1) return true;
    return a[last] <= 0 || a[last] - a[last - 1] > FIT.jumpFraction * total[last] ||
      Math.abs(total[last] - total[last - 1]) > FIT.resizeFraction * total[last];
  }

  const byKey = (x, y) => x.key[0] - y.key[0] || x.key[1] - y.key[1];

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

  // `older` with the samples of `newer` that came after it (the page's own
  // since the history was written).
  function joined(older, newer) {
    for (let i = newer.indexAt(older.lastTime + 1); i < newer.length; i += 1) {
      older.append(newer.t[i], newer.available[i], newer.total[i]);
    }
    return older;
  }

  // ------------------------------------------------------------ the page

  function rowTemplate() {
    const li = el('li', 'row');
    const pick = el('button', 'pick');
    pick.type = 'button';
    const who = el('span', 'who');
    who.append(el('span', 'service-name'), el('span', 'path'));
    pick.append(who, el('span', 'status'));
    const usage = el('div', 'usage');
    const bar = el('div', 'bar');
    bar.setAttribute('role', 'progressbar');
    bar.setAttribute('aria-valuemin', '0');
    bar.setAttribute('aria-valuemax', '100');
    bar.append(el('div', 'bar-fill'));
    usage.append(bar, el('span', 'percent'), el('span', 'sizes'));
    const outlook = el('div', 'outlook');
    outlook.append(el('span', 'eta'), el('span', 'eta-detail'));
    const spark = el('canvas', 'spark');
    spark.setAttribute('aria-hidden', 'true');
    const link = el('a', 'open', 'dashboard');
    link.target = '_blank';
    link.rel = 'noopener';
    li.append(pick, usage, outlook, el('p', 'error'), spark, link);
    return li;
  }

  class Fleet {
    constructor(store) {
      this.store = store;
      this.services = new Map();
      this.rows = new Map();
      this.order = [];
      this.selected = null;
      this.filter = '';
      this.renderTimer = null;
      this.clock = null;
      this.visible = new Set();
      this.dirty = new Set();
      // Rows out of view whose figures changed since they were painted.
      this.deferred = new Set();
      this.reading = false;
      this.unsorted = false;
      this.sortedAt = 0;
      this.sortTimer = null;
      this.digestTimer = null;

      const kept = readKept(KEPT_SETTINGS) || {};
      const period = settingFromAddress('period') ?? kept.period ?? DEFAULT_PERIOD_MS / 1000;
      const cap = settingFromAddress('cap') ?? kept.cap ?? DEFAULT_CAP;
      this.periodMs = Math.min(3600, Math.max(0.1, period)) * 1000;
      this.cap = Math.max(1, Math.min(64, Math.round(cap)));
      // ?worker=0 makes the requests on the page itself. The poller keeps
      // the cap.
      this.poller = new self.OrvanePoller.Poller({ worker: settingFromAddress('worker') !== 0, cap: this.cap });

      this.list = document.querySelector('.rows');
      this.counts = document.querySelector('.counts');
      this.sourceNote = document.querySelector('.source');
      this.editor = document.querySelector('#fleet-list');
      this.periodInput = document.querySelector('#period');
      this.notice = document.querySelector('.notice');
      this.detail = document.querySelector('.detail');
      this.emptyNote = document.querySelector('.empty');

      this.observer = new IntersectionObserver((changes) => {
        for (const change of changes) {
          const row = change.target.orvaneRow;
          if (!row) continue;
          if (change.isIntersecting) {
            this.visible.add(row);
            if (this.deferred.delete(row)) {
              this.dirty.add(row);
              this.scheduleRender();
            }
            if (row.stored && !row.digested) this.digestsInView();
            if (row.sparkDirty) this.scheduleRender();
          } else {
            this.visible.delete(row);
          }
        }
      }, { rootMargin: '200px' });

      this.bindControls();
      store.source = new Map();
      store.thin = (series) => series.thin(Date.now());
      // A series' summary takes its row's fit, a few samples old at most.
      store.summarise = (series, id) => {
        const row = this.rows.get(id);
        return row && row.series === series ? row.fit : fit(series, this.forecastRules());
      };
    }

    bindControls() {
      document.querySelector('form.filter').addEventListener('submit', (e) => e.preventDefault());
      document.querySelector('#filter').addEventListener('input', (event) => {
        this.filter = event.target.value.trim().toLowerCase();
        // The filter reads what rows show: rows out of view are brought up
        // to date first (and while it is on, every row is painted as it
        // changes).
        const now = Date.now();
        for (const row of this.deferred) this.paintSafely(row, now, figuresOf(row));
        this.deferred.clear();
        this.applyFilter();
        this.paintCounts();
        this.scheduleRender();
      });
      document.querySelector('form.fleet-form').addEventListener('submit', (event) => {
        event.preventDefault();
        const { services, rejected } = parseFleet(this.editor.value.split('\n').filter((l) => l.trim() !== ''));
        const period = Number(this.periodInput.value);
        if (Number.isFinite(period) && period >= 0.1 && Math.min(3600, period) * 1000 !== this.periodMs) {
          this.periodMs = Math.min(3600, period) * 1000;
          if (this.clock !== null) this.startClock();
        }
        keep(KEPT_SETTINGS, { period: this.periodMs / 1000, cap: this.cap });
        this.showNotice(rejected.length > 0 ? `Not service addresses, left out: ${rejected.join(', ')}` : null);
        this.setFleet(services, 'saved in this browser', true);
      });
      // Up and down move between rows, as in a list box.
      this.list.addEventListener('keydown', (event) => {
        if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
        const current = event.target.closest('.row');
        if (!current) return;
        let next = event.key === 'ArrowDown' ? current.nextElementSibling : current.previousElementSibling;
        while (next && next.hidden) next = event.key === 'ArrowDown' ? next.nextElementSibling : next.previousElementSibling;
        if (next) {
          event.preventDefault();
          next.querySelector('.pick').focus();
        }
      });
      this.detail.querySelector('.close').addEventListener('click', () => this.select(null));
      document.addEventListener('keydown', (event) => {
        if (event.key === 'Escape' && this.selected) this.select(null);
      });
      // Canvases are drawn for their size: a new width draws them again.
      window.addEventListener('resize', () => {
        this.look = null;
        for (const row of this.rows.values()) row.sparkDirty = true;
        if (this.selected) this.selected.detailDirty = true;
        this.scheduleRender();
      });
    }

    showNotice(text) {
      this.notice.hidden = !text;
      this.notice.textContent = text || '';
    }

    // Makes `services` the fleet: rows and history of services no longer in
    // it go, new ones are polled at once.
    async setFleet(services, source, save) {
      const wanted = new Map(services.map((s) => [s.url, s]));
      for (const url of [...this.services.keys()]) {
        if (!wanted.has(url)) await this.removeService(url);
      }
      for (const { url, name } of services) {
        const known = this.services.get(url);
        if (known) {
          known.name = name;
          for (const row of known.rows.values()) this.dirty.add(row);
        } else {
          this.addService(url, name);
        }
      }
      // Keep the given order for ties and for the editor. Until its first
      // report a service without kept history has one row without a path,
      // which says what became of the asking.
      services.forEach(({ url }, i) => {
        const service = this.services.get(url);
        service.place = i;
        if (service.rows.size === 0) this.ensureRow(service, null);
      });
      if (save) keep(KEPT_FLEET, services);
      this.editor.value = fleetText(services);
      this.periodInput.value = String(this.periodMs / 1000);
      setText(this.sourceNote, `${services.length} ${services.length === 1 ? 'service' : 'services'}, ${source}; polled every ${this.periodMs / 1000} s`);
      this.updateShareLink(services);
      this.emptyNote.hidden = services.length > 0;
      for (const service of this.services.values()) service.due = Math.min(service.due, Date.now());
      // (Polling starts once the page has drawn what it keeps: start().)
      if (this.clock !== null) this.tick();
      this.scheduleRender();
    }

    updateShareLink(services) {
      const url = new URL(location.href);
      url.search = '';
      const params = new URLSearchParams();
      for (const { url: base, name } of services) params.append('service', name ? `${base} ${name}` : base);
      url.hash = params.toString();
      document.querySelector('a.share').href = url.toString();
    }

    addService(url, name) {
      const service = {
        url, name, host: new URL(url).host, rows: new Map(), status: 'unknown', reason: '', due: Date.now(),
        report: null, health: null, lastReport: 0,
      };
      this.services.set(url, service);
      return service;
    }

    async removeService(url) {
      const service = this.services.get(url);
      if (!service) return;
      this.services.delete(url);
      if (service.report) service.report.abort();
      if (service.health) service.health.abort();
      for (const row of service.rows.values()) this.dropRow(row);
      await this.store.removeService(url);
    }

    dropRow(row) {
      this.rows.delete(row.id);
      this.dirty.delete(row);
      this.deferred.delete(row);
      this.store.source.delete(row.id);
      this.store.settle(row.id);
      this.observer.unobserve(row.el);
      this.visible.delete(row);
      row.el.remove();
      if (this.selected === row) this.select(null);
    }

    // What the browser keeps becomes rows at once, before the services are
    // asked anything: a stored series shows its summary (its newest sample,
    // its forecast as last fitted, and once readDigests has read it, its
    // last day as the sparkline draws it) until readStored has read all of
    // it. Returns the rows whose summary has no fit (kept before there were
    // summaries, or stored by a writer that does not fit), which are worth
    // reading before the first paint.
    adoptOpening(opening) {
      const now = Date.now();
      const unfitted = [];
      for (const [id, known] of opening) {
        const { service: url, path } = self.OrvaneStore.splitId(id);
        const service = this.services.get(url);
        if (!service) continue;
        if (!known.stored) known.series.thin(now);
        const row = this.ensureRow(service, path, known.series, known.stored);
        if (known.stored) {
          row.uncounted = known.length - known.series.length;
          row.fit = known.fit || { state: 'none' };
          row.result = judge(row.fit, now, this.forecastRules());
          if (!known.fit) unfitted.push(row);
        }
      }
      return unfitted;
    }

    // Reads the stored series of the rows that show a summary, a few at a
    // time: the selected row first, then the rows in view, then the rest
    // in the order shown. Samples taken since the page opened join them.
    async readStored() {
      if (this.reading) return;
      this.reading = true;
      try {
        for (;;) {
          const waiting = [];
          const add = (row) => {
            if (row && row.stored && !waiting.includes(row) && waiting.length < READ_BATCH) waiting.push(row);
          };
          add(this.selected);
          for (const row of this.visible) add(row);
          for (const row of this.order) {
            if (waiting.length >= READ_BATCH) break;
            add(row);
          }
          for (const row of this.rows.values()) {
            if (waiting.length >= READ_BATCH) break;
            add(row);
          }
          if (waiting.length === 0) return;
          const started = performance.now();
          await this.readRows(waiting);
          const pause = Math.min(READ_PAUSE_MAX_MS, (performance.now() - started) * (1 / READ_SHARE - 1));
          this.scheduleRender();
          await new Promise((resolve) => setTimeout(resolve, pause));
        }
      } finally {
        this.reading = false;
      }
    }

    // The last day of rows that show a summary, for their sparklines: the
    // rows in view when the page opens, and those that come into view
    // before their series is read.
    async readDigests(rows) {
      const wanted = rows.filter((row) => row.stored && !row.digested);
      if (wanted.length === 0) return;
      for (const row of wanted) row.digested = true;
      const read = await this.store.readDigests(wanted.map((row) => row.id));
      for (const row of wanted) {
        const digest = read.get(row.id);
        if (!digest || this.rows.get(row.id) !== row || !row.stored) continue;
        const shown = row.series.length;
        row.series = joined(digest, row.series);
        row.uncounted -= row.series.length - shown;
        row.sparkDirty = true;
        this.dirty.add(row);
      }
      this.scheduleRender();
    }

    // The stored rows that will come first when the rows are put in order.
    firstStored(count) {
      const stored = [...this.rows.values()].filter((row) => row.stored);
      for (const row of stored) row.key = keyOf(row);
      return stored.sort(byKey).slice(0, count);
    }

    digestsInView() {
      if (this.digestTimer !== null) return;
      this.digestTimer = setTimeout(() => {
        this.digestTimer = null;
        this.readDigests([...this.visible]);
      }, 0);
    }

    async readRows(rows) {
      const read = await this.store.readSeries(rows.map((row) => row.id));
      const now = Date.now();
      for (const row of rows) {
        if (this.rows.get(row.id) !== row || !row.stored) continue;
        const full = read.get(row.id);
        if (full) {
          full.thin(now);
          row.series = joined(full, row.series);
        }
        row.stored = false;
        row.uncounted = 0;
        this.store.source.set(row.id, row.series);
        this.store.settle(row.id);
        this.refit(row);
        row.sparkDirty = true;
        this.dirty.add(row);
        if (this.selected === row) row.detailDirty = true;
      }
    }

    // The history of services that are no longer in the fleet.
    async dropOrphans(opening) {
      const gone = new Set();
      for (const id of opening.keys()) {
        const { service } = self.OrvaneStore.splitId(id);
        if (!this.services.has(service)) gone.add(service);
      }
      for (const url of gone) await this.store.removeService(url);
    }

    // A row of a stored series (`stored`) shows a summary until its series
    // is read: its samples are not the series', so it is neither fitted nor
    // handed to the store to rewrite.
    ensureRow(service, path, series, stored = false) {
      const id = seriesId(service.url, path);
      let row = this.rows.get(id);
      if (row) return row;
      row = {
        id, service, path, series: series || new Series(), entry: null, fit: { state: 'none' }, result: { state: 'none' },
        stored, digested: false, sinceFit: 0, uncounted: 0, sparkDirty: true, el: null, parts: null, key: [0, 0], hidden: false,
        paintedAt: -Infinity, due: false,
      };
      this.buildRow(row);
      this.rows.set(id, row);
      this.dirty.add(row);
      service.rows.set(path, row);
      if (!stored) {
        this.store.source.set(id, row.series);
        this.refit(row);
      }
      return row;
    }

    // Rows are copies of one built once: hundreds of them come up at once
    // when the page opens.
    buildRow(row) {
      if (!this.rowTemplate) this.rowTemplate = rowTemplate();
      const li = this.rowTemplate.cloneNode(true);
      li.orvaneRow = row;
      const [pick, usage, outlook, error, spark, link] = li.children;
      const [who, status] = pick.children;
      const [name, path] = who.children;
      const [bar, percent, sizes] = usage.children;
      const [eta, etaDetail] = outlook.children;
      if (row.path !== null) {
        path.textContent = row.path;
        path.title = row.path;
      }
      pick.addEventListener('click', () => this.select(this.selected === row ? null : row));
      link.href = `../dashboard/index.html?service=${encodeURIComponent(row.service.url)}`;
      row.el = li;
      row.parts = { name, path, status, bar, fill: bar.firstChild, percent, sizes, eta, etaDetail, error, spark, link, pick };
      this.observer.observe(li);
    }

    forecastRules() {
      return { minSamples: MIN_SAMPLES, minSpanMs: MIN_PERIODS * this.periodMs };
    }

    // A new fit for a row whose series changed (`sampled`: by one new
    // sample); a row still showing its summary keeps the stored fit. A trend
    // that stands, filling or not, is fitted afresh every REFIT_EVERY
    // samples, and at once when the newest sample may break it. The fit is
    // judged again for now every time.
    refit(row, sampled = false) {
      const rules = this.forecastRules();
      if (!row.stored) {
        row.sinceFit = sampled ? row.sinceFit + 1 : REFIT_EVERY;
        if (row.sinceFit >= REFIT_EVERY || !standing(row.fit) || breaks(row.series)) {
          row.fit = fit(row.series, rules);
          row.sinceFit = 0;
        }
      }
      row.result = judge(row.fit, Date.now(), rules);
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
      this.startClock();
      setTimeout(() => this.readStored(), this.periodMs);
    }

    startClock() {
      clearInterval(this.clock);
      // Due services are checked a few times a period, and late reports
      // and waiting times at least once a second.
      this.tickMs = Math.min(1000, this.periodMs / 4);
      this.clock = setInterval(() => this.tick(), this.tickMs);
      this.tick();
    }

    tick() {
      const now = Date.now();
      this.paintDeferred(now);
      for (const service of this.services.values()) {
        const report = service.report;
        if (report) {
          // A report pending past the period is not asked again; /health
          // says what is wrong. (The poller lets it go on without its place
          // in the cap: it costs the browser a socket, and a few hung mounts
          // must not stall the fleet.)
          const late = report.started !== null && now - report.started >= this.periodMs;
          if (late && !service.health && now >= service.due) {
            service.due = now + this.periodMs;
            this.askHealth(service);
          }
          if (service.status === 'waiting') this.markRows(service);
        } else {
          this.askIfDue(service, now);
        }
      }
    }

    askIfDue(service, now) {
      if (now >= service.due) {
        service.due = Math.max(service.due + this.periodMs, now);
        this.askReport(service);
      }
    }

    // A report's time counts from when the request was made (the poller may
    // hold it back for the cap); it gives up its place in the cap a period
    // and a tick after, as the page's clock sees it late.
    async askReport(service) {
      const report = { abort: null, started: null };
      const request = this.poller.ask(`${service.url}/storage`, 'storage', 0, this.periodMs + this.tickMs, (time) => {
        report.started = time;
      });
      report.abort = request.abort;
      service.report = report;
      const outcome = await request.answer;
      if (service.report !== report) return;
      service.report = null;
      if (this.services.get(service.url) !== service) return;
      if (outcome.body) {
        this.takeReport(service, outcome.body, Date.now());
      } else if (!(outcome.aborted && service.status === 'down')) {
        this.setStatus(service, 'down', outcome.unreachable ? 'no connection' : outcome.error);
      }
      // The next report is due a period after this one was asked for: one
      // that came later than that is asked for again at once.
      this.askIfDue(service, Date.now());
    }

    async askHealth(service) {
      const request = this.poller.ask(`${service.url}/health`, 'health', HEALTH_TIMEOUT_MS);
      const health = { abort: request.abort };
      service.health = health;
      const { healthy } = await request.answer;
      if (service.health !== health) return;
      service.health = null;
      if (this.services.get(service.url) !== service || !service.report) return;
      if (healthy) {
        this.setStatus(service, 'waiting', '');
      } else {
        // The report will not come over a connection to a service that is
        // gone: let it go, and the next period asks afresh.
        this.setStatus(service, 'down', 'health check failed');
        const report = service.report;
        service.report = null;
        report.abort();
      }
    }

    setStatus(service, status, reason) {
      if (service.status === status && service.reason === reason) return;
      service.status = status;
      service.reason = reason;
      this.markRows(service);
    }

    markRows(service) {
      if (service.rows.size === 0) this.ensureRow(service, null);
      for (const row of service.rows.values()) this.dirty.add(row);
      this.scheduleRender();
    }

    takeReport(service, entries, time) {
      service.lastReport = time;
      service.status = 'up';
      service.reason = '';
      const paths = new Set();
      for (const entry of entries) {
        if (entry === null || typeof entry !== 'object') continue;
        const path = typeof entry.path === 'string' ? entry.path : String(entry.path);
        if (paths.has(path)) continue;
        paths.add(path);
        const row = this.ensureRow(service, path);
        row.entry = entry;
        const measured = !(typeof entry.error === 'string' && entry.error !== '');
        if (measured && typeof entry.availableBytes === 'number' && typeof entry.totalBytes === 'number') {
          if (row.series.append(time, entry.availableBytes, entry.totalBytes)) {
            this.store.append(row.id, time, entry.availableBytes, entry.totalBytes);
            row.sparkDirty = true;
            this.refit(row, true);
          }
        }
        this.dirty.add(row);
      }
      // Paths the service no longer reports leave the list (their history
      // stays until the service leaves the fleet).
      for (const row of [...service.rows.values()]) {
        if (!paths.has(row.path)) {
          service.rows.delete(row.path);
          this.dropRow(row);
        }
      }
      this.scheduleRender();
    }

    // ---------------------------------------------------------- drawing

    scheduleRender() {
      if (this.renderTimer === null) this.renderTimer = setTimeout(() => this.render(), RENDER_DELAY_MS);
    }

    // Paints the rows whose figures changed, moves rows into order, draws
    // the sparklines in view that have new samples. Within `sliceMs` of
    // main-thread time: what is left goes to the next task.
    render(sliceMs = RENDER_SLICE_MS) {
      this.renderTimer = null;
      const now = Date.now();
      const end = performance.now() + sliceMs;
      for (const row of this.dirty) {
        this.dirty.delete(row);
        const before = row.key;
        const shown = figuresOf(row);
        if (this.paintsNow(row, shown)) {
          this.deferred.delete(row);
          this.paintSafely(row, now, shown);
          this.filterRow(row);
        } else {
          row.key = keyOf(row, shown);
          this.deferred.add(row);
        }
        if (before[0] !== row.key[0] || before[1] !== row.key[1]) this.unsorted = true;
        if (performance.now() > end) break;
      }
      // Rows move at most once a second: a list that reshuffles with every
      // answer can be neither read nor kept up with.
      if (this.unsorted || this.order.length !== this.rows.size) {
        const wait = this.sortedAt + SORT_EVERY_MS - now;
        if (wait <= 0 || this.order.length !== this.rows.size) {
          this.sort();
          this.unsorted = false;
          this.sortedAt = now;
        } else {
          clearTimeout(this.sortTimer);
          this.sortTimer = setTimeout(() => this.scheduleRender(), wait);
        }
      }
      let sparksLeft = false;
      for (const row of this.visible) {
        if (row.sparkDirty && !row.hidden && row.series.length > 0) {
          if (performance.now() > end) {
            sparksLeft = true;
            break;
          }
          // Read once (reading lays the page out) and again after a resize.
          this.look = this.look || self.OrvaneChart.sparkLook(row.parts.spark);
          const look = this.look;
          if (look.width === 0) {
            this.look = null;
            continue;
          }
          row.sparkDirty = false;
          self.OrvaneChart.drawSparkline(row.parts.spark, look, row.series, now, SPARK_SPAN_MS);
        }
      }
      if (this.selected && this.selected.detailDirty !== false) this.paintDetail(now);
      this.paintCounts();
      if ((this.dirty.size > 0 || sparksLeft) && this.renderTimer === null) {
        this.renderTimer = setTimeout(() => this.render(), 0);
      }
    }

    // Whether a row is painted now: in view, selected or filtered, or its
    // service not up (down, waiting and for how long: the few rows that
    // need a look); out of view, when what it says changes kind (its state,
    // such as back up after down, or its forecast's state) or paintDeferred
    // says it is due. (A service's first report, which takes its rows from
    // "asking" to up, changes no kind: on opening, every row would be
    // painted in one round.)
    paintsNow(row, shown) {
      if (row.due || this.visible.has(row) || row === this.selected || this.filter !== '') return true;
      if (row.service.status !== 'up') return true;
      const painted = shownOf(row.el);
      return painted['data-state'] !== stateOf(row.service, shown) || painted['data-forecast'] !== row.result.state;
    }

    // Rows out of view painted OFFSCREEN_PERIODS ago or more are due, as
    // many a tick as keep that pace for all of them (the rows the first
    // report of every service painted together are spread over the next
    // OFFSCREEN_PERIODS). Those deferred longest come first.
    paintDeferred(now) {
      const spanMs = OFFSCREEN_PERIODS * this.periodMs;
      let budget = Math.ceil((this.deferred.size * this.tickMs) / spanMs);
      for (const row of this.deferred) {
        if (budget === 0) break;
        if (now - row.paintedAt < spanMs) continue;
        row.due = true;
        this.deferred.delete(row);
        this.dirty.add(row);
        budget -= 1;
      }
      if (this.dirty.size > 0) this.scheduleRender();
    }

    // One row that cannot be painted must not stop the others: its error
    // reaches the console once, not with every poll.
    paintSafely(row, now, shown) {
      try {
        this.paintRow(row, now, shown);
      } catch (error) {
        const said = `${error && error.stack}`;
        if (row.paintError !== said) {
          row.paintError = said;
          console.error(`fleet: painting the row of ${row.service.url} ${row.path ?? '(no report yet)'}:`, error);
        }
      }
    }

    paintRow(row, now, shown = figuresOf(row)) {
      row.paintedAt = now;
      row.due = false;
      const { service, series, result } = row;
      const p = row.parts;
      const li = row.el;
      setText(p.name, service.name || service.host);
      setAttr(p.name, 'title', service.url);
      const { error, figures, available, total, percent } = shown;

      const state = stateOf(service, { error, figures });
      setAttr(li, 'data-state', state);
      setAttr(li, 'data-service', service.url);
      setAttr(li, 'data-path', row.path);
      setAttr(li, 'data-stale', service.status === 'down' || service.status === 'waiting' ? '' : null);
      setAttr(li, 'data-level', figures ? (percent >= 90 ? 'critical' : percent >= 75 ? 'high' : 'normal') : null);
      setAttr(li, 'data-forecast', result.state);
      setAttr(li, 'data-full-at', result.fullAt !== undefined && result.state === 'filling' ? Math.round(result.fullAt) : null);
      setAttr(li, 'data-since', result.since !== undefined ? Math.round(result.since) : null);
      setAttr(li, 'data-samples', series.length + row.uncounted);
      setAttr(li, 'data-updated', service.lastReport || null);

      let status = '';
      if (service.status === 'down') status = `down: ${service.reason}`;
      else if (service.status === 'waiting') status = `waiting ${formatDuration(now - service.report.started)} on a file system`;
      else if (service.status === 'unknown') status = 'asking…';
      if (row.path === null && service.status !== 'unknown') status += ', no report yet';
      setText(p.status, status);
      setAttr(p.status, 'data-status', service.status);

      setHidden(p.error, error === null);
      setText(p.error, error || '');
      setHidden(p.bar, !figures);
      setHidden(p.sizes, !figures);
      setHidden(p.percent, !figures);
      if (figures) {
        const shown = Math.min(100, Math.max(0, percent));
        setText(p.percent, `${shown.toFixed(1)}%`);
        setAttr(p.bar, 'aria-valuenow', shown.toFixed(1));
        setAttr(p.bar, 'aria-label', `${row.path} used`);
        const width = `${shown}%`;
        const fill = shownOf(p.fill);
        if (fill.width !== width) {
          fill.width = width;
          p.fill.style.width = width;
        }
        setText(p.sizes, `${formatBytes(available)} free of ${formatBytes(total)}`);
      }
      const told = error === null ? describeForecast(result) : { text: '', detail: '' };
      setText(p.eta, told.text);
      setText(p.etaDetail, told.detail);
      setAttr(p.pick, 'aria-label', `${service.name || service.url} ${row.path ?? ''}: ${told.text || error || status}`);

      row.key = keyOf(row, { error, figures, percent });
      if (this.selected === row) this.selected.detailDirty = true;
    }

    sort() {
      const rows = [...this.rows.values()];
      for (const row of rows) row.place = row.service.place ?? 0;
      // Numbers and plain string order only: this runs with hundreds of rows.
      rows.sort((x, y) => byKey(x, y) || x.place - y.place ||
        (x.path === y.path ? 0 : String(x.path) < String(y.path) ? -1 : 1));
      this.order = rows;
      // Moves only the rows out of place, keeping focus where it was.
      const focused = document.activeElement;
      const places = new Map();
      for (let node = this.list.firstElementChild, place = 0; node; node = node.nextElementSibling, place += 1) {
        places.set(node, place);
      }
      const kept = keptInPlace(rows.map((row) => places.get(row.el) ?? -1));
      // From the last: each row that moves goes before the one after it.
      let next = null;
      for (let i = rows.length - 1; i >= 0; i -= 1) {
        if (!kept[i]) this.list.insertBefore(rows[i].el, next);
        next = rows[i].el;
      }
      if (focused && focused !== document.activeElement && this.list.contains(focused)) focused.focus();
    }

    filterRow(row) {
      const hide = this.filter !== '' && !`${row.service.name} ${row.service.url} ${row.path ?? ''} ${shownOf(row.el)['data-state']} ${shownOf(row.parts.eta)[''] ?? ''}`
        .toLowerCase().includes(this.filter);
      if (hide !== row.hidden) {
        row.hidden = hide;
        row.el.hidden = hide;
        if (!hide) row.sparkDirty = true;
      }
    }

    applyFilter() {
      for (const row of this.rows.values()) this.filterRow(row);
    }

    paintCounts() {
      const tally = { up: 0, down: 0, waiting: 0, unknown: 0 };
      for (const service of this.services.values()) tally[service.status] += 1;
      let shown = 0;
      for (const row of this.rows.values()) if (!row.hidden) shown += 1;
      const parts = [['up', tally.up], ['down', tally.down], ['waiting', tally.waiting]];
      if (tally.unknown > 0) parts.push(['asking', tally.unknown]);
      this.countNodes = this.countNodes || new Map();
      for (const [kind, count] of parts) {
        let node = this.countNodes.get(kind);
        if (!node) {
          node = el('span', 'count');
          node.setAttribute('data-count', kind);
          this.counts.append(node);
          this.countNodes.set(kind, node);
        }
        setText(node, `${count} ${kind}`);
        setHidden(node, false);
      }
      const asking = this.countNodes.get('asking');
      if (asking && tally.unknown === 0) setHidden(asking, true);
      this.shownNote = this.shownNote || document.querySelector('.shown');
      setText(this.shownNote, `${shown} of ${this.rows.size} rows`);
    }

    select(row) {
      if (this.selected) this.selected.el.removeAttribute('aria-current');
      this.selected = row;
      this.detail.hidden = row === null;
      if (row) {
        row.el.setAttribute('aria-current', 'true');
        row.detailDirty = true;
        this.paintDetail(Date.now());
      }
    }

    paintDetail(now) {
      const row = this.selected;
      row.detailDirty = false;
      setText(this.detail.querySelector('.detail-service'), row.service.name || row.service.url);
      setText(this.detail.querySelector('.detail-path'), row.path ?? '');
      const told = describeForecast(row.result);
      setText(this.detail.querySelector('.detail-eta'), told.text);
      setText(this.detail.querySelector('.detail-eta-detail'), told.detail);
      const series = row.series;
      const start = series.length > 0 ? Math.max(series.t[0], now - DETAIL_SPAN_MS) : now - 60e3;
      setText(this.detail.querySelector('.detail-samples'),
        `${series.length} samples since ${series.length > 0 ? new Date(series.t[0]).toLocaleString() : '—'}`);
      const canvas = this.detail.querySelector('canvas');
      setAttr(canvas, 'data-forecast', row.result.state);
      self.OrvaneChart.drawDetail(canvas, series, row.result, now, start, { bytes: formatBytes, time: formatTime });
    }
  }

  async function main() {
    let store;
    try {
      // ?worker=0 keeps the database's work on the page too.
      store = await self.OrvaneStore.open({ worker: settingFromAddress('worker') !== 0 });
    } catch (error) {
      document.querySelector('.notice').hidden = false;
      document.querySelector('.notice').textContent = `History is off: this browser refused IndexedDB (${error && error.message}).`;
      throw error;
    }
    performance.mark('fleet-store-open');
    const read = store.readOpening();
    const fleet = new Fleet(store);
    window.OrvaneFleet.fleet = fleet;

    let chosen = fleetFromAddress();
    let source = 'from the page address';
    if (chosen) {
      keep(KEPT_FLEET, chosen.services);
    } else {
      const kept = readKept(KEPT_FLEET);
      if (Array.isArray(kept)) {
        chosen = parseFleet(kept);
        source = 'saved in this browser';
      } else {
        chosen = await fleetFromFile();
        source = 'from fleet.json';
      }
    }
    if (!chosen) {
      chosen = { services: [], rejected: [] };
      source = 'none yet: add service addresses below';
    }
    if (chosen.rejected.length > 0) fleet.showNotice(`Not service addresses, left out: ${chosen.rejected.join(', ')}`);
    for (const { url, name } of chosen.services) fleet.addService(url, name);
    const opening = await read;
    performance.mark('fleet-history-read');
    const unfitted = fleet.adoptOpening(opening);
    // The sparklines of the rows in view (a row is at least 48 px high; the
    // observer looks 200 px beyond the window) are read while the rows are
    // made, and any that the order put in view besides, after.
    const inView = Math.ceil((window.innerHeight + 200) / 48);
    const digests = fleet.readDigests(fleet.firstStored(inView));
    await fleet.readRows(unfitted);
    await fleet.setFleet(chosen.services, source, false);
    fleet.render(Infinity);
    await digests;
    await fleet.readDigests(fleet.order.slice(0, inView));
    fleet.render(Infinity);
    performance.mark('fleet-history-rendered');
    document.body.setAttribute('data-history-rendered', String(performance.now()));
    fleet.dropOrphans(opening);
    fleet.start();
  }

  // For the browser suite and the benchmark: the page's own pieces.
  window.OrvaneFleet = { formatDuration, formatBytes, parseFleet, describeForecast, breaks, keptInPlace, fleet: null };
  document.addEventListener('DOMContentLoaded', () => {
    window.OrvaneFleet.ready = main();
  });
})();
