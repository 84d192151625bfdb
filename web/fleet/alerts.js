// Alerts for the fleet page: rules judged over a snapshot of the fleet at
// each evaluation, giving the alerts firing now and the events (fired,
// raised, lowered, resolved) for the alert history. No DOM: the page's view
// of alerts is alert-view.js.
//
// A plain script (no import/export) so that the page opens from file://,
// where browsers refuse module scripts; under Node it is a CommonJS module.
//
// The snapshot, built by the page from its model for each evaluation (the
// objects may be reused between evaluations: the engine keeps no reference
// to them):
//   { now,                      ms
//     services: iterable of {
//       id,                     the service's base URL, unique in the fleet
//       name,                   what the page calls it
//       status,                 'up', 'down', 'waiting' (on a file
//                               system), or anything else for not known
//                               yet ('asking': no answer since the page
//                               opened)
//       since,                  optional: when it stopped answering, if the
//                               page knows (else the engine counts from the
//                               first evaluation that saw it so)
//       reason,                 why it is down ('no connection', ...)
//       reported,               whether it ever answered with a report
//       rows: iterable of {     (a row without a path is skipped)
//         path,
//         error,                the service's error for the path, or null
//         available, total,     the newest sample (bytes; null: none)
//         percent,              optional: the service's share used
//         forecast,             OrvaneForecast.judge of the row's fit at now
//                               (or OrvaneForecast.forecast, or judgeState:
//                               the state, etaMs and reset are what count),
//                               null: none;
//                               or the fit itself where judging it would
//                               change nothing here: a fit that is not a
//                               fill, or a fill whose fullAt is more than
//                               engine.horizonMs() away (judging costs
//                               microseconds a row, and few rows fill)
//       } } }
//
// The rules (DEFAULT_RULES, changed by the user through normaliseRules):
//   fill     the forecast says full within warningMs (warning) or
//            criticalMs (critical); a full file system is critical
//   used     the share used at or above `percent` (warning)
//   service  down (critical) or waiting (warning) longer than afterMs
//   path     the service reports an error for the path (warning)
// Each subject (a row for fill, used and path; a service for service) is
// judged at two sets of thresholds: the level it enters at, and the level
// it keeps, with looser thresholds (fill: leaveFactor times the times;
// used: leaveMargin points lower). A level is entered once its condition
// has held forMs and left once the looser one has failed for clearMs, so a
// figure hovering at a threshold fires once and resolves once. What cannot
// be judged keeps its alert as it is: the rows of a service that is not
// answering keep their used and path alerts (their figures are old), a
// forecast still collecting its first trend keeps its fill alert. A trend
// begun by a clean-up or a resize resolves a fill alert; a forecast that
// recognises recurring clean-ups and finds the next one due before the file
// system would be full ('recurring') gives none, one that finds the fill
// outrunning the cycle ('filling' with a cycle) is judged as any fill.
//
// The alert history: the events of each evaluation are appended to a log
// kept with the samples (the page's store). The store keeps each event as
// given (a plain object, a couple of hundred bytes), in time order; reads
// the newest N back; drops events older than HISTORY_KEEP_MS. Nothing else
// is needed: on opening, `restore` takes the recent events back, so that
// alerts still firing carry on (same since, no second notification) and
// resolve when their condition is found over. memoryLog() is that
// interface in memory.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory(require('../shared/common.js'));
  else root.OrvaneAlerts = factory(root.OrvaneCommon);
})(typeof self !== 'undefined' ? self : this, (common) => {
  'use strict';

  const { formatDuration } = common;

  const SECOND = 1000;
  const MINUTE = 60 * SECOND;
  const HOUR = 60 * MINUTE;
  const DAY = 24 * HOUR;

  const DEFAULT_RULES = Object.freeze({
    fill: Object.freeze({
      enabled: true,
      warningMs: DAY,
      criticalMs: 2 * HOUR,
      leaveFactor: 1.25,
      forMs: MINUTE,
      clearMs: 5 * MINUTE,
    }),
    used: Object.freeze({ enabled: true, percent: 95, leaveMargin: 1, forMs: 0, clearMs: MINUTE }),
    service: Object.freeze({ enabled: true, afterMs: 2 * MINUTE, clearMs: 30 * SECOND }),
    path: Object.freeze({ enabled: true, forMs: 30 * SECOND, clearMs: MINUTE }),
  });
  const RULE_NAMES = Object.freeze(Object.keys(DEFAULT_RULES));
  const SEVERITIES = Object.freeze(['none', 'warning', 'critical']);
  const HISTORY_KEEP_MS = 30 * DAY;

  // Rules as kept in the browser (any JSON value) -> complete rules: every
  // number that is missing or out of range takes its default, so a stored
  // object from an older page or a typing slip never disables a rule.
  function normaliseRules(raw) {
    const rules = {};
    const given = raw !== null && typeof raw === 'object' ? raw : {};
    for (const name of RULE_NAMES) {
      const defaults = DEFAULT_RULES[name];
      const mine = given[name] !== null && typeof given[name] === 'object' ? given[name] : {};
      const rule = {};
      for (const [key, value] of Object.entries(defaults)) {
        const wanted = mine[key];
        if (key === 'enabled') rule.enabled = typeof wanted === 'boolean' ? wanted : value;
        else rule[key] = typeof wanted === 'number' && Number.isFinite(wanted) && wanted >= 0 ? wanted : value;
      }
      rules[name] = rule;
    }
    if (!(rules.used.percent > 0 && rules.used.percent <= 100)) rules.used.percent = DEFAULT_RULES.used.percent;
    if (rules.fill.leaveFactor < 1) rules.fill.leaveFactor = 1;
    return rules;
  }

  // Rules kept under `key` of a Web Storage (localStorage), or the
  // defaults: storage may be missing, full or refused (private windows).
  function loadRules(storage, key) {
    try {
      const text = storage && storage.getItem(key);
      return normaliseRules(text ? JSON.parse(text) : null);
    } catch {
      return normaliseRules(null);
    }
  }

  function saveRules(storage, key, rules) {
    try {
      storage.setItem(key, JSON.stringify(normaliseRules(rules)));
      return true;
    } catch {
      return false;
    }
  }

  const percentText = (value) => `${value >= 99.95 ? Math.floor(value * 10) / 10 : value.toFixed(1)} %`;

  // One alert's standing: its level (0: not firing), since when its
  // condition holds, and the pending changes: a higher level wanted since
  // upSince, the kept level below the level since downSince.
  function subject(rule, service, path) {
    return {
      rule,
      service,
      path,
      id: alertId(rule, service, path),
      level: 0,
      since: 0,
      firedAt: 0,
      upSince: null,
      downSince: null,
      text: '',
      round: 0,
    };
  }

  function alertId(rule, service, path) {
    return path === null ? `${rule}\u0000${service}` : `${rule}\u0000${service}\u0000${path}`;
  }

  // A rule's verdict on one subject, written by the level functions below
  // (one pair of numbers per row, so no object per row and rule): the
  // level entered, and the level kept; HOLD keeps whatever level it has.
  const HOLD = -1;
  let enter = 0;
  let keep = 0;

  function fillLevels(rule, row, now) {
    const f = row.forecast;
    enter = 0;
    keep = HOLD;
    if (!f || !(row.total > 0)) {
      // No forecast yet; a file system of size 0 (/proc) never fills.
      if (row.total === 0) keep = 0;
      return;
    }
    switch (f.state) {
      case 'full':
        enter = 2;
        keep = 2;
        return;
      case 'filling': {
        // Also a fill that a cycle of clean-ups recognised by the forecast
        // will not end in time: it reaches zero before the next is due.
        const eta = typeof f.etaMs === 'number' ? f.etaMs : f.fullAt - now;
        enter = eta <= rule.criticalMs ? 2 : eta <= rule.warningMs ? 1 : 0;
        keep = eta <= rule.criticalMs * rule.leaveFactor ? 2 : eta <= rule.warningMs * rule.leaveFactor ? 1 : 0;
        return;
      }
      case 'collecting':
        // A new trend after a clean-up or a resize: what filled is gone.
        // (After a change of fill rate the fill goes on.)
        if (f.reset === 'cleanup' || f.reset === 'resize') keep = 0;
        return;
      case 'none':
        return;
      default:
        // not filling, filling slowly, beyond a year, not a disk, and
        // 'recurring': the next clean-up of a steady cycle comes before
        // the file system would be full
        keep = 0;
    }
  }

  function usedOf(row) {
    if (row.error || typeof row.total !== 'number' || typeof row.available !== 'number' || !(row.total > 0))
      return null;
    if (typeof row.percent === 'number' && Number.isFinite(row.percent)) return row.percent;
    return ((row.total - row.available) / row.total) * 100;
  }

  function usedLevels(rule, row) {
    const used = usedOf(row);
    if (used === null) {
      enter = 0;
      keep = row.total === 0 ? 0 : HOLD;
      return;
    }
    enter = used >= rule.percent ? 1 : 0;
    keep = used >= rule.percent - rule.leaveMargin ? 1 : 0;
  }

  function pathLevels(row) {
    const failing = typeof row.error === 'string' && row.error !== '';
    enter = failing ? 1 : 0;
    keep = enter;
  }

  const outOf = (status) => (status === 'down' ? 2 : status === 'waiting' ? 1 : 0);

  // The texts of an alert, from the figures it is judged on; null keeps
  // the text it has (figures that cannot be judged now).
  function fillText(row, now) {
    const f = row.forecast;
    if (f && f.state === 'full') return 'full: no available bytes left';
    if (!f || f.state !== 'filling') return null;
    const eta = typeof f.etaMs === 'number' ? f.etaMs : f.fullAt - now;
    return `full in ${formatDuration(eta)}`;
  }

  function usedText(row) {
    const used = usedOf(row);
    return used === null ? null : `${percentText(used)} used`;
  }

  function pathText(row) {
    return row.error ? `fails: ${row.error}` : null;
  }

  function serviceText(service, now, since) {
    if (service.status === 'waiting') return `waiting ${formatDuration(now - since)} on a file system`;
    if (service.status !== 'down') return null;
    const reason = service.reason ? `down: ${service.reason}` : 'down';
    return service.reported ? reason : `${reason}, no report yet`;
  }

  const ROW_RULES = Object.freeze([
    ['fill', fillText],
    ['used', usedText],
    ['path', pathText],
  ]);

  class AlertEngine {
    constructor(rules) {
      this.rules = normaliseRules(rules);
      // service id -> { status, since (not answering since), round,
      //   alert (its service rule's subject), rows: Map(path -> { fill, used, path }) }
      // for the services that have a subject or are not answering.
      this.services = new Map();
      this.tracked = new Set(); // every subject: firing, or entering
      this.round = 0;
      this.changed = false;
    }

    // How far off a fill's time to full can be and still matter to the
    // rules: beyond it, a fill's fit needs no judging.
    horizonMs() {
      const fill = this.rules.fill;
      return fill.enabled ? Math.max(fill.warningMs, fill.criticalMs) * fill.leaveFactor : -Infinity;
    }

    // New rules take effect at the next evaluation: an alert whose
    // condition is over under them resolves then, one that now stands
    // higher is raised then, with no waiting: the user asked for it.
    // Conditions not firing start afresh.
    setRules(rules) {
      this.rules = normaliseRules(rules);
      this.changed = true;
    }

    // Alerts firing when the page was last open, from its history (oldest
    // first); they carry on without being fired again.
    restore(events) {
      for (const event of events) {
        if (!RULE_NAMES.includes(event.rule) || typeof event.service !== 'string') continue;
        const path = event.rule === 'service' ? null : event.path;
        const s = this.subjectOf(event.rule, event.service, path);
        if (event.kind === 'resolved') {
          if (path === null) this.services.get(event.service).since = null;
          this.drop(s);
          continue;
        }
        s.level = Math.max(1, SEVERITIES.indexOf(event.severity));
        s.since = event.since;
        if (event.kind === 'fired') s.firedAt = event.time;
        s.text = event.text;
        s.name = event.name;
        if (path === null) this.services.get(event.service).since = event.since;
      }
    }

    serviceState(id) {
      let state = this.services.get(id);
      if (!state) {
        state = { status: 'unknown', since: null, round: 0, alert: null, rows: null };
        this.services.set(id, state);
      }
      return state;
    }

    subjectOf(rule, serviceId, path) {
      const state = this.serviceState(serviceId);
      let s;
      if (path === null) {
        s = state.alert || (state.alert = subject(rule, serviceId, null));
      } else {
        if (!state.rows) state.rows = new Map();
        let row = state.rows.get(path);
        if (!row) {
          row = { fill: null, used: null, path: null };
          state.rows.set(path, row);
        }
        s = row[rule] || (row[rule] = subject(rule, serviceId, path));
      }
      this.tracked.add(s);
      return s;
    }

    drop(s) {
      this.tracked.delete(s);
      const state = this.services.get(s.service);
      if (!state) return;
      if (s.path === null) {
        state.alert = null;
      } else if (state.rows) {
        const row = state.rows.get(s.path);
        if (row) {
          row[s.rule] = null;
          if (!row.fill && !row.used && !row.path) state.rows.delete(s.path);
        }
        if (state.rows.size === 0) state.rows = null;
      }
      if (!state.alert && !state.rows && state.since === null) this.services.delete(s.service);
    }

    // One evaluation: returns { firing, events }, firing the alerts firing
    // after it (critical first, then the oldest first), events what changed
    // in it, in the order it was found. The work is one pass over the
    // snapshot's rows; a row with nothing to say allocates nothing.
    evaluate(snapshot) {
      const now = snapshot.now;
      const round = (this.round += 1);
      const events = [];
      if (this.changed) for (const s of this.tracked) if (s.level === 0) s.upSince = null;
      const serviceRule = this.rules.service;
      for (const service of snapshot.services) {
        const out = outOf(service.status);
        let state = this.services.get(service.id);
        if (out > 0 && (!state || state.since === null)) {
          state = this.serviceState(service.id);
          state.since = typeof service.since === 'number' ? Math.min(service.since, now) : now;
        } else if (state && service.status === 'up') {
          state.since = null;
        }
        if (!state) {
          // Nothing tracked for this service: only a row that enters a
          // level needs a closer look.
          for (const row of service.rows) this.lookAtRow(null, service, row, now, events);
          continue;
        }
        state.round = round;
        state.status = service.status;
        // Down or waiting since `since`, for afterMs.
        enter = serviceRule.enabled && out > 0 && now - state.since >= serviceRule.afterMs ? out : 0;
        keep = !serviceRule.enabled ? 0 : service.status === 'up' || out > 0 ? out : HOLD;
        if (enter > 0 || state.alert) {
          const s = this.subjectOf('service', service.id, null);
          s.round = round;
          this.step(s, service.name, serviceRule, now, events, state.since, () =>
            serviceText(service, now, state.since),
          );
        }
        for (const row of service.rows)
          this.lookAtRow(state.rows && state.rows.get(row.path), service, row, now, events);
        if (!state.rows && !state.alert && state.since === null) this.services.delete(service.id);
      }
      // Subjects the snapshot did not show: alerts of services no longer in
      // the fleet, and of paths a service that answers no longer reports,
      // are over; those of a service not answering wait for its report.
      for (const s of [...this.tracked]) {
        if (s.round === round) continue;
        if (s.level === 0) {
          this.drop(s);
          continue;
        }
        const state = this.services.get(s.service);
        const seen = state && state.round === round;
        if (seen && state.status !== 'up') continue;
        this.resolve(s, now, events, seen ? 'no longer reported' : 'no longer watched');
      }
      for (const [id, state] of this.services) {
        if (state.round !== round && !state.alert && !state.rows) this.services.delete(id);
      }
      this.changed = false;
      return { firing: this.list(), events };
    }

    lookAtRow(tracked, service, row, now, events) {
      if (row.path === null || row.path === undefined) return;
      const rules = this.rules;
      const answering = service.status === 'up';
      for (let i = 0; i < ROW_RULES.length; i += 1) {
        const name = ROW_RULES[i][0];
        const s = tracked ? tracked[name] : null;
        const rule = rules[name];
        if (!rule.enabled) {
          if (!s) continue;
          enter = 0;
          keep = 0;
        } else if (name === 'fill') {
          fillLevels(rule, row, now);
        } else if (!answering) {
          // The figures of a service not answering are old.
          enter = 0;
          keep = HOLD;
        } else if (name === 'used') {
          usedLevels(rule, row);
        } else {
          pathLevels(row);
        }
        if (enter > 0 || s) {
          const subject = s || this.subjectOf(name, service.id, row.path);
          subject.round = this.round;
          const text = ROW_RULES[i][1];
          this.step(subject, service.name, rule, now, events, null, () => text(row, now));
        }
      }
    }

    // One subject's move, from `enter` and `keep`: up to the entered level
    // once it has held forMs (at once after a change of rules for an alert
    // firing), down to the kept level once that has held clearMs (at once
    // after a change of rules). `start`: when the condition began, if the
    // rule knows better than the first evaluation that saw it.
    step(s, name, rule, now, events, start, text) {
      // After a change of rules the level kept is the one the new thresholds
      // enter at: the user asked for them.
      const kept = keep === HOLD ? s.level : this.changed ? enter : keep;
      const entered = enter;
      s.name = name;
      if (entered > s.level) {
        if (s.upSince === null) s.upSince = start !== null ? start : now;
        if (now - s.upSince >= (rule.forMs || 0) || (this.changed && s.level > 0)) {
          const kind = s.level === 0 ? 'fired' : 'raised';
          if (s.level === 0) {
            s.since = s.upSince;
            s.firedAt = now;
          }
          s.level = entered;
          s.upSince = null;
          s.downSince = null;
          s.text = text() ?? s.text;
          events.push(this.event(kind, s, now));
        }
        return;
      }
      // A higher level wanted keeps its time while the looser thresholds
      // still hold it: a figure that swings across the threshold has been
      // there all along.
      if (kept <= s.level || this.changed) s.upSince = null;
      if (s.level === 0) {
        if (s.upSince === null) this.drop(s);
        return;
      }
      if (kept >= s.level) {
        s.downSince = null;
        s.text = text() ?? s.text;
        return;
      }
      if (s.downSince === null) s.downSince = now;
      if (now - s.downSince < rule.clearMs && !this.changed) return;
      s.downSince = null;
      if (kept <= 0) {
        this.resolve(s, now, events, null);
        return;
      }
      s.level = kept;
      s.text = text() ?? s.text;
      events.push(this.event('lowered', s, now));
    }

    resolve(s, now, events, why) {
      if (why) s.text = `${s.text} (${why})`;
      events.push(this.event('resolved', s, now));
      s.level = 0;
      this.drop(s);
    }

    event(kind, s, time) {
      return {
        time,
        kind,
        id: s.id,
        rule: s.rule,
        severity: SEVERITIES[s.level],
        service: s.service,
        name: s.name,
        path: s.path,
        since: s.since,
        text: s.text,
      };
    }

    list() {
      const firing = [];
      for (const s of this.tracked) {
        if (s.level === 0) continue;
        firing.push({
          id: s.id,
          severity: SEVERITIES[s.level],
          level: s.level,
          rule: s.rule,
          service: s.service,
          name: s.name,
          path: s.path,
          since: s.since,
          firedAt: s.firedAt,
          text: s.text,
        });
      }
      firing.sort((x, y) => y.level - x.level || x.since - y.since || (x.id < y.id ? -1 : 1));
      return firing;
    }
  }

  // The count and the worst severity of a list of firing alerts, for the
  // tab's title and icon.
  function summarise(firing) {
    let worst = 'none';
    for (const alert of firing) {
      if (alert.severity === 'critical') return { count: firing.length, worst: 'critical' };
      worst = 'warning';
    }
    return { count: firing.length, worst };
  }

  // The alert history in memory, with the interface the page's store
  // gives: append(events), recent(limit) newest first, both promises.
  function memoryLog(keepMs = HISTORY_KEEP_MS) {
    const events = [];
    return {
      async append(more) {
        for (const event of more) events.push(event);
        if (more.length > 0) {
          const before = more[more.length - 1].time - keepMs;
          let old = 0;
          while (old < events.length && events[old].time < before) old += 1;
          if (old > 0) events.splice(0, old);
        }
      },
      async recent(limit) {
        return events.slice(Math.max(0, events.length - limit)).reverse();
      },
    };
  }

  return Object.freeze({
    AlertEngine,
    DEFAULT_RULES,
    RULE_NAMES,
    SEVERITIES,
    HISTORY_KEEP_MS,
    normaliseRules,
    loadRules,
    saveRules,
    summarise,
    memoryLog,
    alertId,
  });
});
