// The fleet page's alert engine (web/fleet/alerts.js) on large fleets: the
// time of one evaluation at 500 to 4,000 services x 4 paths, beside the
// floor, a loop that reads the same fields of the same snapshot and judges
// nothing. Sizes and the floor run in interleaved rounds, so that drift in
// the machine's load falls on all of them alike.
//
//   node bench/alerts.mjs              # 15 rounds
//   BENCH_ROUNDS=41 node bench/alerts.mjs
//
// Prints, per size and fleet (quiet: nothing firing; busy: a tenth of the
// rows firing and a tenth of the services down), the median time of an
// evaluation with its 10th-90th percentile range over the rounds, the time
// per row, and the ratio to the floor at the same size. A linear engine
// keeps the time per row flat across the sizes.
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

const require = createRequire(import.meta.url);
const { AlertEngine } = require('../web/fleet/alerts.js');

const ROUNDS = Number(process.env.BENCH_ROUNDS || 15);
const SIZES = [500, 1000, 2000, 4000];
const PATHS = 4;
// Evaluations per timed round: one evaluation of 500 services is tens of
// microseconds, too short to time alone.
const EVALUATIONS = 20;
const STEP = 10_000;
const GB = 2 ** 30;

function fleet(size, busy) {
  const services = [];
  for (let i = 0; i < size; i += 1) {
    const rows = [];
    for (let k = 0; k < PATHS; k += 1) {
      const firing = busy && (i * PATHS + k) % 10 === 3;
      const total = 100 * GB;
      rows.push({
        path: `/volume/${k}`,
        error: busy && (i * PATHS + k) % 10 === 7 ? 'Input/output error' : null,
        available: firing ? 2 * GB : 60 * GB,
        total,
        forecast: firing ? { state: 'filling', etaMs: 3600e3 } : { state: 'not-filling', ratePerMs: 0 },
      });
    }
    const down = busy && i % 10 === 5;
    services.push({
      id: `http://10.0.${i >> 8}.${i & 255}:6060`,
      name: `node-${i}`,
      status: down ? 'down' : 'up',
      reason: down ? 'no connection' : '',
      reported: true,
      rows,
    });
  }
  return services;
}

// The floor: one pass over the same snapshot, reading what the engine
// reads, keeping a sum so that the work is not optimised away.
function floor(snapshot) {
  let sum = 0;
  for (const service of snapshot.services) {
    sum += service.status.length;
    for (const row of service.rows) {
      sum += row.available / row.total + (row.error === null ? 0 : 1);
      if (row.forecast.state === 'filling') sum += row.forecast.etaMs;
    }
  }
  return sum;
}

const runs = [];
for (const size of SIZES) {
  for (const busy of [false, true]) {
    const services = fleet(size, busy);
    const engine = new AlertEngine();
    // Past every rule's waiting time, so that the busy fleet is firing.
    let now = Date.UTC(2026, 11, 1);
    for (let i = 0; i < 20; i += 1, now += STEP) engine.evaluate({ now, services });
    runs.push({ name: `${size} ${busy ? 'busy' : 'quiet'}`, size, busy, services, engine, now, times: [], floors: [] });
  }
}

let sink = 0;
for (let round = 0; round < ROUNDS; round += 1) {
  for (const run of runs) {
    let start = performance.now();
    for (let i = 0; i < EVALUATIONS; i += 1) {
      run.now += STEP;
      sink += run.engine.evaluate({ now: run.now, services: run.services }).firing.length;
    }
    run.times.push((performance.now() - start) / EVALUATIONS);
    start = performance.now();
    for (let i = 0; i < EVALUATIONS; i += 1) sink += floor({ now: run.now, services: run.services });
    run.floors.push((performance.now() - start) / EVALUATIONS);
  }
}

const quantile = (values, q) => {
  const sorted = [...values].sort((x, y) => x - y);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const fmt = (ms) => (ms < 1 ? `${(ms * 1000).toFixed(0)} µs` : `${ms.toFixed(2)} ms`);

console.log(
  `alert engine, ${ROUNDS} rounds of ${EVALUATIONS} evaluations, ${PATHS} paths a service (firing: ${sink > 0 ? 'yes' : 'no'})`,
);
console.log(
  '| fleet | rows | evaluation, median (p10-p90) | per row | floor, median | engine/floor (p10-p90 of rounds) |',
);
console.log('|---|---:|---:|---:|---:|---:|');
for (const run of runs) {
  const rows = run.size * PATHS;
  const median = quantile(run.times, 0.5);
  const ratios = run.times.map((time, i) => time / run.floors[i]);
  console.log(
    `| ${run.name} | ${rows} | ${fmt(median)} (${fmt(quantile(run.times, 0.1))}-${fmt(quantile(run.times, 0.9))}) | ${((median / rows) * 1e6).toFixed(0)} ns` +
      ` | ${fmt(quantile(run.floors, 0.5))} | ${quantile(ratios, 0.5).toFixed(1)} (${quantile(ratios, 0.1).toFixed(1)}-${quantile(ratios, 0.9).toFixed(1)}) |`,
  );
}
