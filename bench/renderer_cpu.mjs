// Renderer CPU time for the benches that drive the pages in Chromium.
import { readFile, readdir } from 'node:fs/promises';

// CPU time (ms) the main threads of this profile's renderer processes have
// used, and all their threads (the page's worker among them): unlike the
// DevTools durations, it does not grow while a thread waits for a core on a
// busy machine. A renderer's main thread is the one whose id is the
// process's.
export async function rendererCpuMs(profileDir) {
  const ticks = (stat) => {
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return fields.length > 12 ? Number(fields[11]) + Number(fields[12]) : 0;
  };
  let main = 0;
  let all = 0;
  for (const pid of await readdir('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    const cmdline = await readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '');
    if (!cmdline.includes('--type=renderer') || !cmdline.includes(profileDir)) continue;
    main += ticks(await readFile(`/proc/${pid}/task/${pid}/stat`, 'utf8').catch(() => ''));
    all += ticks(await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => ''));
  }
  return { main: main * 10, all: all * 10 };
}
