// The update flow of the real page against the real back end: a loopback HTTPS feed
// (its own test authority) offers 0.1.3, signed with minisign under a key made here;
// the test bridge installs it over a copy of a probe program, which then reports the
// new version.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, waitFor } from '../browser/harness.mjs';
import { startBridge, listeningAddress } from './bridge.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../..');
const FEED = process.env.VELMORA_TEST_FEED || path.join(repo, 'build/app/velmora_test_feed');
const PROBE_OLD = process.env.VELMORA_PROBE_OLD || path.join(repo, 'build/app/velmora_update_probe_old');
const PROBE_NEW = process.env.VELMORA_PROBE_NEW || path.join(repo, 'build/app/velmora_update_probe_new');
const MINISIGN = '/usr/bin/minisign';

/** The feed program serving `folder`; it stops when its input closes. */
async function startFeed(folder) {
  const child = spawn(FEED, [folder], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const url = await listeningAddress(child, 'https', 'the feed', () => stderr);
  return {
    url,
    async close() {
      if (child.exitCode === null) {
        const ended = new Promise((r) => child.once('exit', r));
        child.stdin.end();
        await ended;
      }
    },
  };
}

const missing = [FEED, PROBE_OLD, PROBE_NEW, MINISIGN].filter((p) => !fs.existsSync(p));

describe('updating through the real back end', { skip: missing.length ? `not found: ${missing.join(', ')}` : false }, () => {
  let browser;
  let work;
  let feed;
  let bridge;

  before(async () => {
    browser = await launchBrowser();
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-update-'));
  });
  after(async () => {
    await bridge?.close();
    await feed?.close();
    await browser?.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  it('finds 0.1.3 on a manual check, installs it with its progress logged in order, then restarts', async () => {
    // A key pair for this run only, and the package signed with it.
    const pub = path.join(work, 'test.pub');
    const sec = path.join(work, 'test.key');
    execFileSync(MINISIGN, ['-G', '-W', '-f', '-p', pub, '-s', sec], { stdio: 'ignore' });
    const feedDir = path.join(work, 'feed');
    fs.mkdirSync(feedDir);
    const pkg = path.join(feedDir, 'velmora-0.1.3');
    fs.copyFileSync(PROBE_NEW, pkg);
    const sig = path.join(work, 'velmora-0.1.3.minisig');
    execFileSync(MINISIGN, ['-S', '-s', sec, '-m', pkg, '-x', sig, '-t', 'velmora 0.1.3'], { stdio: 'ignore' });
    feed = await startFeed(feedDir);
    const manifest = {
      version: '0.1.3',
      notes: 'Test release',
      pub_date: '2025-06-01T12:00:00Z',
      platforms: { 'linux-x86_64': { url: `${feed.url}velmora-0.1.3`, signature: fs.readFileSync(sig, 'utf8') } },
    };
    fs.writeFileSync(path.join(feedDir, 'latest.json'), JSON.stringify(manifest));

    const appDir = path.join(work, 'app');
    fs.mkdirSync(appDir);
    const target = path.join(appDir, 'velmora');
    fs.copyFileSync(PROBE_OLD, target);
    fs.chmodSync(target, 0o755);
    bridge = await startBridge({
      env: {
        VELMORA_TEST_UPDATER_ENDPOINT: `${feed.url}latest.json`,
        VELMORA_TEST_UPDATER_PUBKEY: fs.readFileSync(pub).toString('base64'),
        VELMORA_TEST_UPDATER_CA: path.join(feedDir, 'ca.pem'),
        VELMORA_TEST_UPDATER_TARGET: target,
      },
    });

    const page = await browser.context.newPage();
    const infos = [];
    const errors = [];
    const traffic = [];
    page.on('console', (m) => {
      if (m.type() === 'info') infos.push(m.text());
      if (m.type() === 'error') errors.push(m.text());
    });
    page.on('pageerror', (e) => errors.push(String(e)));
    const cmdOf = (req) => {
      try {
        return JSON.parse(req.postData() || '{}').cmd;
      } catch {
        return undefined;
      }
    };
    page.on('request', (r) => r.method() === 'POST' && traffic.push(`sent ${cmdOf(r)}`));
    page.on('requestfinished', (r) => r.method() === 'POST' && traffic.push(`answered ${cmdOf(r)}`));
    const checks = () => traffic.filter((t) => t === 'answered plugin:updater|check').length;

    await page.goto(bridge.url);
    await page.locator('.gear').click();
    // The silent check at start, then the manual one: each finds the update.
    await waitFor(() => checks() === 1, { what: 'the silent check', timeout: 15000 });
    const install = page.locator('.update-btn.primary');
    await install.waitFor();
    await page.locator('.update-btn', { hasText: 'Check for updates' }).click();
    await waitFor(() => checks() === 2, { what: 'the manual check', timeout: 15000 });
    await install.waitFor();
    assert.equal(await install.innerText(), 'Install v0.1.3');
    assert.equal(fs.readFileSync(target).equals(fs.readFileSync(PROBE_OLD)), true);

    await install.click();
    await waitFor(() => bridge.stdout().includes('restart requested'), { what: 'the restart', timeout: 15000 });
    // The browser reports its traffic a moment after it happened.
    await waitFor(() => traffic.includes('sent plugin:process|restart'), { what: 'the restart request' });
    await waitFor(() => infos.includes('update download finished'), { what: 'the last progress line' });

    const size = fs.statSync(PROBE_NEW).size;
    const lines = infos.filter((t) => t.startsWith('update '));
    assert.equal(lines[0], `update download started ${size}`);
    assert.equal(lines.at(-1), 'update download finished');
    const steps = lines.slice(1, -1);
    assert.ok(steps.length >= 2, lines.join('\n'));
    let sum = 0;
    for (const s of steps) {
      const m = /^update progress (\d+)$/.exec(s);
      assert.ok(m, s);
      sum += Number(m[1]);
    }
    assert.equal(sum, size);
    // The restart is asked for only once the install has answered.
    const installed = traffic.indexOf('answered plugin:updater|download_and_install');
    const restart = traffic.indexOf('sent plugin:process|restart');
    assert.ok(installed >= 0 && restart > installed, traffic.join('\n'));

    assert.equal(execFileSync(target).toString(), 'velmora-probe 0.1.3\n');
    assert.deepEqual(fs.readdirSync(appDir), ['velmora']);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
