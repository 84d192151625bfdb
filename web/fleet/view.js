// The fleet page's DOM: the row template, painting a row from what the
// model says of it, moving rows into the model's order, hiding the rows
// the filter leaves out, the header's counts, the sparklines and the detail
// chart of the selected row.
//
// Every text from a service or a fleet list reaches the page through
// textContent or setAttribute, never as markup: paths are arbitrary bytes.
(function (root) {
  'use strict';

  const { el, formatBytes, DAY } = root.OrvaneCommon;
  const { keptInPlace, describeForecast } = root.OrvaneModel;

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
    // model: the FleetModel; picked(row): a row's button was pressed;
    // countPicked(kind): a count in the header was pressed.
    constructor({ model, picked, countPicked, changed }) {
      this.model = model;
      this.picked = picked;
      this.countPicked = countPicked;
      this.changed = changed;
      this.nodes = new Map();
      this.list = document.querySelector('.rows');
      this.counts = document.querySelector('.counts');
      this.shownNote = document.querySelector('.shown');
      this.detail = document.querySelector('.detail');
      // The detail chart opens right below its row, in an item of the list
      // of its own.
      this.holder = el('li', 'detail-holder');
      this.look = null;
      this.template = rowTemplate();
      this.paint = (row, said) => this.paintRow(row, said);
      this.observer = new IntersectionObserver(
        (changes) => {
          for (const change of changes) {
            const row = change.target.orvaneRow;
            if (!row || this.model.rows.get(row.id) !== row) continue;
            if (change.isIntersecting) {
              this.model.visible.add(row);
              if (this.model.deferred.delete(row)) this.model.dirty.add(row);
              this.changed(row);
            } else {
              this.model.visible.delete(row);
            }
          }
        },
        { rootMargin: '200px' },
      );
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

    // A row's nodes, made on first use: copies of one built once (hundreds
    // of rows come up at once when the page opens).
    nodeOf(row) {
      let node = this.nodes.get(row);
      if (node) return node;
      const li = this.template.cloneNode(true);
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
      pick.addEventListener('click', () => this.picked(row));
      link.href = `../dashboard/index.html?service=${encodeURIComponent(row.service.url)}`;
      node = {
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
      this.nodes.set(row, node);
      this.observer.observe(li);
      return node;
    }

    drop(row) {
      const node = this.nodes.get(row);
      if (!node) return;
      this.observer.unobserve(node.li);
      node.li.remove();
      this.nodes.delete(row);
    }

    paintRow(row, d) {
      const p = this.nodeOf(row);
      const { li } = p;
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
      setAttr(p.status, 'data-status', row.service.status);
      setHidden(p.error, d.error === null);
      setText(p.error, d.error || '');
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
      if (d.hidden !== li.hidden) {
        li.hidden = d.hidden;
        if (!d.hidden) row.sparkDirty = true;
      }
    }

    // Moves the rows into `order`, only those out of place, keeping focus
    // where it was.
    place(order) {
      const focused = document.activeElement;
      this.holder.remove();
      const places = new Map();
      for (let node = this.list.firstElementChild, at = 0; node; node = node.nextElementSibling, at += 1) {
        places.set(node, at);
      }
      const nodes = order.map((row) => this.nodeOf(row).li);
      const kept = keptInPlace(nodes.map((li) => places.get(li) ?? -1));
      // From the last: each row that moves goes before the one after it.
      let next = null;
      for (let i = nodes.length - 1; i >= 0; i -= 1) {
        if (!kept[i]) this.list.insertBefore(nodes[i], next);
        next = nodes[i];
      }
      this.reattach();
      if (focused && focused !== document.activeElement && this.list.contains(focused)) focused.focus();
    }

    reattach() {
      const row = this.model.selected;
      const node = row && this.nodes.get(row);
      if (node) node.li.after(this.holder);
    }

    // The sparklines in view with new samples, until overdue(). Returns
    // whether some are left.
    drawSparks(now, overdue) {
      for (const row of this.model.visible) {
        if (row.sparkDirty && !row.hidden && row.series.length > 0) {
          if (overdue()) return true;
          const node = this.nodeOf(row);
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
      return false;
    }

    resized() {
      this.look = null;
      for (const row of this.model.rows.values()) row.sparkDirty = true;
    }

    paintCounts(filter) {
      const tally = this.model.counts();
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
        const node = this.nodes.get(before);
        if (node) node.li.removeAttribute('aria-current');
      }
      this.detail.hidden = row === null;
      if (row) {
        const { li } = this.nodeOf(row);
        li.setAttribute('aria-current', 'true');
        if (this.detail.parentNode !== this.holder) this.holder.append(this.detail);
        li.after(this.holder);
        this.holder.scrollIntoView({ block: 'nearest' });
        row.detailDirty = true;
      } else {
        this.holder.remove();
      }
    }

    paintDetail(row, now) {
      row.detailDirty = false;
      const f = this.model.figures(row, now);
      const { service } = row;
      const stale =
        service.status === 'down' || service.status === 'waiting' ? service.lastReport || row.series.lastTime : null;
      setText(this.detail.querySelector('.detail-service'), service.name || service.url);
      setText(this.detail.querySelector('.detail-path'), row.path ?? '');
      const told = f.figures ? describeForecast(f.result, now, stale) : { text: '', detail: '' };
      setText(this.detail.querySelector('.detail-eta'), told.text);
      setText(this.detail.querySelector('.detail-eta-detail'), told.detail);
      const { series } = row;
      const start = series.length > 0 ? Math.max(series.t[0], now - DETAIL_SPAN_MS) : now - 60e3;
      setText(
        this.detail.querySelector('.detail-samples'),
        `${series.length} samples since ${series.length > 0 ? new Date(series.t[0]).toLocaleString() : '—'}`,
      );
      const canvas = this.detail.querySelector('canvas');
      setAttr(canvas, 'data-forecast', f.result.state);
      root.OrvaneChart.drawDetail(canvas, series, f.result, now, start, { bytes: formatBytes, time: formatTime });
    }
  }

  root.OrvaneView = Object.freeze({ FleetView, shownOf });
})(self);
