// The fleet page's forecast against the rules and panels users copy into
// Prometheus, on the same histories at the same times.
//
//   bash scripts/deps.sh bench           # Debian's prometheus and promtool, Node.js
//   node bench/forecast_rules.mjs        # prints the table
//   node bench/forecast_rules.mjs --write
//                                        # and puts it into web/fleet/README.md
//                                        # and a dated run into bench/RUNS.md
//
// The histories are the forecast test's kind (tests/browser/histories.mjs):
// 10 s samples of a file system, with the true time to full known. They are
// written as OpenMetrics text (node_filesystem_avail_bytes, _size_bytes and
// _readonly, one `case` label each) and backfilled into a TSDB by
// `promtool tsdb create-blocks-from openmetrics`; a Prometheus server on
// loopback, on a free port with that TSDB in a temporary folder, answers the
// queries (instant queries at each evaluation time, and a range query over
// the hour before it for an alert's `for: 1h`), and is stopped by its pid.
//
// The rules: the node-exporter mixin's NodeFilesystemSpaceFillingUp warning
// and critical alerts, as the mixin writes them (their `for: 1h` taken as
// the expression holding at every minute of the hour before; "pending"
// holds now, not for an hour); `predict_linear` over 1 h four hours ahead
// and over 6 h a day ahead, below zero; and a time-to-full panel, available
// bytes over the 1 h `deriv`. The page's forecast is forecast.js under Node,
// fed as the page feeds it: the samples up to the evaluation time, thinned
// by history.js every 10 minutes as the page's store does, with the page's
// rules for a 10 s period (12 samples over 30 periods).
//
// An answer is right when it says what the history then did: an alert fires
// exactly when the file system fills within its horizon (4 h or 24 h); a
// time to full is within 20 % of the truth (more than a year, or none, when
// it never fills); ours, in addition, may say "filling slowly" when the
// truth is beyond the reach it states, must say the cycle where clean-ups
// come before full, and "not a disk" for a size of 0. Within 15 minutes of
// a new trend, "collecting", and a rule's silence, count as right.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { GB, TB, NOW, perHour, history, zeroAfter, asKept } from '../tests/browser/histories.mjs';

const require = createRequire(import.meta.url);
const { forecast, MINUTE, HOUR, DAY, YEAR } = require('../web/fleet/forecast.js');

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const STEP_MS = 10_000;
const PAGE_RULES = { minSamples: 12, minSpanMs: 30 * STEP_MS };
const YOUNG_MS = 15 * MINUTE;

// ------------------------------------------------------------ the histories

// Teeth: fills from `high` to `low` over each gap, cleaned up back to `high`
// at the end of each; then the current tooth at `rate` for `since`, and
// `after` (flat) if the history goes on.
function teeth({ total = 100 * GB, high, low, gaps, rate, since, noise, end, after = [] }) {
  const phases = gaps.map((gap, i) => ({
    ms: gap,
    rate: (high - low) / gap,
    noise,
    ...(i > 0 ? { jumpTo: high } : {}),
  }));
  phases.push({ ms: since, rate, jumpTo: high, noise }, ...after);
  return { available: high, total, end, seed: 11, phases };
}

function smallCleanups() {
  const gaps = [5, 2, 6, 3, 7, 2.5, 5, 3].map((hours) => hours * HOUR);
  const spec = {
    available: 110 * GB,
    total: TB,
    end: NOW,
    seed: 6,
    phases: [{ ms: 16 * HOUR, rate: perHour(2 * GB), noise: 0.02 * GB }],
  };
  let level = 110 * GB - 32 * GB;
  for (const gap of gaps) {
    level += 4 * GB;
    spec.phases.push({ ms: gap, rate: perHour(2 * GB), jumpTo: level, noise: 0.02 * GB });
    level -= perHour(2 * GB) * gap;
  }
  return spec;
}

// Each case: its history, when the current trend began (for the rows'
// labels), and the times it is asked at (ms after that start). `cycle`:
// clean-ups at a steady period come before full; `sizeless`: /proc.
const CASES = [
  {
    name: 'steady',
    spec: { available: 45 * GB, total: 100 * GB, end: NOW, phases: [{ ms: DAY, rate: perHour(GB) }] },
    start: NOW - DAY,
    at: [DAY],
  },
  {
    name: 'noisy',
    spec: {
      available: 45 * GB,
      total: 100 * GB,
      end: NOW,
      seed: 7,
      phases: [{ ms: DAY, rate: perHour(GB), noise: 0.5 * GB }],
    },
    start: NOW - DAY,
    at: [DAY],
  },
  {
    name: 'saw-tooth (irregular clean-ups)',
    spec: {
      available: 70 * GB,
      total: 100 * GB,
      end: NOW,
      phases: [
        { ms: 12 * HOUR, rate: perHour(3 * GB) },
        { ms: 3 * HOUR, rate: perHour(3 * GB), jumpTo: 60 * GB },
        { ms: 5 * HOUR, rate: perHour(3 * GB), jumpTo: 55 * GB },
        { ms: 2 * HOUR, rate: perHour(3 * GB), jumpTo: 50 * GB },
      ],
    },
    start: NOW - 2 * HOUR,
    at: [2 * HOUR],
  },
  {
    name: 'flat with noise',
    spec: {
      available: 50 * GB,
      total: 100 * GB,
      end: NOW,
      seed: 3,
      phases: [{ ms: 2 * DAY, rate: 0, noise: 0.1 * GB }],
    },
    start: NOW - 2 * DAY,
    at: [2 * DAY],
  },
  {
    name: 'shrinking',
    spec: { available: 30 * GB, total: 100 * GB, end: NOW, phases: [{ ms: DAY, rate: -perHour(0.5 * GB) }] },
    start: NOW - DAY,
    at: [DAY],
  },
  {
    name: 'replaced by a bigger one',
    spec: {
      available: 30 * GB,
      total: 50 * GB,
      end: NOW + 3 * HOUR,
      phases: [
        { ms: DAY, rate: perHour(GB) },
        { ms: 3 * HOUR, rate: perHour(3 * GB), total: 200 * GB, jumpTo: 150 * GB },
      ],
    },
    start: NOW,
    at: [2 * MINUTE, 30 * MINUTE, 3 * HOUR],
  },
  {
    name: '99 % full, filling by 4 MB a day',
    spec: {
      available: 1 * GB,
      total: 100 * GB,
      end: NOW,
      seed: 5,
      phases: [{ ms: 2 * DAY, rate: (4 * 2 ** 20) / DAY, noise: 2 ** 17 }],
    },
    start: NOW - 2 * DAY,
    at: [2 * DAY],
  },
  {
    name: 'runaway fill after a flat week',
    spec: {
      available: 50 * GB,
      total: 100 * GB,
      end: NOW + 2 * HOUR,
      seed: 4,
      phases: [
        { ms: 7 * DAY, rate: 0, noise: 0.1 * GB },
        { ms: 2 * HOUR, rate: perHour(25 * GB), noise: 0.1 * GB },
      ],
    },
    start: NOW,
    at: [15 * MINUTE, 30 * MINUTE, HOUR, 90 * MINUTE],
  },
  {
    name: 'fill from 1 to 10 GB/h',
    spec: {
      available: 50 * GB,
      total: 100 * GB,
      end: NOW + 2 * HOUR,
      seed: 5,
      phases: [
        { ms: DAY, rate: perHour(GB), noise: 0.05 * GB },
        { ms: 2 * HOUR, rate: perHour(10 * GB), noise: 0.05 * GB },
      ],
    },
    start: NOW,
    at: [15 * MINUTE, HOUR],
  },
  {
    name: '4 GB clean-ups on a 1 TiB disk',
    spec: smallCleanups(),
    start: NOW - 3 * HOUR,
    at: [3 * HOUR],
  },
  {
    name: 'clean-ups every 2 h',
    spec: teeth({
      high: 60 * GB,
      low: 14 * GB,
      gaps: Array(12).fill(2 * HOUR),
      rate: (46 * GB) / (2 * HOUR),
      since: 2 * HOUR,
      noise: 0.1 * GB,
      end: NOW + 4 * HOUR,
      after: [{ ms: 2 * HOUR, rate: 0, jumpTo: 60 * GB, noise: 0.1 * GB }],
    }),
    start: NOW,
    at: [30 * MINUTE, 90 * MINUTE],
    cycle: true,
  },
  {
    name: 'clean-ups every 2 h, this fill faster',
    spec: teeth({
      high: 60 * GB,
      low: 14 * GB,
      gaps: Array(12).fill(2 * HOUR),
      rate: perHour(60 * GB),
      since: HOUR,
      noise: 0.1 * GB,
      end: NOW + HOUR,
    }),
    start: NOW,
    at: [20 * MINUTE],
  },
  {
    name: 'size 0 (/proc)',
    spec: { available: 0, total: 0, end: NOW, phases: [{ ms: DAY, rate: 0 }] },
    start: NOW - DAY,
    at: [DAY],
    sizeless: true,
  },
];

// ------------------------------------------------------------ the rules

const SELECTOR = 'job="node",fstype!="",mountpoint!=""';
const avail = `node_filesystem_avail_bytes{${SELECTOR}}`;
const size = `node_filesystem_size_bytes{${SELECTOR}}`;
const readonly = `node_filesystem_readonly{${SELECTOR}}`;
// The mixin's two NodeFilesystemSpaceFillingUp alerts, its selectors filled
// in with its defaults.
const fillingUp = (threshold, horizon) =>
  `(\n  ${avail} / ${size} * 100 < ${threshold}\nand\n  predict_linear(${avail}[6h], ${horizon}) < 0\nand\n  ${readonly} == 0\n)`;
const RULES = [
  {
    key: 'warning',
    title: 'NodeFilesystemSpaceFillingUp warning',
    expr: fillingUp(40, '24*60*60'),
    forMs: HOUR,
    horizonMs: DAY,
  },
  {
    key: 'critical',
    title: 'NodeFilesystemSpaceFillingUp critical',
    expr: fillingUp(20, '4*60*60'),
    forMs: HOUR,
    horizonMs: 4 * HOUR,
  },
  {
    key: 'linear1h',
    title: 'predict_linear 1 h, 4 h ahead',
    expr: `predict_linear(${avail}[1h], 4 * 3600) < 0`,
    horizonMs: 4 * HOUR,
  },
  {
    key: 'linear6h',
    title: 'predict_linear 6 h, 24 h ahead',
    expr: `predict_linear(${avail}[6h], 24 * 3600) < 0`,
    horizonMs: DAY,
  },
  { key: 'deriv', title: 'deriv 1 h panel: time to full', expr: `${avail} / -deriv(${avail}[1h]) > 0`, panel: true },
];

function rulesFile() {
  const alerts = RULES.filter((rule) => rule.forMs).map((rule) =>
    [
      `      - alert: NodeFilesystemSpaceFillingUp`,
      `        expr: |`,
      ...rule.expr.split('\n').map((line) => `          ${line}`),
      `        for: 1h`,
      `        labels:`,
      `          severity: ${rule.key}`,
    ].join('\n'),
  );
  return `groups:\n  - name: node-exporter-filesystem\n    rules:\n${alerts.join('\n')}\n`;
}

// ------------------------------------------------------------ Prometheus

function openMetrics(cases) {
  const families = { node_filesystem_avail_bytes: [], node_filesystem_size_bytes: [], node_filesystem_readonly: [] };
  for (const c of cases) {
    const labels = `case="${c.id}",device="bench",fstype="ext4",instance="bench",job="node",mountpoint="/bench/${c.id}"`;
    const raw = c.raw;
    const lines = [[], [], []];
    for (let i = 0; i < raw.length; i += 1) {
      const seconds = (raw.t[i] / 1000).toFixed(3);
      lines[0].push(`node_filesystem_avail_bytes{${labels}} ${raw.available[i]} ${seconds}`);
      lines[1].push(`node_filesystem_size_bytes{${labels}} ${raw.total[i]} ${seconds}`);
      if (i % 6 === 0 || i === raw.length - 1) lines[2].push(`node_filesystem_readonly{${labels}} 0 ${seconds}`);
    }
    families.node_filesystem_avail_bytes.push(lines[0].join('\n'));
    families.node_filesystem_size_bytes.push(lines[1].join('\n'));
    families.node_filesystem_readonly.push(lines[2].join('\n'));
  }
  const parts = [];
  for (const [family, series] of Object.entries(families)) parts.push(`# TYPE ${family} gauge`, ...series);
  parts.push('# EOF', '');
  return parts.join('\n');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function startPrometheus(dir) {
  const config = path.join(dir, 'prometheus.yml');
  fs.writeFileSync(config, 'global:\n  scrape_interval: 1m\n  evaluation_interval: 1m\nscrape_configs: []\n');
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const port = await freePort();
    const log = fs.openSync(path.join(dir, `prometheus-${attempt}.log`), 'w');
    const child = spawn(
      'prometheus',
      [
        `--config.file=${config}`,
        `--storage.tsdb.path=${path.join(dir, 'data')}`,
        `--storage.tsdb.retention.time=100y`,
        `--web.listen-address=127.0.0.1:${port}`,
      ],
      { stdio: ['ignore', log, log] },
    );
    let exited = false;
    child.on('exit', () => {
      exited = true;
    });
    const base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 60_000;
    while (!exited && Date.now() < deadline) {
      try {
        if ((await fetch(`${base}/-/ready`)).ok) return { child, base };
      } catch {
        // not listening yet
      }
      await sleep(200);
    }
    if (!exited) await stopPrometheus(child);
  }
  throw new Error(`prometheus did not start; see the logs in ${dir}`);
}

async function stopPrometheus(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  process.kill(child.pid, 'SIGTERM');
  const timer = setTimeout(() => process.kill(child.pid, 'SIGKILL'), 20_000);
  await gone;
  clearTimeout(timer);
}

async function query(base, endpoint, params) {
  const response = await fetch(`${base}/api/v1/${endpoint}?${new URLSearchParams(params)}`);
  const body = await response.json();
  if (body.status !== 'success') throw new Error(`${endpoint} ${params.query}: ${body.error}`);
  return body.data.result;
}

// A rule's answer at `time` (ms) for every case: the value of an instant
// query, and for an alert whether it held at every minute of the hour
// before (firing) or only now (pending).
async function answers(base, rule, time) {
  const now = await query(base, 'query', { query: rule.expr, time: String(time / 1000) });
  const out = new Map();
  for (const { metric, value } of now) out.set(metric.case, { value: Number(value[1]), state: 'pending' });
  if (rule.forMs) {
    const held = await query(base, 'query_range', {
      query: rule.expr,
      start: String((time - rule.forMs) / 1000),
      end: String(time / 1000),
      step: '60',
    });
    const steps = rule.forMs / MINUTE + 1;
    for (const { metric, values } of held) {
      if (out.has(metric.case) && values.length >= steps) out.get(metric.case).state = 'firing';
    }
  }
  return out;
}

// ------------------------------------------------------------ judging

function durationText(ms) {
  if (ms >= 2 * DAY) return `${Math.round(ms / DAY)} d`;
  if (ms >= 10 * HOUR) return `${Math.round(ms / HOUR)} h`;
  const minutes = Math.max(0, Math.round(ms / MINUTE));
  if (minutes < 60) return `${minutes} min`;
  return minutes % 60 ? `${Math.floor(minutes / 60)} h ${minutes % 60} min` : `${minutes / 60} h`;
}

function truthText(truth) {
  if (truth.sizeless) return 'not a disk';
  if (truth.cycle) return 'cleaned up before full';
  if (!Number.isFinite(truth.eta)) return 'never full';
  return `full in ${durationText(truth.eta)}`;
}

const fills = (truth) => !truth.sizeless && !truth.cycle && Number.isFinite(truth.eta) && truth.eta <= YEAR;
const nearTruth = (ms, truth) => Math.abs(ms - truth.eta) <= 0.2 * truth.eta;

function judgeRule(rule, answer, truth) {
  const silent = !answer || (rule.forMs && answer.state !== 'firing');
  if (truth.young && silent) return true;
  if (rule.panel) {
    if (!answer) return !fills(truth);
    const ms = answer.value * 1000;
    return fills(truth) ? nearTruth(ms, truth) : ms > YEAR;
  }
  const fired = rule.forMs ? answer?.state === 'firing' : Boolean(answer);
  return fired === (fills(truth) && truth.eta <= rule.horizonMs);
}

function ruleText(rule, answer) {
  if (rule.panel) return answer ? durationText(answer.value * 1000) : 'none';
  if (!answer) return 'quiet';
  return rule.forMs ? answer.state : 'fires';
}

function judgeOurs(result, truth) {
  if (truth.sizeless) return result.state === 'no-size';
  if (truth.cycle) return result.state === 'recurring';
  if (truth.young && result.state === 'collecting') return true;
  if (fills(truth)) {
    if (result.state === 'filling') return nearTruth(result.etaMs, truth);
    return result.state === 'slow' && truth.eta > result.reachMs;
  }
  return ['not-filling', 'beyond-year', 'slow'].includes(result.state);
}

function oursText(result) {
  switch (result.state) {
    case 'filling':
      return `full in ${durationText(result.etaMs)}${result.cycle ? ', before the clean-up due' : ''}`;
    case 'recurring': {
      const { periodMs, lowestShare } = result.cycle;
      return `cleaned up every ${durationText(periodMs)}; lowest free ${Math.round(lowestShare * 100)} %`;
    }
    case 'slow':
      return `filling slowly (not full within ${durationText(result.reachMs)})`;
    case 'no-size':
      return 'not a disk';
    default:
      return result.state.replace('-', ' ');
  }
}

// ------------------------------------------------------------ the run

async function main() {
  const write = process.argv.includes('--write');
  const started = new Date();
  const which = spawnSync('promtool', ['--version'], { encoding: 'utf8' });
  if (which.error) throw new Error('promtool is missing: `bash scripts/deps.sh bench` installs it');
  const version = `Prometheus ${(which.stdout.match(/version (\S+)/) || [])[1]}`;

  const cases = CASES.map((c, i) => ({ ...c, id: `c${i}`, raw: history(c.spec) }));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-forecast-rules-'));
  let server = null;
  try {
    fs.writeFileSync(path.join(dir, 'rules.yml'), rulesFile());
    const checked = spawnSync('promtool', ['check', 'rules', path.join(dir, 'rules.yml')], { encoding: 'utf8' });
    if (checked.status !== 0) throw new Error(`promtool check rules: ${checked.stdout}${checked.stderr}`);
    fs.writeFileSync(path.join(dir, 'samples.om'), openMetrics(cases));
    const blocks = spawnSync(
      'promtool',
      ['tsdb', 'create-blocks-from', 'openmetrics', '--quiet', path.join(dir, 'samples.om'), path.join(dir, 'data')],
      { encoding: 'utf8' },
    );
    if (blocks.status !== 0) throw new Error(`promtool create-blocks-from: ${blocks.stdout}${blocks.stderr}`);
    fs.rmSync(path.join(dir, 'samples.om'));
    server = await startPrometheus(dir);

    const rows = [];
    for (const c of cases) {
      for (const offset of c.at) {
        const time = c.start + offset;
        const truth = {
          eta: zeroAfter(c.spec, time),
          cycle: Boolean(c.cycle),
          sizeless: Boolean(c.sizeless),
          young: offset < YOUNG_MS,
        };
        const rules = [];
        for (const rule of RULES) {
          const answer = (await answers(server.base, rule, time)).get(c.id);
          rules.push({ text: ruleText(rule, answer), right: judgeRule(rule, answer, truth) });
        }
        const result = forecast(asKept(c.raw, time), time, PAGE_RULES);
        rows.push({
          name: c.name,
          when: durationText(offset),
          truth: truthText(truth),
          rules,
          ours: { text: oursText(result), right: judgeOurs(result, truth) },
        });
      }
    }
    const table = tableOf(rows);
    const summary = summaryOf(rows);
    console.log(table);
    console.log(summary);
    if (write) record(table, summary, started, version);
  } finally {
    if (server) await stopPrometheus(server.child);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const mark = ({ text, right }) => `${text} ${right ? '✓' : '✗'}`;

function tableOf(rows) {
  const head = ['case', 'trend age', 'truth', ...RULES.map((rule) => rule.title), 'ours (the fleet page)'];
  const lines = [`| ${head.join(' | ')} |`, `|${head.map(() => '---').join('|')}|`];
  for (const row of rows) {
    lines.push(`| ${[row.name, row.when, row.truth, ...row.rules.map(mark), mark(row.ours)].join(' | ')} |`);
  }
  return lines.join('\n');
}

function summaryOf(rows) {
  const right = (i) => rows.filter((row) => row.rules[i].right).length;
  const counts = RULES.map((rule, i) => `${rule.title} ${right(i)}`);
  const oursRight = rows.filter((row) => row.ours.right).length;
  const beaten = rows.filter((row) => !row.ours.right && row.rules.some((rule) => rule.right));
  return [
    `Right, of ${rows.length} rows: ours ${oursRight}; ${counts.join('; ')}.`,
    beaten.length === 0
      ? 'No rule is right where ours is wrong.'
      : `A rule is right where ours is wrong: ${beaten.map((row) => `${row.name} at ${row.when}`).join(', ')}.`,
  ].join('\n');
}

// The table goes into the fleet page's README (its own section, replaced on
// every run) and the run, dated, into bench/RUNS.md.
function record(table, summary, started, version) {
  const commit = spawnSync('git', ['rev-parse', '--short', 'HEAD'], { cwd: ROOT, encoding: 'utf8' }).stdout.trim();
  const section = (title, body) => `## ${title}\n\n${body}\n`;
  const replace = (file, title, body) => {
    const text = fs.readFileSync(file, 'utf8');
    const start = text.indexOf(`## ${title}\n`);
    if (start < 0) {
      fs.writeFileSync(file, `${text.trimEnd()}\n\n${section(title, body)}`);
      return;
    }
    const next = text.indexOf('\n## ', start + 1);
    fs.writeFileSync(file, text.slice(0, start) + section(title, body) + (next < 0 ? '' : `\n${text.slice(next + 1)}`));
  };
  const readme = path.join(ROOT, 'web/fleet/README.md');
  const intro = fs.readFileSync(readme, 'utf8').includes('## Forecast against the usual rules\n')
    ? preamble(fs.readFileSync(readme, 'utf8'))
    : DEFAULT_PREAMBLE;
  replace(readme, 'Forecast against the usual rules', `${intro}\n\n${table}\n\n${summary}`);
  const when = started.toISOString().slice(0, 16).replace('T', ' ');
  const run = [
    `\`node bench/forecast_rules.mjs --write\`, ${when} UTC, commit ${commit}, ${version}, Node.js ${process.version},`,
    `${os.cpus().length} cores, load average ${os
      .loadavg()
      .map((load) => load.toFixed(2))
      .join(' ')}.`,
    '',
    table,
    '',
    summary,
  ].join('\n');
  replace(path.join(ROOT, 'bench/RUNS.md'), 'The forecast against the usual rules (`forecast_rules.mjs`)', run);
}

// What the README says before the table, kept from run to run.
function preamble(text) {
  const start = text.indexOf('## Forecast against the usual rules\n') + '## Forecast against the usual rules\n'.length;
  const table = text.indexOf('\n| case |', start);
  return text.slice(start, table < 0 ? undefined : table).trim() || DEFAULT_PREAMBLE;
}

const DEFAULT_PREAMBLE = `\`bench/forecast_rules.mjs\` (its header says how) backfills the forecast's
synthetic histories into Debian's Prometheus and asks, at the same times,
the rules and panels users copy and the page's own forecast, fed the
samples the page keeps. ✓: the answer says what the history then did.`;

await main();
