// Benchmark of large command answers through the page's bridge, in both
// transports: the real window (WebKitGTK under Xvfb, driven by velmora_tour) and
// Chromium on the browser test bridge. Each run is one fresh native process and
// one fresh web process: the page opens a save, fetches its terrain snapshot,
// then calls cmd_get_simulated_veins once (the simulation runs in that call) and
// times it from `invoke` to the parsed value, stage by stage (bridge-probe.js).
// Afterwards the peak resident memory (VmHWM) of the native process and of the
// web process are read.
//
// Both paths are measured in the same run: "reply" with every answer in its
// reply (--keep-answers-from never), "kept" with the answer kept natively and
// read once from its address (the program's own threshold).
//
// Usage (after building the page and build/app: velmora_tour, velmora_test_bridge,
// velmora_fake_home):
//   node bench/bridge.bench.mjs [runs] [--only window|chromium] [--sizes full,100k]
// (default 3 runs). VELMORA_TOUR, VELMORA_TEST_BRIDGE, VELMORA_FAKE_HOME and
// VELMORA_CHROMIUM name the programs; VELMORA_BRIDGE_MODULE the page's bridge
// module (default src/lib/bridge.js).

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { BRIDGE, FAKE_HOME, SAVES_ROOT, listeningAddress } from '../tests/e2e/bridge.mjs';
import { median, fixed } from './stats.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const TOUR = process.env.VELMORA_TOUR || path.join(repo, 'build/app/velmora_tour');
const CHROMIUM = process.env.VELMORA_CHROMIUM || '/usr/bin/chromium';
const MODULE = process.env.VELMORA_BRIDGE_MODULE || path.join(here, '../src/lib/bridge.js');
const PROBE = fs.readFileSync(path.join(here, 'bridge-probe.js'), 'utf8');

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  if (i < 0) return fallback;
  const v = argv[i + 1];
  argv.splice(i, 2);
  return v;
};
const only = option('--only', null);
const sizes = option('--sizes', 'full,100k').split(',');
const runs = Number(argv[0] ?? 3);

// The saves the fake home's --bridge-bench option writes, by the size of their
// simulated-vein answer (some 2.3 million veins, 386 MB; some 100,000, 17 MB).
const SAVES = { full: 'Map Bench', '100k': 'Vein Bench 100k' };
const PATHS = { reply: 'never', kept: null };
const CMD = 'cmd_get_simulated_veins';

// --- processes ------------------------------------------------------------------------

function peakKb(pid) {
  try {
    const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// The arguments a process was started with (a renderer of Chromium rewrites them as one).
function cmdline(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  } catch {
    return [];
  }
}

/** Every process below `pid`, with its parent chain walked through /proc. */
function descendants(pid) {
  const parent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (p) => {
    for (const [child, par] of parent) {
      if (par === p) {
        out.push(child);
        walk(child);
      }
    }
  };
  walk(pid);
  return out;
}

function waitForLine(stream, re, ms, what) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error(`${what}: no line matching ${re} within ${ms} ms`)), ms);
    const onData = (d) => {
      buf += d;
      const m = re.exec(buf);
      if (m) {
        clearTimeout(timer);
        stream.off('data', onData);
        resolve(m);
      }
    };
    stream.on('data', onData);
  });
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await ended;
}

/** The native command's own time and (in the window) the reply call's, from the bridge's debug log. */
function nativeMs(log) {
  const m = new RegExp(`bridge call "${CMD}" answered ok after (\\d+) ms(?:, \\d+ bytes replied in (\\d+) ms)?`).exec(log);
  return m ? { command: Number(m[1]), replyCall: m[2] === undefined ? undefined : Number(m[2]) } : { command: NaN };
}

// --- Xvfb ---------------------------------------------------------------------------

async function startXvfb() {
  let n = 90;
  while (fs.existsSync(`/tmp/.X${n}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${n}`)) n++;
  const display = `:${n}`;
  const xvfb = spawn('Xvfb', [display, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    try {
      execFileSync('xdpyinfo', ['-display', display], { stdio: 'ignore' });
      return { display, xvfb };
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  xvfb.kill();
  throw new Error(`Xvfb on ${display} never answered`);
}

// --- one run per transport ------------------------------------------------------------

const source = fs.readFileSync(MODULE, 'utf8');
const keepArgs = (threshold) => (threshold === null ? [] : ['--keep-answers-from', threshold]);

async function windowRun(ctx, savePath, threshold) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-bridge-bench-'));
  const script = path.join(work, 'bench.js');
  fs.writeFileSync(
    script,
    `${PROBE}
(async () => {
  const tour = (m) => window.webkit.messageHandlers.velmoraTour.postMessage(JSON.stringify(m));
  let line;
  try {
    line = 'RESULT ' + JSON.stringify(await window.__velmoraBridgeBench(${JSON.stringify({ source, savePath, cmd: CMD })}));
  } catch (e) {
    line = 'FAILED ' + String(e);
  }
  await tour({ op: 'log', text: line });
})();
`,
  );
  const env = {
    PATH: process.env.PATH,
    HOME: ctx.home,
    DISPLAY: ctx.display,
    XDG_DATA_HOME: path.join(ctx.home, '.local/share'),
    XDG_CACHE_HOME: path.join(ctx.home, '.cache'),
    XDG_CONFIG_HOME: path.join(ctx.home, '.config'),
    XDG_RUNTIME_DIR: work,
    LANG: 'C.UTF-8',
    GDK_BACKEND: 'x11',
    VELMORA_LOG: 'debug',
    VELMORA_LOG_STYLE: 'never',
  };
  const args = ['--size', '1280x800', '--out', path.join(work, 'shots'), '--script', script, ...keepArgs(threshold)];
  const child = spawn(TOUR, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  try {
    const [, kind, text] = await waitForLine(child.stdout, /tour: (RESULT|FAILED) (.*)\n/, 110000, 'the window');
    if (kind === 'FAILED') throw new Error(`the window: ${text}`);
    const web = descendants(child.pid).filter((p) => cmdline(p)[0]?.endsWith('WebKitWebProcess'));
    return { ...JSON.parse(text), ...nativeMs(log), nativeKb: peakKb(child.pid), webKb: Math.max(0, ...web.map(peakKb)) };
  } finally {
    await stop(child);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

async function chromiumRun(ctx, savePath, threshold) {
  const child = spawn(BRIDGE, [ctx.home, ...keepArgs(threshold)], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, VELMORA_LOG: 'debug', VELMORA_LOG_STYLE: 'never' },
  });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  // A browser server, for the process id its renderers are found under.
  const server = await chromium.launchServer({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
  });
  const browser = await chromium.connect(server.wsEndpoint());
  try {
    const url = await listeningAddress(child, 'http', 'the test bridge', () => log);
    const page = await browser.newPage();
    await page.goto(url);
    await page.addScriptTag({ content: PROBE });
    const result = await page.evaluate((a) => window.__velmoraBridgeBench(a), { source, savePath, cmd: CMD });
    const renderers = descendants(server.process().pid).filter((p) => cmdline(p).join(' ').includes('--type=renderer'));
    return { ...result, ...nativeMs(log), nativeKb: peakKb(child.pid), webKb: Math.max(0, ...renderers.map(peakKb)) };
  } finally {
    await browser.close();
    await server.close();
    await stop(child);
  }
}

// --- main -----------------------------------------------------------------------------

for (const p of [BRIDGE, FAKE_HOME, ...(only === 'chromium' ? [] : [TOUR])]) {
  if (!fs.existsSync(p)) throw new Error(`${p} not found: build it first or set its variable`);
}
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-bridge-bench-home-'));
console.log('writing the fake home (full-size worlds)…');
execFileSync(FAKE_HOME, [home, '--bridge-bench']);
const ctx = { home };
let xvfb = null;
const transports = [];
if (only !== 'chromium') transports.push(['window', windowRun]);
if (only !== 'window') transports.push(['chromium', chromiumRun]);

const results = [];
try {
  if (only !== 'chromium') {
    const x = await startXvfb();
    xvfb = x.xvfb;
    ctx.display = x.display;
  }
  for (const size of sizes) {
    const savePath = path.join(home, SAVES_ROOT, SAVES[size], `${SAVES[size]}.save`);
    for (const [transport, run] of transports) {
      for (let i = 0; i < runs; i++) {
        // The two paths take turns, so a slow spell of the machine touches both.
        for (const [name, threshold] of Object.entries(PATHS)) {
          const r = await run(ctx, savePath, threshold);
          if (r.kept !== (name === 'kept')) throw new Error(`${transport} ${name}: the answer was ${r.kept ? '' : 'not '}kept`);
          results.push({ size, transport, path: name, ...r });
          const s = Object.entries(r.stages)
            .map(([k, v]) => `${k} ${Math.round(v)}`)
            .join(', ');
          console.log(
            `${size} ${transport} ${name} run ${i + 1}: ${r.records} records; ${s} ms; native command ${r.command} ms${r.replyCall === undefined ? '' : `, reply call ${r.replyCall} ms`}; ` +
              `peak native ${Math.round(r.nativeKb / 1024)} MB, web ${Math.round(r.webKb / 1024)} MB`,
          );
        }
      }
    }
  }
} finally {
  xvfb?.kill();
  fs.rmSync(home, { recursive: true, force: true });
}

// --- summary: min and median per stage ------------------------------------------------

console.log('\nmin / median over runs (ms; MB for the peaks):');
const keys = ['total', 'reply', 'headers', 'read', 'decode', 'parse'];
for (const size of sizes) {
  for (const [transport] of transports) {
    for (const name of Object.keys(PATHS)) {
      const rs = results.filter((r) => r.size === size && r.transport === transport && r.path === name);
      if (!rs.length) continue;
      const mm = (values) => `${fixed(Math.min(...values), 0)} / ${fixed(median(values), 0)}`;
      const parts = keys.filter((k) => k in rs[0].stages).map((k) => `${k} ${mm(rs.map((r) => r.stages[k]))}`);
      parts.push(`native command ${mm(rs.map((r) => r.command))}`);
      if (rs[0].replyCall !== undefined) parts.push(`native reply call ${mm(rs.map((r) => r.replyCall))}`);
      parts.push(`reply after the command ${mm(rs.map((r) => r.stages.reply - r.command))}`);
      parts.push(`peak native ${mm(rs.map((r) => r.nativeKb / 1024))}`);
      parts.push(`peak web ${mm(rs.map((r) => r.webKb / 1024))}`);
      console.log(`${size} ${transport} ${name} (${rs[0].records} records): ${parts.join('; ')}`);
    }
  }
}
