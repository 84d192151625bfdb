// Storage dashboard: polls GET /storage and GET /health of one Orvane service
// and draws a usage bar per reported path.
//
// Paths are whatever bytes the service was configured with, so every piece of
// data reaches the page through textContent or setAttribute, never as markup.
(() => {
  'use strict';

  const DEFAULT_SERVICE = 'http://127.0.0.1:6060';
  const REFRESH_MS = 5000;
  // Shorter than the refresh period, so a stalled service never holds up the
  // next round.
  const REQUEST_TIMEOUT_MS = 4000;

  const { formatBytes, normaliseService, el } = self.OrvaneCommon;

  function formatPercent(value) {
    return `${value.toFixed(1)}%`;
  }

  // The service's own percentUsed when it sent a usable one, otherwise the
  // share of used bytes among used plus available ones.
  function percentOf(entry) {
    const given = entry.percentUsed;
    if (typeof given === 'number' && Number.isFinite(given)) return clamp(given);
    const used = entry.usedBytes;
    const available = entry.availableBytes;
    if (typeof used === 'number' && typeof available === 'number' && used + available > 0) {
      return clamp((used / (used + available)) * 100);
    }
    return 0;
  }

  function clamp(percent) {
    return Math.min(100, Math.max(0, percent));
  }

  function levelOf(percent) {
    if (percent >= 90) return 'critical';
    if (percent >= 75) return 'high';
    return 'normal';
  }

  function figure(label, className, bytes) {
    const item = el('div', 'figure');
    item.append(el('dt', null, label), el('dd', className, formatBytes(bytes)));
    return item;
  }

  function renderRow(entry) {
    const path = typeof entry.path === 'string' ? entry.path : String(entry.path);
    const row = el('section', 'path-row');
    row.setAttribute('data-path', path);

    const head = el('div', 'row-head');
    const name = el('h2', 'path-name', path);
    name.title = path;
    head.append(name);
    row.append(head);

    if (typeof entry.error === 'string' && entry.error !== '') {
      row.setAttribute('data-state', 'error');
      head.append(el('span', 'badge', 'unavailable'));
      row.append(el('p', 'error', entry.error));
      return row;
    }

    const percent = percentOf(entry);
    row.setAttribute('data-state', 'ok');
    row.setAttribute('data-level', levelOf(percent));
    head.append(el('span', 'percent', formatPercent(percent)));

    const bar = el('div', 'bar');
    bar.setAttribute('role', 'progressbar');
    bar.setAttribute('aria-label', `${path} used`);
    bar.setAttribute('aria-valuemin', '0');
    bar.setAttribute('aria-valuemax', '100');
    bar.setAttribute('aria-valuenow', percent.toFixed(1));
    const fill = el('div', 'bar-fill');
    fill.style.width = `${percent}%`;
    bar.append(fill);
    row.append(bar);

    const figures = el('dl', 'figures');
    figures.append(
      figure('Used', 'used', entry.usedBytes),
      figure('Available', 'available', entry.availableBytes),
      figure('Total', 'total', entry.totalBytes),
    );
    row.append(figures);
    return row;
  }

  async function fetchWithTimeout(url) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
    try {
      return await fetch(url, { cache: 'no-store', signal: controller.signal });
    } finally {
      clearTimeout(timer);
    }
  }

  function describeFailure(error) {
    if (error && error.name === 'AbortError') return 'no answer in time';
    if (error instanceof TypeError) return 'connection failed';
    return error && error.message ? error.message : String(error);
  }

  class Dashboard {
    constructor(root) {
      this.form = root.querySelector('form.service');
      this.input = root.querySelector('#service-address');
      this.notice = root.querySelector('.notice');
      this.paths = root.querySelector('.paths');
      this.health = root.querySelector('.health');
      this.healthText = root.querySelector('.health-text');
      this.updated = root.querySelector('.updated');
      root.querySelector('.interval').textContent = `· refreshes every ${Math.round(REFRESH_MS / 1000)} s`;

      this.service = null;
      this.timer = null;
      // Bumped on every change of address, so answers still on their way from
      // the previous service are dropped.
      this.generation = 0;

      this.form.addEventListener('submit', (event) => {
        event.preventDefault();
        this.connect(this.input.value, true);
      });
    }

    connect(text, remember) {
      clearTimeout(this.timer);
      this.generation += 1;
      this.paths.replaceChildren();
      this.paths.removeAttribute('data-stale');
      this.updated.textContent = 'Not updated yet';
      this.setHealth('unknown', 'Checking…');

      const service = normaliseService(text);
      this.service = service;
      if (service === null) {
        this.showNotice('invalid', 'Enter the address of a service, e.g. http://127.0.0.1:6060');
        this.setHealth('unknown', 'No service');
        return;
      }
      this.input.value = service;
      this.hideNotice();
      if (remember) {
        const url = new URL(window.location.href);
        url.searchParams.set('service', service);
        window.history.replaceState(null, '', url);
      }
      this.refresh();
    }

    async refresh() {
      const generation = this.generation;
      const service = this.service;
      const [storage, health] = await Promise.allSettled([this.loadStorage(service), this.loadHealth(service)]);
      if (generation !== this.generation) return;

      if (storage.status === 'fulfilled') {
        this.showStorage(storage.value);
      } else {
        this.showStorageFailure(service, storage.reason);
      }
      if (health.status === 'fulfilled') {
        const { ok, status, text } = health.value;
        if (ok && text.trim() === 'OK') this.setHealth('ok', 'Healthy');
        else this.setHealth('unhealthy', ok ? 'Unhealthy' : `Unhealthy (HTTP ${status})`);
      } else {
        this.setHealth('unreachable', 'Unreachable');
      }
      this.timer = setTimeout(() => this.refresh(), REFRESH_MS);
    }

    async loadStorage(service) {
      const response = await fetchWithTimeout(`${service}/storage`);
      if (!response.ok) throw new Error(`/storage answered HTTP ${response.status}`);
      let body;
      try {
        body = await response.json();
      } catch {
        throw new Error('/storage did not answer JSON');
      }
      if (!Array.isArray(body)) throw new Error('/storage did not answer a list');
      return body.filter((entry) => entry !== null && typeof entry === 'object');
    }

    async loadHealth(service) {
      const response = await fetchWithTimeout(`${service}/health`);
      return { ok: response.ok, status: response.status, text: await response.text() };
    }

    showStorage(entries) {
      this.hideNotice();
      this.paths.removeAttribute('data-stale');
      if (entries.length === 0) {
        this.paths.replaceChildren(el('p', 'empty', 'The service reports no paths.'));
      } else {
        this.paths.replaceChildren(...entries.map(renderRow));
      }
      this.updated.textContent = `Updated ${new Date().toLocaleTimeString()}`;
    }

    showStorageFailure(service, error) {
      const reason = describeFailure(error);
      const unreachable = !(error instanceof Error) || error.name === 'AbortError' || error instanceof TypeError;
      if (unreachable) {
        this.showNotice('unreachable', `Service unreachable at ${service} (${reason}).`);
      } else {
        this.showNotice('bad-response', `Unexpected answer from ${service}: ${reason}.`);
      }
      // Whatever was shown before stays, greyed out, until the service is back.
      if (this.paths.childElementCount > 0) this.paths.setAttribute('data-stale', '');
    }

    showNotice(kind, text) {
      this.notice.setAttribute('data-kind', kind);
      this.notice.textContent = text;
      this.notice.hidden = false;
    }

    hideNotice() {
      this.notice.hidden = true;
      this.notice.removeAttribute('data-kind');
      this.notice.textContent = '';
    }

    setHealth(state, text) {
      this.health.setAttribute('data-health', state);
      this.healthText.textContent = text;
    }
  }

  // Exposed for the browser suite, which checks the unit boundaries directly.
  window.OrvaneDashboard = Object.freeze({ formatBytes, normaliseService });

  document.addEventListener('DOMContentLoaded', () => {
    const dashboard = new Dashboard(document);
    const requested = new URLSearchParams(window.location.search).get('service');
    dashboard.connect(requested !== null && requested.trim() !== '' ? requested : DEFAULT_SERVICE, false);
  });
})();
