// The request rate one browser tab sustains with the fleet page's own
// poller (web/fleet/poller.js: the requests in a dedicated worker, `cap` in
// flight), in headless Chromium against real services on this machine:
// each service's /storage asked again as soon as its answer is in, for
// BENCH_RATE_S seconds (10) at each cap in BENCH_CAPS ("8,16,32"), the
// page's default first. Prints the answers a second and the renderer's CPU
// (its main thread, and all its threads) per request, and from the rate
// the largest fleet a tab polls at the default 10 s period; then the same
// at the default cap in BENCH_TABS (2) tabs of the one browser at once, each
// with its half of the services (tabs share the browser's network
// process).
//
//   ORVANE_BIN=build/release/orvane node bench/fleet_rate.mjs
//
// BENCH_SERVICES (200) services with BENCH_PATHS ("/,/tmp,/dev/shm,/run").
// Needs what `bash scripts/deps.sh browser` installs. Starts every process
// itself and stops them by pid.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { rendererCpuMs } from './renderer_cpu.mjs';
import {
  WEB_DIR,
  closeStaticServer,
  launchBrowser,
  sleep,
  startService,
  startStaticServer,
  stopService,
} from '../tests/browser/support.mjs';

const SERVICES = Number(process.env.BENCH_SERVICES || 200);
const PATHS = (process.env.BENCH_PATHS || '/,/tmp,/dev/shm,/run').split(',');
const SECONDS = Number(process.env.BENCH_RATE_S || 10);
const CAPS = (process.env.BENCH_CAPS || '8,16,32').split(',').map(Number);
const TABS = Number(process.env.BENCH_TABS || 2);
const PERIOD_S = 10;

const PAGE = `<!doctype html><title>rate</title><script src="/fleet/poller.js"></script>
<script>
// Every service asked again as soon as its answer is in, for ms.
window.rate = async (urls, cap, ms) => {
  const poller = new OrvanePoller.Poller({ worker: true, cap });
  let answers = 0;
  let failed = 0;
  let going = true;
  const chain = async (url) => {
    while (going) {
      const outcome = await poller.ask(url + '/storage', 'storage', 5000, 0, () => {}).answer;
      if (!going) break;
      if (outcome.body) answers += 1;
      else failed += 1;
    }
  };
  // A second's warm-up, then the count.
  const chains = urls.map(chain);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const from = [answers, failed, performance.now()];
  await new Promise((resolve) => setTimeout(resolve, ms));
  const to = [answers, failed, performance.now()];
  going = false;
  await Promise.all(chains);
  return { answers: to[0] - from[0], failed: to[1] - from[1], ms: to[2] - from[2] };
};
</script>`;

async function main() {
  const bin = process.env.ORVANE_BIN;
  assert.ok(bin, 'ORVANE_BIN must name the built service binary');
  let services = [];
  let server;
  let browser;
  try {
    for (let i = 0; i < SERVICES; i += 20) {
      services.push(
        ...(await Promise.all(Array.from({ length: Math.min(20, SERVICES - i) }, () => startService(bin, PATHS)))),
      );
    }
    server = await startStaticServer(WEB_DIR, { '/rate.html': ['text/html', PAGE] });
    browser = await launchBrowser({ width: 800, height: 600 }, 60_000);
    const page = await browser.context.newPage();
    await page.goto(`${server.origin}/rate.html`);
    const urls = services.map((s) => s.base);
    let first = null;
    for (const cap of CAPS) {
      const before = await rendererCpuMs(browser.profileDir);
      const got = await page.evaluate(({ list, c, ms }) => window.rate(list, c, ms), {
        list: urls,
        c: cap,
        ms: SECONDS * 1000,
      });
      const after = await rendererCpuMs(browser.profileDir);
      const perSecond = Math.round((got.answers * 1000) / got.ms);
      // The CPU counted over the warm-up and the count: per answer, roughly.
      const spent = got.answers + (got.answers * 1000) / got.ms;
      const load = (await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ');
      console.log(
        `cap ${cap}: ${perSecond} answers a second (${got.failed} failed) from ${SERVICES} services;` +
          ` renderer CPU per answer: main thread ${((after.main - before.main) / spent).toFixed(2)} ms,` +
          ` all threads ${((after.all - before.all) / spent).toFixed(2)} ms; load average ${load}`,
      );
      if (first === null) first = perSecond;
      await sleep(500);
    }
    const tabs = [page];
    while (tabs.length < TABS) {
      const more = await browser.context.newPage();
      await more.goto(`${server.origin}/rate.html`);
      tabs.push(more);
    }
    const share = Math.ceil(urls.length / TABS);
    const each = await Promise.all(
      tabs.map((tab, i) =>
        tab.evaluate(({ list, c, ms }) => window.rate(list, c, ms), {
          list: urls.slice(i * share, (i + 1) * share),
          c: CAPS[0],
          ms: SECONDS * 1000,
        }),
      ),
    );
    const rates = each.map((got) => Math.round((got.answers * 1000) / got.ms));
    console.log(
      `${TABS} tabs at once, cap ${CAPS[0]} each: ${rates.join(' + ')} = ${rates.reduce((a, b) => a + b, 0)} answers a second`,
    );
    console.log(`fleet rate: cap=${CAPS[0]} requests_per_s=${first} largest_fleet_at_${PERIOD_S}s=${first * PERIOD_S}`);
  } finally {
    if (browser) await browser.close();
    await closeStaticServer(server);
    await Promise.all(services.map(stopService));
  }
}

await main();
