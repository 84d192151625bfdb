// The fleet page's alert engine, under Node: timelines of snapshots with
// the alerts and events they must give, and the real forecast on synthetic
// histories for clean-ups.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, it } from 'node:test';

const require = createRequire(import.meta.url);
const {
  AlertEngine,
  DEFAULT_RULES,
  normaliseRules,
  loadRules,
  saveRules,
  summarise,
  memoryLog,
} = require('../../web/fleet/alerts.js');
const { forecast } = require('../../web/fleet/forecast.js');

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const GB = 2 ** 30;
const T0 = Date.UTC(2026, 11, 1);
const STEP = 10 * SECOND;

// A row whose figures are given as a share used and a forecast: `eta` (ms)
// makes a filling forecast, `state` another one.
function row(path, { used = 50, eta, state, error = null, total = 100 * GB, reset = null, recurring } = {}) {
  let f = null;
  if (eta !== undefined) f = { state: 'filling', etaMs: eta };
  else if (state) f = { state, reset };
  if (f && recurring) f.recurring = recurring;
  return { path, error, available: error ? null : total * (1 - used / 100), total: error ? null : total, forecast: f };
}

function service(id, rows, { status = 'up', reason = '', reported = true, since } = {}) {
  return { id, name: id.replace('http://', ''), status, reason, reported, since, rows };
}

// Runs `frames(t)` (the services at time t) every STEP from T0 for `ms`;
// returns the events as [seconds from T0, kind, severity, id's last part]
// and the firing list after the last evaluation.
function run(engine, ms, frames, { from = T0, each } = {}) {
  const events = [];
  let firing = [];
  for (let now = from; now <= from + ms; now += STEP) {
    if (each) each(now, engine);
    const out = engine.evaluate({ now, services: frames(now) });
    firing = out.firing;
    for (const e of out.events) events.push([(e.time - T0) / SECOND, e.kind, e.severity, e.rule, e.path ?? e.service]);
  }
  return { events, firing };
}

describe('each rule fires when its condition begins and resolves when it ends', () => {
  // [name, frames(t - T0), duration, expected events]
  const at = (min) => min * 60;
  const cases = [
    [
      'fill: warning within a day, critical within 2 h, resolved a while after it stops filling',
      (s) => [
        service('http://a', [
          row(
            '/data',
            s < at(5)
              ? { eta: 30 * HOUR }
              : s < at(10)
                ? { eta: 20 * HOUR }
                : s < at(20)
                  ? { eta: 90 * MINUTE }
                  : { state: 'not-filling' },
          ),
        ]),
      ],
      30 * MINUTE,
      [
        [at(6), 'fired', 'warning', 'fill', '/data'],
        [at(11), 'raised', 'critical', 'fill', '/data'],
        [at(25), 'resolved', 'critical', 'fill', '/data'],
      ],
    ],
    [
      'fill: a full file system is critical',
      (s) => [service('http://a', [row('/data', s < 60 ? { used: 90 } : { used: 100, state: 'full' })])],
      5 * MINUTE,
      [
        [60, 'fired', 'warning', 'used', '/data'],
        [120, 'fired', 'critical', 'fill', '/data'],
      ],
    ],
    [
      'fill: a filling forecast beyond the warning fires nothing',
      () => [service('http://a', [row('/data', { eta: 25 * HOUR })])],
      30 * MINUTE,
      [],
    ],
    [
      'fill: critical lowered to warning once the fill slows for clearMs',
      (s) => [service('http://a', [row('/data', { eta: s < at(5) ? HOUR : 10 * HOUR })])],
      20 * MINUTE,
      [
        [at(1), 'fired', 'critical', 'fill', '/data'],
        [at(10), 'lowered', 'warning', 'fill', '/data'],
      ],
    ],
    [
      'used: at 95 % at once, resolved a minute below 94 %',
      (s) => [service('http://a', [row('/data', { used: s < at(2) ? 90 : s < at(5) ? 96 : s < at(8) ? 94.5 : 93 })])],
      15 * MINUTE,
      [
        [at(2), 'fired', 'warning', 'used', '/data'],
        [at(9), 'resolved', 'warning', 'used', '/data'],
      ],
    ],
    [
      'service: down longer than 2 min is critical, resolved 30 s after it answers',
      (s) => [
        service('http://a', [row('/data')], { status: s >= 60 && s < at(6) ? 'down' : 'up', reason: 'no connection' }),
      ],
      10 * MINUTE,
      [
        [180, 'fired', 'critical', 'service', 'http://a'],
        [at(6) + 30, 'resolved', 'critical', 'service', 'http://a'],
      ],
    ],
    [
      'service: down for less than 2 min fires nothing',
      (s) => [service('http://a', [row('/data')], { status: s >= 60 && s < 170 ? 'down' : 'up' })],
      10 * MINUTE,
      [],
    ],
    [
      'service: waiting on a file system is a warning',
      (s) => [service('http://a', [row('/data')], { status: s >= 60 && s < at(10) ? 'waiting' : 'up' })],
      12 * MINUTE,
      [
        [180, 'fired', 'warning', 'service', 'http://a'],
        [at(10) + 30, 'resolved', 'warning', 'service', 'http://a'],
      ],
    ],
    [
      'path: an error held 30 s fires, resolved a minute after it measures again',
      (s) => [
        service('http://a', [row('/data', s >= 60 && s < at(5) ? { error: 'Input/output error' } : {}), row('/ok')]),
      ],
      10 * MINUTE,
      [
        [90, 'fired', 'warning', 'path', '/data'],
        [at(6), 'resolved', 'warning', 'path', '/data'],
      ],
    ],
    [
      'path: an error shorter than 30 s fires nothing',
      (s) => [service('http://a', [row('/data', s >= 60 && s < 80 ? { error: 'Input/output error' } : {})])],
      5 * MINUTE,
      [],
    ],
  ];
  for (const [name, frames, ms, expected] of cases) {
    it(name, () => {
      const { events, firing } = run(new AlertEngine(), ms, (now) => frames((now - T0) / SECOND));
      assert.deepEqual(events, expected);
      const open = new Map();
      for (const [, kind, severity, rule, subject] of events) {
        if (kind === 'resolved') open.delete(`${rule} ${subject}`);
        else open.set(`${rule} ${subject}`, severity);
      }
      assert.deepEqual(firing.map((a) => [`${a.rule} ${a.path ?? a.service}`, a.severity]).sort(), [...open].sort());
    });
  }

  it('an alert says since when its condition holds, and what it is now', () => {
    const engine = new AlertEngine();
    const frames = (now) => [service('http://a', [row('/data', { eta: HOUR - (now - T0) })])];
    const { firing } = run(engine, 10 * MINUTE, frames);
    assert.equal(firing.length, 1);
    const [alert] = firing;
    assert.equal(alert.since, T0, 'since the condition began, before forMs had passed');
    assert.equal(alert.firedAt, T0 + MINUTE);
    assert.equal(alert.text, 'full in 50 min');
    assert.equal(alert.name, 'a');
    assert.equal(alert.path, '/data');
  });
});

describe('hysteresis: a figure hovering at a threshold fires once', () => {
  // The figure swings across the threshold every sample, with a drift so
  // that no two samples are the same.
  const hover = (s, low, high) => ((s / 10) % 2 === 0 ? low : high) + Math.sin(s / 97) * 0.01 * (high - low);
  const cases = [
    ['used at 95 % ± 0.3', () => ({ used: 0 }), (s) => ({ used: hover(s, 94.7, 95.3) }), 'used'],
    ['time to full at 2 h ± 10 min', () => ({}), (s) => ({ eta: hover(s, 110 * MINUTE, 130 * MINUTE) }), 'fill'],
    ['time to full at 24 h ± 1 h', () => ({}), (s) => ({ eta: hover(s, 23 * HOUR, 25 * HOUR) }), 'fill'],
  ];
  for (const [name, , figures, rule] of cases) {
    it(name, () => {
      const frames = (now) => [service('http://a', [row('/data', figures((now - T0) / SECOND))])];
      const { events } = run(new AlertEngine(), 2 * HOUR, frames);
      const mine = events.filter((e) => e[3] === rule);
      assert.equal(mine.filter((e) => e[1] === 'fired').length, 1, JSON.stringify(mine));
      assert.equal(mine.filter((e) => e[1] === 'resolved').length, 0, JSON.stringify(mine));
      assert.ok(mine.length <= 2, JSON.stringify(mine));

      // The same figures under rules without hysteresis flap: the case
      // above is one that needs it.
      const bare = new AlertEngine({
        used: { leaveMargin: 0, clearMs: 0 },
        fill: { leaveFactor: 1, clearMs: 0, forMs: 0 },
      });
      const flapping = run(bare, 2 * HOUR, frames).events.filter((e) => e[3] === rule);
      assert.ok(flapping.length > 100, `${flapping.length} events without hysteresis`);
    });
  }
});

// Samples every STEP of a file system (all within the forecast's window of
// a day), and every everyMs the page's forecast as the page judges it.
function simulate({ total = 100 * GB, start, fill, cleanups = [], noise = 0, seed = 1, ms, everyMs = STEP }) {
  let state = seed;
  const random = () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state / 2147483648;
  };
  const series = { t: [], available: [], total: [], length: 0 };
  let level = start;
  const frames = [];
  for (let now = T0; now <= T0 + ms; now += STEP) {
    for (const [at, to] of cleanups) if (now - STEP < at && at <= now) level = to;
    series.t.push(now);
    series.available.push(Math.max(0, Math.round(level + (random() * 2 - 1) * noise)));
    series.total.push(total);
    series.length += 1;
    level -= fill * STEP;
    if ((now - T0) % everyMs !== 0) continue;
    const f = forecast(series, now, { minSpanMs: 5 * MINUTE });
    frames.push({ now, available: series.available.at(-1), total, forecast: f });
  }
  return frames;
}

describe('clean-ups', () => {
  it('a fill cleaned up every few hours, never near full, fires nothing', () => {
    // 8 GB an hour on 100 GB, cleaned up to 60 GB free every 4 h: lowest
    // free 28 GB, full in over 3 h at the worst, never within 2 h.
    const cleanups = [1, 2, 3, 4, 5].map((k) => [T0 + k * 4 * HOUR, 60 * GB]);
    const frames = simulate({
      start: 60 * GB,
      fill: (8 * GB) / HOUR,
      cleanups,
      noise: 0.05 * GB,
      ms: 20 * HOUR,
      everyMs: MINUTE,
    });
    const engine = new AlertEngine({ fill: { warningMs: 0 } });
    const events = [];
    for (const f of frames) {
      const out = engine.evaluate({
        now: f.now,
        services: [service('http://a', [{ path: '/var', error: null, ...f }])],
      });
      events.push(...out.events);
    }
    assert.deepEqual(events, []);
  });

  it('a clean-up of a file system close to full resolves its alert, and fires no new one', () => {
    // Filling 10 GB an hour with 12 GB free, then cleaned up to 80 GB free:
    // full in 8 h, beyond a warning at 4 h.
    const frames = simulate({
      start: 12 * GB,
      fill: (10 * GB) / HOUR,
      cleanups: [[T0 + 30 * MINUTE, 80 * GB]],
      noise: 0.02 * GB,
      ms: 3 * HOUR,
    });
    const engine = new AlertEngine({ fill: { warningMs: 4 * HOUR } });
    const events = [];
    for (const f of frames) {
      const out = engine.evaluate({
        now: f.now,
        services: [service('http://a', [{ path: '/var', error: null, ...f }])],
      });
      for (const e of out.events) events.push([(e.time - T0) / MINUTE, e.kind, e.rule, e.severity]);
    }
    // Critical once the first trend is 5 min old (full in 1 h 5 min);
    // resolved when the trend after the clean-up has held clearMs.
    assert.deepEqual(events, [
      [6, 'fired', 'fill', 'critical'],
      [35, 'resolved', 'fill', 'critical'],
    ]);
  });

  // A forecast that recognised recurring clean-ups (the same file system
  // cleaned up at a steady period): 'recurring' while the next one is due
  // before the fill reaches zero, else a fill with its cycle.
  const cycle = (outrun) => ({ periodMs: 2 * HOUR, count: 4, nextAt: T0 + 30 * MINUTE, outrun, overdue: false });
  const tooth = { state: 'filling', etaMs: 45 * MINUTE };
  const oneHour = { state: 'filling', etaMs: HOUR };
  // [name, forecast of the first 5 min, forecast after, events]
  const cases = [
    [
      'the next clean-up due before full: nothing',
      { state: 'recurring', cycle: cycle(false), trend: tooth },
      { state: 'recurring', cycle: cycle(false), trend: tooth },
      [],
    ],
    [
      'a fill alert resolves once the forecast sees the cycle',
      oneHour,
      { state: 'recurring', cycle: cycle(false), trend: tooth },
      [
        ['fired', 'critical'],
        ['resolved', 'critical'],
      ],
    ],
    [
      'zero before the next clean-up: critical',
      { state: 'not-filling' },
      { ...tooth, cycle: cycle(true) },
      [['fired', 'critical']],
    ],
    [
      'the cycle overdue: judged as the fill it is',
      oneHour,
      { state: 'filling', etaMs: 5 * HOUR, cycle: { ...cycle(false), overdue: true } },
      [
        ['fired', 'critical'],
        ['lowered', 'warning'],
      ],
    ],
    [
      'collecting after a change of fill rate: the alert stays',
      oneHour,
      { state: 'collecting', reset: 'rate' },
      [['fired', 'critical']],
    ],
    [
      'collecting after a clean-up: the alert resolves',
      oneHour,
      { state: 'collecting', reset: 'cleanup' },
      [
        ['fired', 'critical'],
        ['resolved', 'critical'],
      ],
    ],
  ];
  for (const [name, before, after, expected] of cases) {
    it(`recurring clean-ups, ${name}`, () => {
      const engine = new AlertEngine();
      const events = [];
      for (let now = T0; now <= T0 + 30 * MINUTE; now += STEP) {
        const f = now - T0 < 5 * MINUTE ? before : after;
        const r = { path: '/var', error: null, available: 10 * GB, total: 100 * GB, forecast: f };
        for (const e of engine.evaluate({ now, services: [service('http://a', [r])] }).events)
          events.push([e.kind, e.severity]);
      }
      assert.deepEqual(events, expected);
    });
  }
});

describe('a cycle of clean-ups, with the forecast as the page runs it', () => {
  // Teeth of 2 h on 100 GB: 60 GB free down to 14 GB, cleaned up back to
  // 60 GB; each tooth ends 36 min from full, a fill within 2 h every time.
  // Then the last tooth fills at `lastRate` for `lastMs`. The forecast
  // and the engine run every minute.
  function teeth(lastRate, lastMs) {
    const toothRate = (46 * GB) / (2 * HOUR);
    const t = [];
    const a = [];
    const s = [];
    let level = 60 * GB;
    let seed = 5;
    const noise = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return ((seed / 2147483648) * 2 - 1) * 0.1 * GB;
    };
    const engine = new AlertEngine();
    const events = [];
    for (let now = T0; now <= T0 + 12 * HOUR + lastMs; now += STEP) {
      const tooth = Math.floor((now - T0) / (2 * HOUR));
      if (now > T0 && (now - T0) % (2 * HOUR) === 0 && tooth <= 6) level = 60 * GB;
      t.push(now);
      a.push(Math.max(0, level + noise()));
      s.push(100 * GB);
      level -= (tooth < 6 ? toothRate : lastRate) * STEP;
      if ((now - T0) % MINUTE !== 0) continue;
      const f = forecast({ t, available: a, total: s, length: t.length }, now, { minSpanMs: 5 * MINUTE });
      const row = { path: '/var', error: null, available: a.at(-1), total: 100 * GB, forecast: f };
      for (const e of engine.evaluate({ now, services: [service('http://a', [row])] }).events) {
        events.push([(e.time - T0) / MINUTE, e.kind, e.rule, e.severity, f.state]);
      }
    }
    return events;
  }

  it('from the third clean-up on, the cycle resolves the fill alert and fires nothing more', () => {
    const events = teeth((46 * GB) / (2 * HOUR), 90 * MINUTE);
    // Before the cycle is known each tooth is a fill within 2 h.
    assert.ok(
      events.some(([m, kind, , severity]) => m < 120 && kind === 'fired' && severity === 'warning'),
      JSON.stringify(events),
    );
    const resolved = events.findIndex(([, kind, , , state]) => kind === 'resolved' && state === 'recurring');
    assert.ok(resolved >= 0 && events[resolved][0] >= 360 && events[resolved][0] <= 380, JSON.stringify(events));
    assert.deepEqual(events.slice(resolved + 1), []);
  });

  it('a tooth that would reach zero before the next clean-up fires', () => {
    // 60 GB an hour: zero in 1 h, the next clean-up due in 2.
    const events = teeth((60 * GB) / HOUR, 60 * MINUTE);
    const last = events.filter(([m]) => m >= 720);
    assert.deepEqual(last[0].slice(1, 4), ['fired', 'fill', 'critical'], JSON.stringify(last));
    assert.ok(last[0][0] <= 730, `fired ${last[0][0] - 720} min into the tooth`);
  });
});

describe('what cannot be judged is kept, what is gone resolves', () => {
  it('a service down before its first report fires; one still asking fires nothing', () => {
    // The page's row of a service with no report yet has no path.
    const noReport = () => [{ path: null, error: null, available: null, total: null, forecast: null }];
    const frames = () => [
      service('http://never', noReport(), { status: 'down', reason: 'no connection', reported: false }),
      service('http://asking', noReport(), { status: 'asking', reported: false }),
    ];
    const { events, firing } = run(new AlertEngine(), 10 * MINUTE, frames);
    assert.deepEqual(events, [[120, 'fired', 'critical', 'service', 'http://never']]);
    assert.equal(firing[0].text, 'down: no connection, no report yet');
    assert.equal(firing[0].since, T0);
  });

  it('a service down since a time the page knows fires from that time', () => {
    const frames = () => [
      service('http://a', [], {
        status: 'down',
        since: T0 - 5 * MINUTE,
        reported: true,
        reason: 'health check failed',
      }),
    ];
    const { events, firing } = run(new AlertEngine(), 0, frames);
    assert.deepEqual(events, [[0, 'fired', 'critical', 'service', 'http://a']]);
    assert.equal(firing[0].since, T0 - 5 * MINUTE);
    assert.equal(firing[0].text, 'down: health check failed');
  });

  it('the rows of a service that stopped answering keep their alerts; its fill forecast still counts down', () => {
    const engine = new AlertEngine();
    const frames = (now) => {
      const s = (now - T0) / SECOND;
      const down = s >= 300;
      return [
        service(
          'http://a',
          [
            row('/full', { used: down ? 0 : 97 }), // old figures while down
            row('/fails', down ? {} : { error: 'Input/output error' }),
            row('/fills', { eta: 90 * MINUTE - (now - T0) }),
          ],
          { status: down ? 'down' : 'up' },
        ),
      ];
    };
    const { events, firing } = run(engine, 30 * MINUTE, frames);
    assert.deepEqual(
      events.filter((e) => e[1] === 'resolved'),
      [],
    );
    assert.deepEqual(
      firing.map((a) => [a.rule, a.path ?? a.service, a.severity]),
      [
        ['fill', '/fills', 'critical'],
        ['service', 'http://a', 'critical'],
        ['path', '/fails', 'warning'],
        ['used', '/full', 'warning'],
      ],
    );
  });

  it('a service removed, or a path no longer reported, resolves its alerts at once', () => {
    const engine = new AlertEngine();
    const both = [
      service('http://a', [row('/x', { used: 99 })]),
      service('http://b', [row('/y', { used: 99 }), row('/z', { used: 99 })]),
    ];
    engine.evaluate({ now: T0, services: both });
    const gone = engine.evaluate({ now: T0 + STEP, services: [service('http://b', [row('/y', { used: 99 })])] });
    assert.deepEqual(
      gone.events.map((e) => [e.kind, e.path, e.text]),
      [
        ['resolved', '/x', '99.0 % used (no longer watched)'],
        ['resolved', '/z', '99.0 % used (no longer reported)'],
      ],
    );
    assert.deepEqual(
      gone.firing.map((a) => a.path),
      ['/y'],
    );
  });

  it('a fill passed as its fit, unjudged, is judged by its fullAt', () => {
    const engine = new AlertEngine();
    const horizon = engine.horizonMs();
    assert.equal(horizon, 30 * HOUR);
    const frames = (now) => [
      service('http://a', [
        {
          path: '/near',
          error: null,
          available: 50 * GB,
          total: 100 * GB,
          forecast: { state: 'filling', fullAt: T0 + HOUR },
        },
        {
          path: '/far',
          error: null,
          available: 50 * GB,
          total: 100 * GB,
          forecast: { state: 'filling', fullAt: now + horizon + 1 },
        },
      ]),
    ];
    const { events, firing } = run(engine, 5 * MINUTE, frames);
    assert.deepEqual(events, [[60, 'fired', 'critical', 'fill', '/near']]);
    assert.equal(firing[0].text, 'full in 55 min');
  });

  it('a file system of size 0 (/proc) never fills', () => {
    const frames = () => [
      service('http://a', [
        { path: '/proc', error: null, available: 0, total: 0, forecast: { state: 'full' } },
        { path: '/sys', error: null, available: 0, total: 0, forecast: { state: 'no-size' } },
      ]),
    ];
    assert.deepEqual(run(new AlertEngine(), 10 * MINUTE, frames).events, []);
  });
});

describe('rules changed by the user while alerts fire', () => {
  const fleet = () => [
    service('http://a', [
      row('/92', { used: 92 }),
      row('/96', { used: 96 }),
      row('/3h', { eta: 3 * HOUR }),
      row('/1h', { eta: HOUR }),
    ]),
    service('http://b', [row('/data')], { status: 'down', since: T0 - 5 * MINUTE, reason: 'no connection' }),
  ];
  const firingOf = (firing) => firing.map((a) => `${a.rule} ${a.path ?? a.service} ${a.severity}`).sort();
  const before = ['fill /1h critical', 'fill /3h warning', 'service http://b critical', 'used /96 warning'];
  // [name, new rules, events in the evaluation after the change, firing after]
  const cases = [
    [
      'used threshold lowered to 90 %: the row at 92 fires at once',
      { used: { percent: 90 } },
      [['fired', 'used', '/92']],
      [...before, 'used /92 warning'],
    ],
    [
      'used threshold raised to 97 %: the row at 96 resolves at once',
      { used: { percent: 97 } },
      [['resolved', 'used', '/96']],
      before.filter((a) => !a.startsWith('used')),
    ],
    [
      'critical within 4 h: the warning at 3 h is raised at once',
      { fill: { criticalMs: 4 * HOUR } },
      [['raised', 'fill', '/3h']],
      before.map((a) => (a === 'fill /3h warning' ? 'fill /3h critical' : a)),
    ],
    [
      'fill rule off: its alerts resolve at once',
      { fill: { enabled: false } },
      [
        ['resolved', 'fill', '/1h'],
        ['resolved', 'fill', '/3h'],
      ],
      before.filter((a) => !a.startsWith('fill')),
    ],
    [
      'down for 30 min before an alert: the service down 10 min resolves',
      { service: { afterMs: 30 * MINUTE } },
      [['resolved', 'service', 'http://b']],
      before.filter((a) => !a.startsWith('service')),
    ],
    ['path errors after 2 min: nothing changes', { path: { forMs: 2 * MINUTE } }, [], before],
  ];
  for (const [name, rules, events, after] of cases) {
    it(name, () => {
      const engine = new AlertEngine();
      const first = run(engine, 5 * MINUTE, fleet);
      assert.deepEqual(firingOf(first.firing), before);
      engine.setRules(rules);
      const now = T0 + 5 * MINUTE + STEP;
      const out = engine.evaluate({ now, services: fleet() });
      assert.deepEqual(out.events.map((e) => [e.kind, e.rule, e.path ?? e.service]).sort(), events.sort());
      assert.deepEqual(firingOf(out.firing), after.sort());
      // Later evaluations under the new rules change nothing more.
      assert.deepEqual(run(engine, 10 * MINUTE, fleet, { from: now + STEP }).events, []);
    });
  }

  it('a condition that begins after the change waits its forMs again', () => {
    const engine = new AlertEngine();
    const frames = (now) => [
      service('http://a', [row('/data', now - T0 >= 20 * SECOND ? { error: 'Input/output error' } : {})]),
    ];
    run(engine, 20 * SECOND, frames);
    engine.setRules({ path: { forMs: MINUTE } });
    const { events } = run(engine, 3 * MINUTE, frames, { from: T0 + 30 * SECOND });
    assert.deepEqual(events, [[90, 'fired', 'warning', 'path', '/data']]);
  });
});

describe('the alert history', () => {
  it('alerts restored from the history carry on without firing again, and resolve when over', async () => {
    const log = memoryLog();
    const first = new AlertEngine();
    const frames =
      (used, status = 'up') =>
      () => [
        service('http://a', [row('/x', { used })], { status }),
        service('http://b', [], { status: status === 'up' ? 'down' : status, reason: 'no connection' }),
      ];
    for (let now = T0; now <= T0 + 5 * MINUTE; now += STEP)
      await log.append(first.evaluate({ now, services: frames(97)() }).events);
    const recent = await log.recent(100);
    assert.deepEqual(
      recent.map((e) => [e.kind, e.rule]),
      [
        ['fired', 'service'],
        ['fired', 'used'],
      ],
    );

    // The page opened again 10 min later: recent() is newest first.
    const again = new AlertEngine();
    again.restore(recent.reverse());
    const later = T0 + 15 * MINUTE;
    // Its rows come back from the store before any service answers.
    const asking = run(again, 2 * MINUTE, frames(50, 'asking'), { from: later - 2 * MINUTE - STEP });
    assert.deepEqual(asking.events, []);
    assert.equal(asking.firing.length, 2);
    const kept = run(again, 5 * MINUTE, frames(97), { from: later });
    assert.deepEqual(kept.events, []);
    assert.deepEqual(
      kept.firing.map((a) => [a.rule, a.since]),
      [
        ['service', T0],
        ['used', T0],
      ],
    );
    const over = run(again, 5 * MINUTE, frames(50), { from: later + 6 * MINUTE });
    assert.deepEqual(
      over.events.map((e) => e.slice(1)),
      [['resolved', 'warning', 'used', '/x']],
    );
  });

  it('keeps the newest events and drops those older than it keeps', async () => {
    const log = memoryLog(HOUR);
    await log.append([
      { time: T0, kind: 'fired' },
      { time: T0 + 1, kind: 'resolved' },
    ]);
    await log.append([{ time: T0 + 2 * HOUR, kind: 'fired' }]);
    assert.deepEqual(
      (await log.recent(10)).map((e) => e.time),
      [T0 + 2 * HOUR],
    );
    await log.append([{ time: T0 + 2 * HOUR + 1, kind: 'resolved' }]);
    assert.deepEqual(
      (await log.recent(1)).map((e) => e.time),
      [T0 + 2 * HOUR + 1],
    );
  });
});

describe('a large fleet', () => {
  it('2,000 services x 4 paths: exactly the rows that cross a threshold fire, once', () => {
    const engine = new AlertEngine();
    const services = [];
    for (let i = 0; i < 2000; i += 1) {
      const rows = [0, 1, 2, 3].map((k) => row(`/p${k}`, { used: 40 + k, eta: 100 * HOUR }));
      services.push(service(`http://s${i}`, rows));
    }
    const crossing = new Set([7, 500, 1999]);
    let fired = [];
    for (let now = T0; now <= T0 + 5 * MINUTE; now += STEP) {
      for (const i of crossing) services[i].rows[2] = row('/p2', { used: now - T0 >= MINUTE ? 96 : 60 });
      const out = engine.evaluate({ now, services });
      fired = fired.concat(out.events.map((e) => [(e.time - T0) / SECOND, e.kind, e.service, e.path]));
    }
    assert.deepEqual(
      fired,
      [...crossing].map((i) => [60, 'fired', `http://s${i}`, '/p2']),
    );
    assert.equal(engine.tracked.size, 3, 'rows with nothing to say keep no state');
  });
});

describe('rules as kept in the browser', () => {
  const cases = [
    ['nothing kept', null, DEFAULT_RULES],
    ['not JSON of an object', 'x', DEFAULT_RULES],
    [
      'one number changed',
      { used: { percent: 90 } },
      { ...DEFAULT_RULES, used: { ...DEFAULT_RULES.used, percent: 90 } },
    ],
    ['a rule off', { path: { enabled: false } }, { ...DEFAULT_RULES, path: { ...DEFAULT_RULES.path, enabled: false } }],
    [
      'numbers out of range take the defaults',
      { used: { percent: 150, clearMs: -1 }, fill: { warningMs: 'soon', leaveFactor: 0.5 } },
      { ...DEFAULT_RULES, fill: { ...DEFAULT_RULES.fill, leaveFactor: 1 } },
    ],
  ];
  for (const [name, raw, expected] of cases) {
    it(name, () => assert.deepEqual(normaliseRules(raw), JSON.parse(JSON.stringify(expected))));
  }

  it('saved and loaded through a Web Storage; a storage that refuses gives the defaults', () => {
    const items = new Map();
    const storage = { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, v) };
    assert.equal(saveRules(storage, 'rules', { used: { percent: 80 } }), true);
    assert.equal(loadRules(storage, 'rules').used.percent, 80);
    const refusing = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    assert.equal(saveRules(refusing, 'rules', {}), false);
    assert.deepEqual(loadRules(refusing, 'rules'), normaliseRules(null));
  });
});

describe('title and icon summary', () => {
  const cases = [
    [[], { count: 0, worst: 'none' }],
    [[{ severity: 'warning' }], { count: 1, worst: 'warning' }],
    [[{ severity: 'warning' }, { severity: 'critical' }, { severity: 'warning' }], { count: 3, worst: 'critical' }],
  ];
  for (const [firing, expected] of cases) {
    it(`${firing.length} alerts`, () => assert.deepEqual(summarise(firing), expected));
  }
});
