// The fleet page (web/fleet) at scale, in headless Chromium against
// real services on this machine: 200 services (BENCH_SERVICES: 200, 1000,
// 2000) with 4 paths each polled every 10 s, with a week of history per row
// in IndexedDB. The fleet is passed in the page's fragment, as "Link to this
// fleet" gives it (a query of 2,000 addresses is refused by most servers).
//
//   ORVANE_BIN=build/release/orvane node bench/fleet_page.mjs
//   BENCH_SERVICES=2000 ORVANE_BIN=build/release/orvane node bench/fleet_page.mjs
//
// Prints, and writes to build/bench/fleet_page.json:
//   storage   IndexedDB usage for a week of 1,000 series (navigator.storage)
//   render    first full render from IndexedDB: the page's time from
//             navigation start until every row is drawn from stored history
//   heap      the tab's JS heap after that render, after a garbage collection
//             (objects, and the typed arrays' contents V8 keeps beside them),
//             and after the rounds once every row's week has been read; its
//             dedicated workers' heaps beside it, counted the same way
//   rounds    per 10 s poll round, while the page reads the rows' weeks
//             (BENCH_ROUNDS) and once it has read them all (steady,
//             BENCH_STEADY_ROUNDS): the main thread's CPU time in script
//             and in tasks, from a trace of each round (thread times, which
//             waiting for a core does not inflate), with the median and the
//             95th percentile, and tasks of over 50 ms of CPU; beside them
//             DevTools' ScriptDuration and long tasks (elapsed time, and
//             ScriptDuration leaves out promise continuations) and the
//             renderer's CPU from /proc, its main thread and all its threads
//             (the page's request worker among them). Between the two
//             kinds the bench reads every week left at once, which the page
//             never does; the round after that is shown on its own
//             (afterReadAtOnce), counted in neither; during the steady
//             rounds, the gaps between each service's reports (a gap over
//             1.2 periods, or no report at all, is a late poll)
//   scroll    a wheel scroll through the list once the rounds are over:
//             the frames (requestAnimationFrame to the next) over 50 ms
//   reload    the first render again after a reload, once the rounds are
//             over: the page then also reads the samples taken since each
//             series was last rewritten
//   bare      the same figures for a bare page that only fetches and parses
//             the same reports on the same cadence (BENCH_BARE_ROUNDS, 6),
//             on its main thread: the floor under the fleet page's
// Knobs: BENCH_SERVICES (200), BENCH_PATHS ("/,/tmp,/dev/shm,/run"),
// BENCH_ROUNDS (18), BENCH_STEADY_ROUNDS (6), BENCH_PERIOD_S (10),
// BENCH_PROFILE=1 (prints where the main thread's time went in the first
// render and the second round of each kind, or the BENCH_PROFILE_ROUND-th),
// BENCH_TRACE=1 (the main thread's CPU time in the first render and the
// first, the third and the last round of each kind, by trace event),
// BENCH_STORAGE=0 (skips the storage figure), BENCH_SCROLL_STEPS (60 wheel
// steps of 600 px). Ends with one line a script can read:
//   fleet bench: services=N rows=R script_p95_ms=X steady_task_max_ms=T heap_mb=H
//     first_render_ms=F scroll_frames_over_50ms=S late_polls=L workers_heap_mb=W
// (script p95 over every round, reading and steady; the longest task's CPU
// in a steady round; the page's heap with every week read, and its
// workers' together, where the store's worker holds the series). Needs what
// `bash scripts/deps.sh browser` installs. Starts every process itself and
// stops them by pid.
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { rendererCpuMs } from './renderer_cpu.mjs';
import {
  WEB_DIR,
  closeStaticServer,
  httpGet,
  launchBrowser,
  sleep,
  startService,
  startStaticServer,
  stopService,
} from '../tests/browser/support.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const OUT = path.resolve(HERE, '../build/bench/fleet_page.json');
const SERVICES = Number(process.env.BENCH_SERVICES || 200);
const PATHS = (process.env.BENCH_PATHS || '/,/tmp,/dev/shm,/run').split(',');
const ROUNDS = Number(process.env.BENCH_ROUNDS || 18);
const PERIOD_S = Number(process.env.BENCH_PERIOD_S || 10);
const PROFILE = process.env.BENCH_PROFILE === '1';
const PROFILE_ROUND = Number(process.env.BENCH_PROFILE_ROUND || 2);
const TRACE = process.env.BENCH_TRACE === '1';
const BARE_ROUNDS = Number(process.env.BENCH_BARE_ROUNDS || 6);
const STEADY_ROUNDS = Number(process.env.BENCH_STEADY_ROUNDS || 6);
const STORAGE = process.env.BENCH_STORAGE !== '0';
const SCROLL_STEPS = Number(process.env.BENCH_SCROLL_STEPS || 60);
const WEEK = 7 * 24 * 3600e3;

const SEED_PAGE = `<!doctype html>
<script src="/fleet/forecast.js"></script><script src="/fleet/history.js"></script><script src="/fleet/series-keeper.js"></script><script src="/fleet/store.js"></script>
<script>
// A week at a 10 s period, thinned as the page thins it; each series
// filling slowly towards its last value, with some noise, in whole blocks;
// its summary
// fitted by the page's rules.
window.seedWeek = async (ends) => {
  const now = Date.now();
  const template = new OrvaneHistory.Series();
  for (let time = now - ${WEEK}; time <= now; time += 10000) template.append(time, 0, 0);
  template.thin(now);
  const times = template.arrays().t;
  const store = await OrvaneStore.open();
  store.summarise = (series) => OrvaneForecast.fit(series, { minSamples: 12, minSpanMs: 30 * ${PERIOD_S * 1000} });
  const batch = new Map();
  for (const [id, available, total] of ends) {
    const series = new OrvaneHistory.Series(times.length + 64);
    const rate = total * 0.02 / ${WEEK};
    for (const time of times) {
      const noise = (Math.random() - 0.5) * total * 1e-4;
      // In whole 4 KiB blocks, as statfs reports it.
      const level = Math.round((available + rate * (now - time) + noise) / 4096) * 4096;
      series.append(time, Math.max(0, level), total);
    }
    batch.set(id, series);
    if (batch.size === 100) { await store.putAll(batch); batch.clear(); }
  }
  await store.putAll(batch);
  const estimate = await navigator.storage.estimate();
  await store.close();
  return { samplesPerSeries: times.length, usage: estimate.usage };
};
</script>`;

// Counts long tasks from the page's start.
function watchLongTasks() {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push([entry.startTime, entry.duration]);
  }).observe({ type: 'longtask', buffered: true });
}

// The functions that took most of the main thread's time in a CPU profile:
// by their own time, and by their time with what they called (a function
// counted once per sample however deep it recurs).
function printProfile(profile, what) {
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  const parent = new Map();
  for (const node of profile.nodes) for (const child of node.children || []) parent.set(child, node.id);
  const name = ({ callFrame: { functionName, url, lineNumber } }) =>
    `${functionName || '(anonymous)'} ${url.split('/').pop()}:${lineNumber + 1}`;
  const self = new Map();
  const total = new Map();
  const deltas = profile.timeDeltas || [];
  profile.samples.forEach((id, i) => {
    // A sample stands for the time until the next one.
    const ms = (deltas[i + 1] ?? deltas[i] ?? 0) / 1000;
    const key = name(byId.get(id));
    self.set(key, (self.get(key) || 0) + ms);
    const seen = new Set();
    for (let at = id; at !== undefined; at = parent.get(at)) {
      const frame = name(byId.get(at));
      if (seen.has(frame)) continue;
      seen.add(frame);
      total.set(frame, (total.get(frame) || 0) + ms);
    }
  });
  const skip = /^\((idle|program|root)\)/;
  const top = (map) =>
    [...map]
      .filter(([key]) => !skip.test(key))
      .sort((a, b) => b[1] - a[1])
      .slice(0, 24);
  console.log(`profile of ${what}, self time:`);
  for (const [key, ms] of top(self)) console.log(`  ${ms.toFixed(1)} ms  ${key}`);
  console.log(`profile of ${what}, with what it called:`);
  for (const [key, ms] of top(total)) console.log(`  ${ms.toFixed(1)} ms  ${key}`);
}

// The page's dedicated workers (the store's keeper, which holds the
// series, and the poller) through the page's DevTools session: each one's
// JS heap after a garbage collection, counted as the page's is (objects and
// array buffers), in the order the page made them.
function watchWorkers(cdp) {
  // Each worker's session, and the session it was reported in (null: the
  // page's): the fleet's core is a worker of the page, and the store's and
  // the requests' workers are its own.
  const sessions = new Map();
  const waiting = new Map();
  let next = 1;
  const post = (sessionId, message) => {
    const parent = sessions.get(sessionId);
    if (parent === null) {
      cdp.send('Target.sendMessageToTarget', { sessionId, message }).catch(() => {});
      return;
    }
    const id = next;
    next += 1;
    post(parent, JSON.stringify({ id, method: 'Target.sendMessageToTarget', params: { sessionId, message } }));
  };
  const attach = (sessionId, parent) => {
    sessions.set(sessionId, parent);
    const id = next;
    next += 1;
    const params = { autoAttach: true, waitForDebuggerOnStart: false, flatten: false };
    post(sessionId, JSON.stringify({ id, method: 'Target.setAutoAttach', params }));
  };
  const deliver = (from, raw) => {
    const message = JSON.parse(raw);
    if (message.method === 'Target.attachedToTarget') {
      if (message.params.targetInfo.type === 'worker') attach(message.params.sessionId, from);
    } else if (message.method === 'Target.detachedFromTarget') {
      sessions.delete(message.params.sessionId);
    } else if (message.method === 'Target.receivedMessageFromTarget') {
      deliver(message.params.sessionId, message.params.message);
    } else if (message.id !== undefined && waiting.has(message.id)) {
      const settle = waiting.get(message.id);
      waiting.delete(message.id);
      settle(message.result ?? null);
    }
  };
  cdp.on('Target.attachedToTarget', ({ sessionId, targetInfo }) => {
    if (targetInfo.type === 'worker') attach(sessionId, null);
  });
  cdp.on('Target.detachedFromTarget', ({ sessionId }) => sessions.delete(sessionId));
  cdp.on('Target.receivedMessageFromTarget', ({ sessionId, message }) => deliver(sessionId, message));
  const send = (sessionId, method) =>
    new Promise((resolve) => {
      const id = next;
      next += 1;
      waiting.set(id, resolve);
      post(sessionId, JSON.stringify({ id, method, params: {} }));
      // A worker that ended answers nothing.
      setTimeout(() => {
        if (waiting.delete(id)) resolve(null);
      }, 10_000);
    });
  return {
    start: () => cdp.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: false, flatten: false }),
    async heapsMB() {
      const heaps = [];
      for (const sessionId of sessions.keys()) {
        await send(sessionId, 'HeapProfiler.collectGarbage');
        const usage = await send(sessionId, 'Runtime.getHeapUsage');
        if (usage) heaps.push(mb(usage.usedSize + (usage.backingStorageSize || 0)));
      }
      return heaps;
    },
  };
}

const sumMB = (heaps) => Math.round(heaps.reduce((sum, x) => sum + x, 0) * 10) / 10;

// Samples every 100 µs: at the default interval (about a millisecond) a
// round's few dozen milliseconds of script are a few dozen samples.
async function startProfile(cdp) {
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
  await cdp.send('Profiler.start');
}

// Where the renderer's main thread spent its CPU time (the trace's thread
// durations, which a busy machine does not inflate) while `during` ran, by
// trace event, each event's own time without what it called.
async function traceMainThread(cdp, during) {
  const events = [];
  const collect = ({ value }) => events.push(...value);
  cdp.on('Tracing.dataCollected', collect);
  const complete = new Promise((resolve) => cdp.on('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', {
    traceConfig: { includedCategories: ['toplevel', 'devtools.timeline', 'v8.execute', 'v8'] },
    transferMode: 'ReportEvents',
  });
  await during();
  await cdp.send('Tracing.end');
  await complete;
  cdp.off('Tracing.dataCollected', collect);
  const mains = new Set(
    events
      .filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain')
      .map((e) => `${e.pid}:${e.tid}`),
  );
  // Complete events, and begin/end pairs made into them, per thread.
  const spans = new Map();
  const open = new Map();
  for (const e of events) {
    const thread = `${e.pid}:${e.tid}`;
    if (!mains.has(thread) || e.tts === undefined) continue;
    if (!spans.has(thread)) spans.set(thread, []);
    if (e.ph === 'X' && e.tdur !== undefined)
      spans.get(thread).push({ name: e.name, ts: e.ts, end: e.ts + e.dur, cpu: e.tdur });
    if (e.ph === 'B') open.set(`${thread}:${e.name}`, e);
    if (e.ph === 'E') {
      const begin = open.get(`${thread}:${e.name}`);
      if (begin) spans.get(thread).push({ name: e.name, ts: begin.ts, end: e.ts, cpu: e.tts - begin.tts });
    }
  }
  const own = new Map();
  let tasksMs = 0;
  let scriptMs = 0;
  let longTasks = 0;
  let maxTaskMs = 0;
  // What the script figure holds: the own CPU time of the spans in script
  // (layout that script forces, garbage collection while it allocates).
  const inScript = new Map();
  for (const list of spans.values()) {
    list.sort((a, b) => a.ts - b.ts || b.end - a.end);
    const stack = [];
    for (const span of list) {
      while (stack.length > 0 && stack.at(-1).end <= span.ts) stack.pop();
      const parent = stack.at(-1);
      span.own = span.cpu;
      span.inScript = SCRIPT_EVENTS.has(span.name) || (parent !== undefined && parent.inScript);
      if (parent) parent.own -= span.cpu;
      if (parent) own.set(parent.name, (own.get(parent.name) || 0) - span.cpu);
      else if (span.name === 'RunTask' || span.name === 'ThreadControllerImpl::RunTask') {
        tasksMs += span.cpu / 1000;
        maxTaskMs = Math.max(maxTaskMs, span.cpu / 1000);
        if (span.cpu > 50e3) longTasks += 1;
      }
      // JavaScript: the outermost span that runs or compiles it.
      if (SCRIPT_EVENTS.has(span.name) && !stack.some((s) => SCRIPT_EVENTS.has(s.name))) scriptMs += span.cpu / 1000;
      own.set(span.name, (own.get(span.name) || 0) + span.cpu);
      stack.push(span);
    }
    for (const span of list) if (span.inScript) inScript.set(span.name, (inScript.get(span.name) || 0) + span.own);
  }
  const byTime = (map) => [...map].map(([name, us]) => [name, us / 1000]).sort((a, b) => b[1] - a[1]);
  return { own: byTime(own), inScript: byTime(inScript), tasksMs, scriptMs, longTasks, maxTaskMs };
}

// Trace events under which a renderer runs or compiles JavaScript:
// callbacks, timers and events (FunctionCall), promise continuations
// (RunMicrotasks), whole scripts, and V8's own entry points.
const SCRIPT_EVENTS = new Set([
  'FunctionCall',
  'EvaluateScript',
  'RunMicrotasks',
  'v8.run',
  'v8.callFunction',
  'V8.Execute',
  'v8.compile',
  'v8.compileModule',
  'v8.evaluateModule',
  'V8.ScriptCompiler',
  'v8.produceCache',
]);

function printTrace(trace, what) {
  console.log(
    `main thread's CPU in ${what}: ${trace.tasksMs.toFixed(1)} ms in tasks, of which script` +
      ` ${trace.scriptMs.toFixed(1)} ms; ${trace.longTasks} over 50 ms of CPU; own CPU time by trace event:`,
  );
  for (const [name, ms] of trace.own.slice(0, 16)) console.log(`  ${ms.toFixed(1)} ms  ${name}`);
  console.log('  of the script, by trace event:');
  for (const [name, ms] of trace.inScript.slice(0, 8)) console.log(`    ${ms.toFixed(1)} ms  ${name}`);
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const mb = (bytes) => Math.round(bytes / 1e5) / 10;

async function startFleet(bin) {
  const services = [];
  // A few at a time: each waits for its /health.
  for (let i = 0; i < SERVICES; i += 20) {
    services.push(
      ...(await Promise.all(Array.from({ length: Math.min(20, SERVICES - i) }, () => startService(bin, PATHS)))),
    );
  }
  return services;
}

async function main() {
  const bin = process.env.ORVANE_BIN;
  assert.ok(bin, 'ORVANE_BIN must name the built service binary');
  const results = { services: SERVICES, paths: PATHS.length, periodS: PERIOD_S, when: new Date().toISOString() };
  let services = [];
  let server;
  const browsers = [];
  try {
    console.log(`starting ${SERVICES} services with ${PATHS.length} paths each`);
    services = await startFleet(bin);
    server = await startStaticServer(WEB_DIR, {
      '/seed.html': ['text/html', SEED_PAGE],
      '/bare.html': ['text/html', '<!doctype html><title>bare</title>'],
    });

    // Storage: a week of 1,000 series, in a profile of its own.
    if (STORAGE) {
      const browser = await launchBrowser({ width: 1200, height: 900 }, 60_000);
      browsers.push(browser);
      const page = await browser.context.newPage();
      await page.goto(`${server.origin}/seed.html`);
      const ends = Array.from({ length: 1000 }, (_, i) => [`http://127.0.0.1:${20000 + i}\u0000/`, 40e9, 100e9]);
      const seeded = await page.evaluate((list) => window.seedWeek(list), ends);
      results.storage = { series: 1000, samplesPerSeries: seeded.samplesPerSeries, usageMB: mb(seeded.usage) };
      console.log(`storage: a week of 1000 series, ${seeded.samplesPerSeries} samples each: ${mb(seeded.usage)} MB`);
      await browser.close();
      browsers.pop();
    }

    // The fleet: a week of history for each of its rows, ending at what the
    // services report now.
    const browser = await launchBrowser({ width: 1200, height: 900 }, 60_000);
    browsers.push(browser);
    const page = await browser.context.newPage();
    await browser.context.addInitScript(watchLongTasks);
    await page.goto(`${server.origin}/seed.html`);
    const ends = [];
    for (const service of services.slice(0, 10)) {
      const report = JSON.parse((await httpGet(`${service.base}/storage`)).body);
      assert.equal(report.length, PATHS.length);
    }
    const report = JSON.parse((await httpGet(`${services[0].base}/storage`)).body);
    for (const service of services) {
      for (const entry of report)
        ends.push([`${service.base}\u0000${entry.path}`, entry.availableBytes, entry.totalBytes]);
    }
    await page.evaluate((list) => window.seedWeek(list), ends);

    const query = new URLSearchParams([['period', String(PERIOD_S)], ...services.map((s) => ['service', s.base])]);
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Performance.enable');
    if (PROFILE) {
      await startProfile(cdp);
    }
    const opening = async () => {
      await page.goto(`${server.origin}/fleet/#${query}`);
      await page.waitForFunction(() => document.body.hasAttribute('data-history-rendered'), null, { timeout: 120_000 });
    };
    if (TRACE) printTrace(await traceMainThread(cdp, opening), 'the first render');
    else await opening();
    if (PROFILE) printProfile((await cdp.send('Profiler.stop')).profile, 'the first render');
    const workers = watchWorkers(cdp);
    await workers.start();
    const rendered = await page.evaluate(() => ({
      at: Number(document.body.getAttribute('data-history-rendered')),
      rows: window.OrvaneFleet.fleet.rows.size,
      rowNodes: document.querySelectorAll('.rows .row').length,
      elements: document.getElementsByTagName('*').length,
      samples: [...window.OrvaneFleet.fleet.rows.values()].reduce((sum, row) => sum + row.samples, 0),
      marks: Object.fromEntries([
        ...['responseEnd', 'domInteractive', 'domContentLoadedEventStart'].map((name) => [
          name,
          Math.round(performance.getEntriesByType('navigation')[0][name]),
        ]),
        ...performance.getEntriesByType('mark').map((m) => [m.name, Math.round(m.startTime)]),
      ]),
    }));
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = await cdp.send('Runtime.getHeapUsage');
    results.render = {
      ms: Math.round(rendered.at),
      rows: rendered.rows,
      rowNodes: rendered.rowNodes,
      elements: rendered.elements,
      samplesLoaded: rendered.samples,
    };
    // The samples live in typed arrays, whose contents V8 keeps outside its
    // heap proper: both count.
    const heapBytes = (usage) => usage.usedSize + (usage.backingStorageSize || 0);
    results.heapAfterLoadMB = mb(heapBytes(heap));
    results.workersHeapAfterLoadMB = await workers.heapsMB();
    results.heapAfterLoad = { objectsMB: mb(heap.usedSize), arrayBuffersMB: mb(heap.backingStorageSize || 0) };
    console.log(
      `first render from IndexedDB: ${Math.round(rendered.at)} ms, ${rendered.rows} rows` +
        ` (${rendered.rowNodes} row nodes, ${rendered.elements} elements), ${rendered.samples} samples` +
        ` (ms from navigation start: ${JSON.stringify(rendered.marks)})`,
    );
    results.render.marks = rendered.marks;
    // The page's own link to this fleet: every service, and the period.
    const share = await page.evaluate(() => {
      const url = new URL(document.querySelector('a.share').href);
      const fragment = new URLSearchParams(url.hash.slice(1));
      return {
        services: fragment.getAll('service').length,
        period: new URLSearchParams(url.search).get('period') ?? fragment.get('period'),
        characters: url.href.length,
      };
    });
    results.share = share;
    console.log(
      `"Link to this fleet": ${share.services} services in its fragment, period ${share.period} s,` +
        ` ${share.characters} characters`,
    );
    console.log(
      `JS heap after the first render: ${mb(heapBytes(heap))} MB` +
        ` (objects ${mb(heap.usedSize)} MB, array buffers ${mb(heap.backingStorageSize || 0)} MB);` +
        ` its workers' heaps ${results.workersHeapAfterLoadMB.join(' and ')} MB`,
    );

    // Poll rounds: script time in each period-long window from the first
    // round on, while the page reads the rows' weeks, and (below) once it
    // has read them all.
    const metric = async (name) =>
      (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === name).value;
    let longSeen = 0;
    const pollRounds = async (count, what, profileRound) => {
      const list = [];
      let script = await metric('ScriptDuration');
      let task = await metric('TaskDuration');
      let cpu = await rendererCpuMs(browser.profileDir);
      longSeen = await page.evaluate(() => window.__longTasks.length);
      for (let round = 1; round <= count; round += 1) {
        const profiling = PROFILE && round === profileRound;
        if (profiling) {
          await startProfile(cdp);
        }
        const trace = await traceMainThread(cdp, () => sleep(PERIOD_S * 1000));
        if (TRACE && (round === 1 || round === 3 || round === count)) printTrace(trace, `${what} round ${round}`);
        if (profiling) printProfile((await cdp.send('Profiler.stop')).profile, `${what} round ${round}`);
        const [nextScript, nextTask, longTasks, nextCpu] = await Promise.all([
          metric('ScriptDuration'),
          metric('TaskDuration'),
          page.evaluate(() => window.__longTasks.slice()),
          rendererCpuMs(browser.profileDir),
        ]);
        const fresh = longTasks.slice(longSeen);
        longSeen = longTasks.length;
        list.push({
          scriptCpuMs: Math.round(trace.scriptMs * 10) / 10,
          taskCpuMs: Math.round(trace.tasksMs * 10) / 10,
          longCpuTasks: trace.longTasks,
          maxTaskCpuMs: Math.round(trace.maxTaskMs * 10) / 10,
          scriptMs: Math.round((nextScript - script) * 1e4) / 10,
          taskMs: Math.round((nextTask - task) * 1e4) / 10,
          longTasks: fresh.length,
          longestMs: fresh.length ? Math.round(Math.max(...fresh.map(([, d]) => d))) : 0,
          mainCpuMs: nextCpu.main - cpu.main,
          rendererCpuMs: nextCpu.all - cpu.all,
        });
        script = nextScript;
        task = nextTask;
        cpu = nextCpu;
        const r = list.at(-1);
        console.log(
          `${what} round ${round}: main thread's CPU in script ${r.scriptCpuMs} ms, in tasks ${r.taskCpuMs} ms` +
            ` (${r.longCpuTasks} over 50 ms); DevTools: script ${r.scriptMs} ms, tasks ${r.taskMs} ms,` +
            ` long tasks ${r.longTasks} (longest ${r.longestMs} ms); /proc: main thread ${r.mainCpuMs} ms,` +
            ` all the renderer's threads ${r.rendererCpuMs} ms`,
        );
      }
      return list;
    };
    const summarise = (list) => ({
      scriptCpuMedianMs: percentile(
        list.map((r) => r.scriptCpuMs),
        50,
      ),
      scriptCpuP95Ms: percentile(
        list.map((r) => r.scriptCpuMs),
        95,
      ),
      longCpuTasks: list.reduce((sum, r) => sum + r.longCpuTasks, 0),
      scriptMedianMs: percentile(
        list.map((r) => r.scriptMs),
        50,
      ),
      scriptP95Ms: percentile(
        list.map((r) => r.scriptMs),
        95,
      ),
      taskP95Ms: percentile(
        list.map((r) => r.taskMs),
        95,
      ),
      longTasks: list.reduce((sum, r) => sum + r.longTasks, 0),
      mainCpuMedianMs: percentile(
        list.map((r) => r.mainCpuMs),
        50,
      ),
      mainCpuP95Ms: percentile(
        list.map((r) => r.mainCpuMs),
        95,
      ),
      rendererCpuMedianMs: percentile(
        list.map((r) => r.rendererCpuMs),
        50,
      ),
    });
    const rounds = await pollRounds(ROUNDS, 'reading', PROFILE_ROUND);
    const state = await page.evaluate(() => ({
      up: document.querySelector('[data-count="up"]')?.textContent,
      updated: document.querySelectorAll('.row[data-updated]').length,
    }));
    await cdp.send('HeapProfiler.collectGarbage');
    const heapEnd = await cdp.send('Runtime.getHeapUsage');
    results.workersHeapEndMB = await workers.heapsMB();
    // The page reads the week of each row over a few minutes after opening;
    // the heap once all of it is read, whatever is left read now.
    const unread = await page.evaluate(() => window.OrvaneFleet.fleet.ask('readAll'));
    await cdp.send('HeapProfiler.collectGarbage');
    const heapRead = await cdp.send('Runtime.getHeapUsage');
    results.heapWeekReadMB = mb(heapBytes(heapRead));
    results.workersHeapWeekReadMB = await workers.heapsMB();
    results.unreadAfterRounds = unread;
    const usage = await page.evaluate(async () => (await navigator.storage.estimate()).usage);
    results.rounds = rounds;
    Object.assign(results, summarise(rounds));
    results.heapEndMB = mb(heapBytes(heapEnd));
    results.storageEndMB = mb(usage);
    results.fleet = state;
    console.log(
      `reading rounds, script per round, main thread's CPU: median ${results.scriptCpuMedianMs} ms, p95 ${results.scriptCpuP95Ms} ms;` +
        ` tasks of over 50 ms of CPU: ${results.longCpuTasks} in ${ROUNDS} rounds`,
    );
    console.log(
      `script time per round, DevTools: median ${results.scriptMedianMs} ms, p95 ${results.scriptP95Ms} ms` +
        ` (all main-thread tasks p95 ${results.taskP95Ms} ms, main thread's CPU p95 ${results.mainCpuP95Ms} ms);` +
        ` long tasks ${results.longTasks} in ${ROUNDS} rounds`,
    );
    const load = (await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ');
    results.loadAverage = load;
    console.log(`load average after the rounds: ${load}`);
    console.log(
      `after the rounds: ${state.up}, ${state.updated} rows updated, heap ${results.heapEndMB} MB` +
        ` (workers ${results.workersHeapEndMB.join(' and ')} MB), storage ${results.storageEndMB} MB;` +
        ` ${unread} rows' weeks still to read, heap with every week read ${results.heapWeekReadMB} MB` +
        ` (workers ${results.workersHeapWeekReadMB.join(' and ')} MB)`,
    );

    // The round in which the page takes in the weeks read at once above
    // (fits, sparklines, rewrites falling due): the page itself reads a few
    // weeks at a time, so this round is shown but not counted as steady.
    results.afterReadAtOnce = (await pollRounds(1, `after reading ${unread} weeks at once`, 0))[0];
    // Every row's week read. The core's own record of when each service's
    // report came in, sampled twice a second in its worker, gives the gaps
    // between them.
    await page.evaluate(() => window.OrvaneFleet.fleet.ask('watchReports'));
    const steady = await pollRounds(STEADY_ROUNDS, 'steady', PROFILE_ROUND);
    results.steady = { rounds: steady, ...summarise(steady) };
    results.steady.maxTaskCpuMs = Math.max(...steady.map((r) => r.maxTaskCpuMs));
    const polls = await page.evaluate(async (periodMs) => {
      const { gaps, silent } = await window.OrvaneFleet.fleet.ask('reportGaps', 1.2 * periodMs);
      return {
        reports: gaps.length,
        late: gaps.filter((gap) => gap > 1.2 * periodMs).length,
        longestGapMs: gaps.length ? Math.max(...gaps) : null,
        silent,
      };
    }, PERIOD_S * 1000);
    results.polls = polls;
    console.log(
      `steady rounds: ${polls.reports} reports, ${polls.late} after a gap over 1.2 periods` +
        ` (longest ${polls.longestGapMs} ms), ${polls.silent} services without a report in the last 1.2 periods;` +
        ` longest main-thread task ${results.steady.maxTaskCpuMs} ms of CPU`,
    );
    console.log(
      `steady rounds (every week read), script per round, main thread's CPU: median` +
        ` ${results.steady.scriptCpuMedianMs} ms, p95 ${results.steady.scriptCpuP95Ms} ms; DevTools script p95` +
        ` ${results.steady.scriptP95Ms} ms; /proc: main thread median ${results.steady.mainCpuMedianMs} ms,` +
        ` all the renderer's threads ${results.steady.rendererCpuMedianMs} ms`,
    );

    // A wheel scroll down through the list, while the page polls: the
    // frames, from one requestAnimationFrame to the next, over 50 ms.
    await page.mouse.move(600, 600);
    await page.evaluate(() => {
      window.scrollTo(0, 0);
      window.__frames = [];
      let last = performance.now();
      const frame = (time) => {
        window.__frames.push(time - last);
        last = time;
        if (window.__framing) requestAnimationFrame(frame);
      };
      window.__framing = true;
      requestAnimationFrame(frame);
    });
    for (let step = 0; step < SCROLL_STEPS; step += 1) {
      await page.mouse.wheel(0, 600);
      await sleep(50);
    }
    await sleep(500);
    const scroll = await page.evaluate(() => {
      window.__framing = false;
      const frames = window.__frames.slice(1);
      return {
        frames: frames.length,
        over50: frames.filter((ms) => ms > 50).length,
        longestMs: Math.round(Math.max(...frames)),
        scrolledPx: Math.round(window.scrollY),
      };
    });
    results.scroll = scroll;
    console.log(
      `wheel scroll of ${scroll.scrolledPx} px: ${scroll.over50} of ${scroll.frames} frames over 50 ms` +
        ` (longest ${scroll.longestMs} ms)`,
    );

    // A reload after these minutes of polling: the page opens on the
    // summaries and on the samples taken since each series was last
    // rewritten (up to the 10 minutes between rewrites), as it would for a
    // user who reloads the tab.
    const polledMin = Math.round(((ROUNDS + STEADY_ROUNDS) * PERIOD_S) / 6) / 10;
    const recent = await page.evaluate(async () => {
      const { fleet } = window.OrvaneFleet;
      await fleet.ask('flush');
      return fleet.ask('countRecent');
    });
    await page.reload();
    await page.waitForFunction(() => document.body.hasAttribute('data-history-rendered'), null, { timeout: 120_000 });
    const reloaded = await page.evaluate(() => ({
      at: Math.round(Number(document.body.getAttribute('data-history-rendered'))),
      marks: Object.fromEntries(performance.getEntriesByType('mark').map((m) => [m.name, Math.round(m.startTime)])),
    }));
    results.reload = { afterMinutes: polledMin, ...recent, ms: reloaded.at, marks: reloaded.marks };
    console.log(
      `first render after a reload, ${polledMin} min into polling (${recent.samples} samples in` +
        ` ${recent.records} records of recent samples): ${reloaded.at} ms (${JSON.stringify(reloaded.marks)})`,
    );

    // The floor: a bare page that only fetches and parses the same reports
    // on the same cadence and cap, in the same browser. What the fleet page
    // spends above it is the page's own work.
    await page.close();
    const bare = await browser.context.newPage();
    await bare.goto(`${server.origin}/bare.html`);
    const bareCdp = await browser.context.newCDPSession(bare);
    await bareCdp.send('Performance.enable');
    await bare.evaluate(
      ({ urls, periodMs, cap }) => {
        const round = async () => {
          let next = 0;
          const worker = async () => {
            while (next < urls.length) {
              const response = await fetch(`${urls[next++]}/storage`, { cache: 'no-store' });
              await response.json();
            }
          };
          await Promise.all(Array.from({ length: cap }, worker));
        };
        round();
        setInterval(round, periodMs);
      },
      { urls: services.map((s) => s.base), periodMs: PERIOD_S * 1000, cap: 8 },
    );
    const bareMetric = async () =>
      (await bareCdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ScriptDuration').value;
    const bareRounds = [];
    let bareScript = await bareMetric();
    let bareCpu = await rendererCpuMs(browser.profileDir);
    for (let round = 1; round <= BARE_ROUNDS; round += 1) {
      const trace = await traceMainThread(bareCdp, () => sleep(PERIOD_S * 1000));
      const [nextScript, nextCpu] = await Promise.all([bareMetric(), rendererCpuMs(browser.profileDir)]);
      bareRounds.push({
        scriptCpuMs: Math.round(trace.scriptMs * 10) / 10,
        taskCpuMs: Math.round(trace.tasksMs * 10) / 10,
        scriptMs: Math.round((nextScript - bareScript) * 1e4) / 10,
        mainCpuMs: nextCpu.main - bareCpu.main,
        rendererCpuMs: nextCpu.all - bareCpu.all,
      });
      bareScript = nextScript;
      bareCpu = nextCpu;
      const r = bareRounds.at(-1);
      console.log(
        `bare fetching page, round ${round}: main thread's CPU in script ${r.scriptCpuMs} ms, in tasks` +
          ` ${r.taskCpuMs} ms; DevTools script ${r.scriptMs} ms; /proc: main thread ${r.mainCpuMs} ms,` +
          ` all the renderer's threads ${r.rendererCpuMs} ms`,
      );
    }
    results.bare = {
      rounds: bareRounds,
      scriptCpuP95Ms: percentile(
        bareRounds.map((r) => r.scriptCpuMs),
        95,
      ),
      scriptP95Ms: percentile(
        bareRounds.map((r) => r.scriptMs),
        95,
      ),
      mainCpuMedianMs: percentile(
        bareRounds.map((r) => r.mainCpuMs),
        50,
      ),
      rendererCpuMedianMs: percentile(
        bareRounds.map((r) => r.rendererCpuMs),
        50,
      ),
    };
    console.log(
      `bare fetching page: script CPU p95 ${results.bare.scriptCpuP95Ms} ms (the fleet page:` +
        ` ${results.scriptCpuP95Ms} ms), DevTools script p95 ${results.bare.scriptP95Ms} ms, main thread's CPU median ${results.bare.mainCpuMedianMs} ms,` +
        ` all the renderer's threads ${results.bare.rendererCpuMedianMs} ms` +
        ` (the fleet page: ${results.mainCpuMedianMs} ms and ${results.rendererCpuMedianMs} ms)`,
    );
    results.loadAverageEnd = (await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ');

    await mkdir(path.dirname(OUT), { recursive: true });
    await writeFile(OUT, `${JSON.stringify(results, null, 2)}\n`);
    console.log(`written to ${OUT}`);
    const allRounds = [...rounds, ...steady].map((r) => r.scriptCpuMs);
    console.log(
      `fleet bench: services=${SERVICES} rows=${results.render.rows}` +
        ` script_p95_ms=${percentile(allRounds, 95)} steady_task_max_ms=${results.steady.maxTaskCpuMs}` +
        ` heap_mb=${results.heapWeekReadMB} first_render_ms=${results.render.ms}` +
        ` scroll_frames_over_50ms=${scroll.over50} late_polls=${polls.late + polls.silent}` +
        ` workers_heap_mb=${sumMB(results.workersHeapWeekReadMB)}`,
    );
  } finally {
    for (const browser of browsers) await browser.close();
    await closeStaticServer(server);
    await Promise.all(services.map(stopService));
  }
}

await main();
