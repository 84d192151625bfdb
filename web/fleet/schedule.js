// What the fleet page asks when, on top of poller.js: each service's report
// once a period on a fixed cadence, never two at once; for a report pending
// past its period, /health once a period, which tells a service waiting on
// a file system from one that is gone. What comes back goes to the model.
//
// A plain script; under Node a CommonJS module (with a poller and a clock
// of the caller's).
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.OrvaneSchedule = api;
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';

  const HEALTH_TIMEOUT_MS = 5000;

  class Schedule {
    // poller: { ask(url, kind, timeoutMs, parkMs, onStart) -> { answer, abort } }
    // (poller.js); changed(): something the model holds changed.
    constructor({ model, poller, periodMs, changed = () => {}, now = Date.now }) {
      this.model = model;
      this.poller = poller;
      this.changed = changed;
      this.now = now;
      // url -> { due, report, health }: what is asked of each service.
      this.asks = new Map();
      this.clock = null;
      this.setPeriod(periodMs);
    }

    // Due services are checked a few times a period, and late reports and
    // waiting times at least once a second.
    setPeriod(periodMs) {
      this.periodMs = periodMs;
      this.tickMs = Math.min(1000, periodMs / 4);
      if (this.clock !== null) this.start();
    }

    start(onTick = () => {}) {
      this.onTick = onTick;
      clearInterval(this.clock);
      this.clock = setInterval(() => this.tick(), this.tickMs);
      this.tick();
    }

    // The services the model holds, each asked at once when new; those no
    // longer in it are let go.
    follow() {
      const now = this.now();
      for (const [url, ask] of this.asks) {
        if (!this.model.services.has(url)) {
          if (ask.report) ask.report.abort();
          if (ask.health) ask.health.abort();
          this.asks.delete(url);
        }
      }
      for (const url of this.model.services.keys()) {
        const ask = this.asks.get(url);
        if (!ask) this.asks.set(url, { due: now, report: null, health: null });
        else ask.due = Math.min(ask.due, now);
      }
      if (this.clock !== null) this.tick();
    }

    tick() {
      const now = this.now();
      for (const [url, ask] of this.asks) {
        const report = ask.report;
        if (report) {
          // A report pending past the period is not asked again; /health
          // says what is wrong. (The poller lets it go on without its place
          // in the cap: it costs the browser a socket, and a few hung mounts
          // must not stall the fleet.)
          const late = report.started !== null && now - report.started >= this.periodMs;
          if (late && !ask.health && now >= ask.due) {
            ask.due = now + this.periodMs;
            this.askHealth(url, ask);
          }
        } else {
          this.askIfDue(url, ask, now);
        }
      }
      if (this.model.tick(now)) this.changed();
      if (this.onTick) this.onTick(now);
    }

    askIfDue(url, ask, now) {
      if (now >= ask.due) {
        ask.due = Math.max(ask.due + this.periodMs, now);
        this.askReport(url, ask);
      }
    }

    // A report's time counts from when the request was made (the poller may
    // hold it back for the cap); it gives up its place in the cap a period
    // and a tick after, as the page's clock sees it late.
    async askReport(url, ask) {
      const report = { abort: null, started: null };
      const request = this.poller.ask(`${url}/storage`, 'storage', 0, this.periodMs + this.tickMs, (time) => {
        report.started = time;
        this.model.reportAsked(url, time);
      });
      report.abort = request.abort;
      ask.report = report;
      const outcome = await request.answer;
      if (ask.report !== report) return;
      ask.report = null;
      if (this.asks.get(url) !== ask) return;
      const service = this.model.services.get(url);
      if (outcome.body) {
        this.model.takeReport(url, outcome.body, this.now());
      } else if (!(outcome.aborted && service && service.status === 'down')) {
        this.model.setStatus(url, 'down', outcome.unreachable ? 'no connection' : outcome.error, this.now());
      }
      this.changed();
      // The next report is due a period after this one was asked for: one
      // that came later than that is asked for again at once.
      this.askIfDue(url, ask, this.now());
    }

    async askHealth(url, ask) {
      const request = this.poller.ask(`${url}/health`, 'health', HEALTH_TIMEOUT_MS);
      const health = { abort: request.abort };
      ask.health = health;
      const { healthy } = await request.answer;
      if (ask.health !== health) return;
      ask.health = null;
      if (this.asks.get(url) !== ask || !ask.report) return;
      if (healthy) {
        this.model.setStatus(url, 'waiting', '', this.now());
      } else {
        // The report will not come over a connection to a service that is
        // gone: let it go, and the next period asks afresh.
        this.model.setStatus(url, 'down', 'health check failed', this.now());
        const report = ask.report;
        ask.report = null;
        report.abort();
      }
      this.changed();
    }
  }

  return Object.freeze({ Schedule, HEALTH_TIMEOUT_MS });
});
