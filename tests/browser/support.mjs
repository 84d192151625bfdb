// What the browser tests share: the service processes, a static server for
// the pages, Chromium's launch, PNG reading, and the FUSE test file system.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, readdir, readlink, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = path.resolve(HERE, '../../web');
export const ARTIFACTS_DIR = path.join(HERE, 'artifacts');
export const CHROMIUM = '/usr/bin/chromium';
const BLOCKFS = path.resolve(HERE, '../reliability/blockfs.py');

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export function httpGet(url) {
  return new Promise((resolve, reject) => {
    const request = http.get(url, { timeout: 2000 }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      response.on('error', reject);
    });
    request.on('timeout', () => request.destroy(new Error(`GET ${url} timed out`)));
    request.on('error', reject);
  });
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

function waitForExit(child, ms) {
  if (exited(child)) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

export async function stopService(service) {
  if (!service || exited(service.child)) return;
  process.kill(service.child.pid, 'SIGTERM');
  if (!(await waitForExit(service.child, 5000))) {
    process.kill(service.child.pid, 'SIGKILL');
    await waitForExit(service.child, 5000);
  }
}

// Whether the process `pid` itself holds a TCP socket listening on `port`:
// suites run side by side, so an answer on a port may come from another
// suite's service that took it first. The tables are read with
// readFileSync: Node 18's promise readFile stops after the first read of a
// /proc file, one page of it.
async function listensOn(pid, port) {
  const inodes = new Set();
  try {
    for (const fd of await readdir(`/proc/${pid}/fd`)) {
      const target = await readlink(`/proc/${pid}/fd/${fd}`).catch(() => '');
      if (target.startsWith('socket:[')) inodes.add(target.slice(8, -1));
    }
  } catch {
    return false; // the process has just ended
  }
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of readFileSync(table, 'utf8').split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields[3] === '0A' && inodes.has(fields[9]) && parseInt(fields[1].split(':').pop(), 16) === port) return true;
    }
  }
  return false;
}

// Starts the service on a free loopback port, reporting `paths`, and waits
// until it listens there itself and /health answers. A port taken between
// probing and binding is retried on another one.
export async function startService(bin, paths) {
  for (let attempt = 1; attempt <= 5; attempt += 1) {
    const port = await freePort();
    const child = spawn(bin, [], {
      env: { ...process.env, PORT: `127.0.0.1:${port}`, STORAGE_PATHS: paths.join(',') },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const service = { child, port, base: `http://127.0.0.1:${port}`, output: '' };
    child.stdout.on('data', (chunk) => {
      service.output += chunk;
    });
    child.stderr.on('data', (chunk) => {
      service.output += chunk;
    });
    child.on('error', (error) => {
      service.output += `spawn failed: ${error.message}\n`;
    });

    for (let poll = 0; poll < 200 && !exited(child); poll += 1) {
      try {
        const { status, body } = await httpGet(`${service.base}/health`);
        if (status === 200 && body === 'OK' && (await listensOn(child.pid, port))) return service;
      } catch {
        // not listening yet
      }
      await sleep(50);
    }
    await stopService(service);
    console.error(`service did not come up on port ${port} (attempt ${attempt}):\n${service.output}`);
  }
  throw new Error('could not start the service');
}

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
};

// Serves the files below `root`, and nothing above it, on a loopback port
// of its own: the pages' origin. `extra` maps a path ("/fleet/fleet.json")
// to [content type, body] served instead of a file.
export function startStaticServer(root, extra = {}) {
  const server = http.createServer(async (request, response) => {
    const { pathname } = new URL(request.url, 'http://placeholder');
    const name = pathname.endsWith('/') ? `${pathname.slice(1)}index.html` : pathname.slice(1);
    if (request.method === 'GET' && Object.hasOwn(extra, pathname)) {
      const [type, body] = extra[pathname];
      response.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }).end(body);
      return;
    }
    const type = CONTENT_TYPES[path.extname(name)];
    const clean = /^[\w.-]+(\/[\w.-]+)*$/.test(name) && !name.split('/').some((part) => /^\.+$/.test(part));
    if (request.method !== 'GET' || !clean || type === undefined) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(path.join(root, name));
      response.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      server.origin = `http://127.0.0.1:${server.address().port}`;
      resolve(server);
    });
  });
}

export function closeStaticServer(server) {
  if (!server) return Promise.resolve();
  server.closeAllConnections();
  return new Promise((resolve) => server.close(() => resolve()));
}

// Chromium with a new empty profile; close() also removes the profile.
export async function launchBrowser(viewport, limitMs) {
  const profileDir = await mkdtemp(path.join(os.tmpdir(), 'orvane-browser-'));
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport,
    timeout: limitMs,
  });
  const close = async () => {
    await context.close().catch((error) => console.error(`closing the browser: ${error.message}`));
    await rm(profileDir, { recursive: true, force: true });
  };
  return { context, close, profileDir };
}

// A PNG file as Chromium writes it (8 bits a channel, RGB or RGBA, not
// interlaced): its size and the colour of a pixel as [r, g, b].
export async function readPng(file) {
  const bytes = await readFile(file);
  assert.equal(bytes.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', `${file} is not a PNG`);
  let width;
  let height;
  let channels;
  const compressed = [];
  for (let at = 8; at < bytes.length;) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const data = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      channels = { 2: 3, 6: 4 }[data[9]];
      assert.ok(data[8] === 8 && channels && data[12] === 0, `unexpected PNG format in ${file}`);
    } else if (type === 'IDAT') {
      compressed.push(data);
    }
    at += 12 + length;
  }
  // Each line is a filter type byte, then the line's bytes, each relative to
  // its left (a), upper (b) and upper-left (c) neighbours.
  const filtered = inflateSync(Buffer.concat(compressed));
  const stride = width * channels;
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y += 1) {
    const filter = filtered[y * (stride + 1)];
    for (let x = 0; x < stride; x += 1) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      const p = a + b - c;
      const paeth =
        Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c)
          ? a
          : Math.abs(p - b) <= Math.abs(p - c)
            ? b
            : c;
      const predicted = [0, a, b, (a + b) >> 1, paeth][filter];
      assert.ok(predicted !== undefined, `PNG filter ${filter}`);
      pixels[y * stride + x] = (filtered[y * (stride + 1) + 1 + x] + predicted) & 0xff;
    }
  }
  const pixel = (x, y) => {
    const at = (Math.round(y) * width + Math.round(x)) * channels;
    return [pixels[at], pixels[at + 1], pixels[at + 2]];
  };
  return { width, height, pixel };
}

// "rgb(12, 34, 56)" -> [12, 34, 56]
export function rgb(cssColour) {
  const match = /^rgba?\((\d+), (\d+), (\d+)/.exec(cssColour);
  assert.ok(match, `not an rgb() colour: ${cssColour}`);
  return match.slice(1, 4).map(Number);
}

export const near = (got, want, tolerance = 8) => got.every((value, i) => Math.abs(value - want[i]) <= tolerance);

// tests/reliability/blockfs.py mounted in a fresh temporary folder, with
// the volumes given (see its header); hold() makes every statfs on the
// mount wait, release() lets them go. Needs root, /dev/fuse and
// python3-fusepy (`bash scripts/deps.sh reliability`).
export async function mountBlockfs(volumes = {}) {
  assert.equal(process.getuid(), 0, 'mounting the test file system needs root');
  const root = await mkdtemp(path.join(os.tmpdir(), 'orvane-blockfs-'));
  const mountpoint = path.join(root, 'mnt');
  const control = path.join(root, 'ctl');
  await Promise.all([mkdir(mountpoint), mkdir(control)]);
  await writeFile(path.join(control, 'volumes.json'), JSON.stringify(volumes));
  const child = spawn('/usr/bin/python3', [BLOCKFS, mountpoint, control], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => {
    output += chunk;
  });
  child.stderr.on('data', (chunk) => {
    output += chunk;
  });
  // Sync: Node 18's promise readFile reads one page of a /proc file.
  const mounted = async () =>
    readFileSync('/proc/self/mounts', 'utf8')
      .split('\n')
      .some((line) => line.split(' ')[1] === mountpoint && line.includes('fuse.blockfs'));
  for (let i = 0; i < 200 && !(await mounted()); i += 1) {
    if (exited(child)) break;
    await sleep(50);
  }
  if (!(await mounted())) {
    child.kill('SIGKILL');
    throw new Error(`blockfs did not mount (python3-fusepy missing? \`bash scripts/deps.sh reliability\`): ${output}`);
  }
  const holdFile = path.join(control, 'hold');
  return {
    mountpoint,
    path: (name) => path.join(mountpoint, name),
    hold: () => writeFile(holdFile, ''),
    release: () => rm(holdFile, { force: true }),
    setVolumes: (next) => writeFile(path.join(control, 'volumes.json'), JSON.stringify(next)),
    async close() {
      await rm(holdFile, { force: true });
      await new Promise((resolve) => {
        const umount = spawn('fusermount3', ['-u', '-z', mountpoint], { stdio: 'ignore' });
        umount.on('exit', resolve);
        umount.on('error', resolve);
      });
      if (!exited(child)) {
        child.kill('SIGTERM');
        if (!(await waitForExit(child, 5000))) child.kill('SIGKILL');
      }
      await rm(root, { recursive: true, force: true });
    },
  };
}
