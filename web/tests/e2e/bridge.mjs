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

/**
 * The address a test server prints in its "listening on SCHEME://127.0.0.1:PORT/" line,
 * once it has printed it; `stderr` gives its error output for the failure message.
 */
export function listeningAddress(child, scheme, name, stderr) {
  const line = new RegExp(`listening on (${scheme}://127\\.0\\.0\\.1:\\d+/)`);
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${name} did not start: ${stderr()}`)), 15000);
    const onExit = (code) => {
      clearTimeout(timer);
      reject(new Error(`${name} ended with ${code}: ${stderr()}`));
    };
    child.stdout.on('data', (d) => {
      out += d;
      const m = line.exec(out);
      if (m) {
        clearTimeout(timer);
        child.off('exit', onExit);
        resolve(m[1]);
      }
    });
    child.on('exit', onExit);
  });
}

/**
 * A fresh fake home and a test bridge serving it; homeArgs go to the fake-home tool,
 * bridgeArgs to the bridge, `env` is added to the bridge's environment.
 */
export async function startBridge({ homeArgs = [], bridgeArgs = [], env = {} } = {}) {
  for (const p of [BRIDGE, FAKE_HOME]) {
    if (!fs.existsSync(p)) throw new Error(`${p} not found: build it first (cmake --build build) or set its variable`);
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-home-'));
  execFileSync(FAKE_HOME, [home, ...homeArgs]);
  const child = spawn(BRIDGE, [home, ...bridgeArgs], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let stderr = '';
  let stdout = '';
  child.stderr.on('data', (d) => (stderr += d));
  child.stdout.on('data', (d) => (stdout += d));
  const url = await listeningAddress(child, 'http', 'the test bridge', () => stderr);
  return {
    url,
    home,
    stderr: () => stderr,
    stdout: () => stdout,
    savePath: (name) => path.join(home, SAVES_ROOT, name, `${name}.save`),
    /** Calls a command outside the page: the reply's envelope as it came. */
    async invokeRaw(cmd, args = {}) {
      const res = await fetch(new URL('__ipc', url), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ cmd, args }),
      });
      return JSON.parse(await res.text());
    },
    /** Calls a command the way the page does, outside the page: a kept answer is read from its address. */
    async invoke(cmd, args = {}) {
      const env = await this.invokeRaw(cmd, args);
      if (env.ok !== true || typeof env.address !== 'string') return env;
      const res = await fetch(new URL(env.address, url));
      if (!res.ok) return { ok: false, error: `IPC answer could not be read: ${res.status} ${await res.text()}` };
      return { ok: true, value: JSON.parse(await res.text()) };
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
