// The fleet page's DOM: the row template, painting a row from what the
// fleet's core says of it (fleet.js keeps the page's copy), the rows the
// window shows in the core's order (a virtualised list, list.js: a few
// dozen row nodes recycled over the rows the filter leaves in, so the DOM
// does not grow with the fleet; a row coming into view is painted from its
// copy at once), the header's counts, the sparklines and the detail chart
// of the selected row.
//
// Every text from a service or a fleet list reaches the page through
// textContent or setAttribute, never as markup: paths are arbitrary bytes.
(function (root) {
  'use strict';

  const { el, formatBytes, DAY } = root.OrvaneCommon;
  const { describeForecast } = root.OrvaneModel;
  const { VirtualList } = root.OrvaneList;

  const DETAIL_SPAN_MS = 2 * DAY;
  const SPARK_SPAN_MS = root.OrvaneStore.SUMMARY_SPAN_MS;
  const COUNT_KINDS = ['up', 'down', 'waiting', 'asking'];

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

  function formatTime(time, span) {
    const date = new Date(time);
    if (span > 2 * DAY) return date.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
    return date.toLocaleTimeString(undefined, {
      hour: '2-digit',
      minute: '2-digit',
      second: span < 600e3 ? '2-digit' : undefined,
    });
  }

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

  class FleetView {
    // fleet: the page (its rows, order and selected row); picked(row): a
    // row's button was pressed; countPicked(kind): a count in the header
    // was pressed; changed(): the rows with nodes changed.
    constructor({ fleet, picked, countPicked, changed }) {
      this.fleet = fleet;
      this.picked = picked;
      this.countPicked = countPicked;
      this.changed = changed;
      this.list = document.querySelector('.rows');
      this.counts = document.querySelector('.counts');
      this.shownNote = document.querySelector('.shown');
      this.detail = document.querySelector('.detail');
      // The detail chart opens right below its row, in an item of the list
      // of its own.
      this.holder = el('li', 'detail-holder');
      this.look = null;
      this.template = rowTemplate();
      // The focused row keeps its node wherever the window goes.
      this.focused = null;
      this.list.addEventListener('focusin', (event) => {
        const li = event.target.closest('.row');
        this.focused = li ? li.orvaneRow : null;
      });
      this.list.addEventListener('focusout', (event) => {
        if (!event.relatedTarget || !this.list.contains(event.relatedTarget)) this.focused = null;
      });
      this.stale = true;
      this.frame = 0;
      this.rows = new VirtualList({
        list: this.list,
        make: () => this.makeNode(),
        bind: (li, row) => this.bindNode(li, row),
        unbind: (li, row) => this.unbindNode(li, row),
        pinned: () => [this.fleet.selected, this.focused],
        laid: (fresh) => this.drawFresh(fresh),
      });
      this.countNodes = new Map();
      for (const kind of COUNT_KINDS) {
        const node = el('button', 'count');
        node.type = 'button';
        node.setAttribute('data-count', kind);
        node.hidden = true;
        node.addEventListener('click', () => this.countPicked(kind));
        this.counts.append(node);
        this.countNodes.set(kind, node);
      }
    }

    // A row node, a copy of one built once; its parts beside it.
    makeNode() {
      const li = this.template.cloneNode(true);
      li.orvaneRow = null;
      const [pick, usage, outlook, error, spark, link] = li.children;
      const [who, status] = pick.children;
      const [name, path] = who.children;
      const [bar, percent, sizes] = usage.children;
      const [eta, etaDetail] = outlook.children;
      pick.addEventListener('click', () => {
        if (li.orvaneRow) this.picked(li.orvaneRow);
      });
      li.orvaneParts = {
        li,
        name,
        path,
        status,
        bar,
        fill: bar.firstChild,
        percent,
        sizes,
        eta,
        etaDetail,
        error,
        spark,
        link,
        pick,
      };
      return li;
    }

    // A node takes a row coming into view: painted from what the row says
    // now, its sparkline drawn as soon as the node is in place (drawFresh).
    bindNode(li, row) {
      const p = li.orvaneParts;
      li.orvaneRow = row;
      setText(p.path, row.path ?? '');
      setAttr(p.path, 'title', row.path);
      setAttr(p.link, 'href', `../dashboard/index.html?service=${encodeURIComponent(row.url)}`);
      setAttr(li, 'aria-current', row === this.fleet.selected ? 'true' : null);
      this.paintNode(li, row);
      row.sparkDirty = true;
      this.changed();
    }

    unbindNode(li) {
      li.orvaneRow = null;
      this.changed();
    }

    // The bound node's parts of a row, binding it now if it is not (the
    // row is then placed at its slot until it is out of the window); null
    // for a row the filter leaves out.
    nodeOf(row) {
      if (this.stale) this.refresh();
      const li = this.rows.nodeOf(row);
      if (li) this.drawFresh([row]);
      return li ? li.orvaneParts : null;
    }

    drop(row) {
      this.rows.release(row);
      this.later();
    }

    // The list again from the rows shown, in order: at the next frame.
    later() {
      this.stale = true;
      if (this.frame) return;
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        if (this.stale) this.refresh();
      });
    }

    // A slot's height, from a row with figures laid out as the rows are (a
    // width below 720 px stacks its parts).
    measure() {
      const probe = this.template.cloneNode(true);
      probe.classList.add('probe');
      probe.setAttribute('aria-hidden', 'true');
      for (const part of probe.querySelectorAll('span:not(.who)')) part.textContent = 'x';
      probe.querySelector('.error').hidden = true;
      this.list.append(probe);
      const height = probe.getBoundingClientRect().height;
      const margin = parseFloat(getComputedStyle(probe).marginBottom) || 0;
      probe.remove();
      if (height === 0) return;
      this.list.style.setProperty('--row-height', `${height}px`);
      this.rows.setPitch(height + margin);
    }

    // The rows shown, in order, laid out in the window, with the detail
    // chart's gap below the selected row.
    refresh() {
      this.stale = false;
      if (this.rows.pitch === 0) this.measure();
      const { fleet } = this;
      this.rows.setItems(fleet.order);
      const selected = fleet.selected;
      if (selected && this.rows.has(selected)) {
        if (this.holder.parentNode !== this.list) this.list.append(this.holder);
        const margin = parseFloat(getComputedStyle(this.holder).marginBottom) || 0;
        this.rows.setGap(selected, this.holder, this.holder.getBoundingClientRect().height + margin);
      } else {
        this.rows.setGap(null);
        this.holder.remove();
      }
      this.drawFresh(this.rows.layout());
    }

    // The sparklines of rows just bound, drawn now: a recycled node must
    // never show the row it held before.
    drawFresh(rows) {
      if (rows.length === 0) return;
      const now = Date.now();
      for (const row of rows) {
        const li = this.rows.bound.get(row);
        if (!li) continue;
        this.look = this.look || root.OrvaneChart.sparkLook(li.orvaneParts.spark);
        if (this.look.width === 0) {
          this.look = null;
          return;
        }
        row.sparkDirty = false;
        root.OrvaneChart.drawSparkline(li.orvaneParts.spark, this.look, row.series, now, SPARK_SPAN_MS);
      }
    }

    // Paints a row's node, if it has one.
    paintRow(row) {
      const li = this.rows.bound.get(row);
      if (li) this.paintNode(li, row);
    }

    paintNode(li, row) {
      const d = row.desc;
      if (!d) return;
      const p = li.orvaneParts;
      setText(p.name, d.name);
      setAttr(p.name, 'title', d.title);
      setAttr(li, 'data-state', d.state);
      setAttr(li, 'data-service', d.title);
      setAttr(li, 'data-path', d.path);
      setAttr(li, 'data-stale', d.stale ? '' : null);
      setAttr(li, 'data-level', d.level);
      setAttr(li, 'data-forecast', d.forecast);
      setAttr(li, 'data-full-at', d.fullAt);
      setAttr(li, 'data-since', d.since);
      setAttr(li, 'data-samples', d.samples);
      setAttr(li, 'data-updated', d.updated);
      setText(p.status, d.status);
      setAttr(p.status, 'data-status', d.serviceStatus);
      setHidden(p.error, d.error === null);
      setText(p.error, d.error || '');
      setAttr(p.error, 'title', d.error);
      setHidden(p.bar, !d.figures);
      setHidden(p.sizes, !d.figures);
      setHidden(p.percent, !d.figures);
      if (d.figures) {
        setText(p.percent, `${d.percent}%`);
        setAttr(p.bar, 'aria-valuenow', d.percent);
        setAttr(p.bar, 'aria-label', `${row.path} used`);
        const width = `${d.percent}%`;
        const fill = shownOf(p.fill);
        if (fill.width !== width) {
          fill.width = width;
          p.fill.style.width = width;
        }
        setText(p.sizes, d.sizes);
      }
      setText(p.eta, d.eta);
      setText(p.etaDetail, d.etaDetail);
      setAttr(p.pick, 'aria-label', d.label);
    }

    // The rows are in a new order: the window shows it now.
    place() {
      this.refresh();
    }

    // The sparklines in view with new samples.
    drawSparks(now) {
      for (const [row, li] of this.rows.bound) {
        if (row.sparkDirty && row.series.length > 0) {
          const node = li.orvaneParts;
          // Read once (reading lays the page out) and again after a resize.
          this.look = this.look || root.OrvaneChart.sparkLook(node.spark);
          if (this.look.width === 0) {
            this.look = null;
            continue;
          }
          row.sparkDirty = false;
          root.OrvaneChart.drawSparkline(node.spark, this.look, row.series, now, SPARK_SPAN_MS);
        }
      }
    }

    resized() {
      this.look = null;
      this.rows.setPitch(0);
      this.later();
      // (A row bound later draws its sparkline as it is bound.)
      for (const row of this.rows.bound.keys()) row.sparkDirty = true;
    }

    // tally: the core's counts (null until it has said them).
    paintCounts(tally, filter) {
      if (!tally) return;
      for (const kind of COUNT_KINDS) {
        const node = this.countNodes.get(kind);
        setText(node, `${tally[kind]} ${kind}`);
        setHidden(node, kind === 'asking' && tally.asking === 0);
        setAttr(node, 'aria-pressed', filter === `state:${kind}` ? 'true' : 'false');
        setAttr(node, 'title', `Show only the rows of services ${kind === 'up' ? 'that answer' : kind}`);
      }
      setText(this.shownNote, `${tally.shown} of ${tally.rows} rows`);
    }

    // The selected row's chart, placed right after the row (where the eye
    // is), or hidden when none is selected.
    select(row, before) {
      if (before) {
        const li = this.rows.bound.get(before);
        if (li) setAttr(li, 'aria-current', null);
      }
      this.detail.hidden = row === null;
      if (row && this.detail.parentNode !== this.holder) this.holder.append(this.detail);
      this.refresh();
      if (row) {
        const p = this.nodeOf(row);
        if (p) setAttr(p.li, 'aria-current', 'true');
        if (this.holder.parentNode) this.holder.scrollIntoView({ block: 'nearest' });
      }
    }

    // The selected row's chart, as the core said it (fleet-worker.js,
    // sendDetail): its whole series, or its last day while that is read
    // (`count` then says how many samples the whole holds).
    paintDetail(detail) {
      const { now, result, stale } = detail;
      const series = root.OrvaneHistory.Series.from(detail.t, detail.available, detail.total);
      setText(this.detail.querySelector('.detail-service'), detail.name);
      setText(this.detail.querySelector('.detail-path'), detail.path ?? '');
      const told = detail.figures ? describeForecast(result, now, stale) : { text: '', detail: '' };
      setText(this.detail.querySelector('.detail-eta'), told.text);
      setText(this.detail.querySelector('.detail-eta-detail'), told.detail);
      const start = series.length > 0 ? Math.max(series.t[0], now - DETAIL_SPAN_MS) : now - 60e3;
      setText(
        this.detail.querySelector('.detail-samples'),
        `${detail.count} samples since ${series.length > 0 ? new Date(series.t[0]).toLocaleString() : '—'}`,
      );
      const canvas = this.detail.querySelector('canvas');
      setAttr(canvas, 'data-forecast', result.state);
      root.OrvaneChart.drawDetail(canvas, series, result, now, start, { bytes: formatBytes, time: formatTime });
    }
  }

  root.OrvaneView = Object.freeze({ FleetView, shownOf });
})(self);
