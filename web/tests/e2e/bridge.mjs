// Runs the real page against the real back end: the browser test bridge serves the
// embedded page and the commands on 127.0.0.1 over a fake home folder of synthetic
// saves; the system's Chromium drives the page.
//
// VELMORA_TEST_BRIDGE and VELMORA_FAKE_HOME name the two programs (ctest sets them);
// by default they are taken from build/app/ at the repository root.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../..');
export const BRIDGE = process.env.VELMORA_TEST_BRIDGE || path.join(repo, 'build/app/velmora_test_bridge');
export const FAKE_HOME = process.env.VELMORA_FAKE_HOME || path.join(repo, 'build/app/velmora_fake_home');

export const SAVES_ROOT = 'Documents/My Games/Stationeers/saves';

/** A fresh fake home and a test bridge serving it; homeArgs go to the fake-home tool. */
export async function startBridge({ homeArgs = [] } = {}) {
  for (const p of [BRIDGE, FAKE_HOME]) {
    if (!fs.existsSync(p)) throw new Error(`${p} not found: build it first (cmake --build build) or set its variable`);
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-home-'));
  execFileSync(FAKE_HOME, [home, ...homeArgs]);
  const child = spawn(BRIDGE, [home], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the test bridge did not start: ${stderr}`)), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the test bridge ended with ${code}: ${stderr}`));
    });
  });
  child.removeAllListeners('exit');
  return {
    url,
    home,
    stderr: () => stderr,
    savePath: (name) => path.join(home, SAVES_ROOT, name, `${name}.save`),
    /** Calls a command the way the page does, outside the page. */
    async invoke(cmd, args = {}) {
      const res = await fetch(new URL('__ipc', url), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ cmd, args }),
      });
      return JSON.parse(await res.text());
    },
    async close() {
      if (child.exitCode === null) {
        const ended = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await ended;
      }
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}
