// The update flow of the real page against the real back end: a loopback HTTPS feed
// (its own test authority) offers 0.1.3, signed with minisign under a key made here;
// the test bridge refuses the older release served under that version, then installs
// the real one over a copy of a probe program, which then reports the new version.
// Without a feed, the panel says updates are not set up.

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
    const signed = (file, comment) => {
      const sig = `${file}.minisig`;
      execFileSync(MINISIGN, ['-S', '-s', sec, '-m', file, '-x', sig, '-t', comment], { stdio: 'ignore' });
      const text = fs.readFileSync(sig, 'utf8');
      fs.rmSync(sig);
      return text;
    };
    // The release before, signed for what it is, and served first as if it were 0.1.3.
    const older = path.join(feedDir, 'velmora-0.1.2');
    fs.copyFileSync(PROBE_OLD, older);
    const olderSignature = signed(older, 'velmora 0.1.2 linux-x86_64');
    const signature = signed(pkg, 'velmora 0.1.3 linux-x86_64');
    feed = await startFeed(feedDir);
    const serve = (file, sig) => {
      const manifest = {
        version: '0.1.3',
        notes: 'Test release',
        pub_date: '2025-06-01T12:00:00Z',
        platforms: { 'linux-x86_64': { url: `${feed.url}${file}`, signature: sig } },
      };
      fs.writeFileSync(path.join(feedDir, 'latest.json'), JSON.stringify(manifest));
    };
    serve('velmora-0.1.2', olderSignature);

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
    // The silent check at start finds the older release under the new version's name,
    // whose signature gives it away: nothing is installed.
    await waitFor(() => checks() === 1, { what: 'the silent check' });
    const install = page.locator('.update-btn.primary');
    await install.waitFor();
    await install.click();
    const refusal = page.locator('.update-hint.bad');
    await refusal.waitFor();
    assert.equal(
      await refusal.innerText(),
      'the update package was refused: its signature is for "velmora 0.1.2 linux-x86_64", not for "velmora 0.1.3 linux-x86_64"',
    );
    assert.equal(fs.readFileSync(target).equals(fs.readFileSync(PROBE_OLD)), true);
    assert.deepEqual(fs.readdirSync(appDir), ['velmora']);

    // The real release: the manual check finds it.
    serve('velmora-0.1.3', signature);
    await page.locator('.update-btn', { hasText: 'Check for updates' }).click();
    await waitFor(() => checks() === 2, { what: 'the manual check' });
    await install.waitFor();
    assert.equal(await install.innerText(), 'Install v0.1.3');
    assert.equal(fs.readFileSync(target).equals(fs.readFileSync(PROBE_OLD)), true);

    await install.click();
    await waitFor(() => bridge.stdout().includes('restart requested'), { what: 'the restart' });
    // The browser reports its traffic a moment after it happened.
    await waitFor(() => traffic.includes('sent plugin:process|restart'), { what: 'the restart request' });
    await waitFor(() => infos.includes('update download finished'), { what: 'the last progress line' });
    await waitFor(() => traffic.includes('answered plugin:updater|download_and_install'), { what: 'the install answered' });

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

  it('says, dim, that updates are not set up when the back end has no feed', async () => {
    const plain = await startBridge();
    try {
      const page = await browser.context.newPage();
      await page.goto(plain.url);
      await page.locator('.gear').click();
      const hint = page.locator('.settings .update-hint');
      await hint.waitFor();
      assert.equal(await hint.innerText(), 'Updates are not set up for this build.');
      assert.equal(await hint.evaluate((e) => e.classList.contains('dim') && !e.classList.contains('bad')), true);
      assert.equal(await page.locator('.settings .update-btn').isDisabled(), true);
      await page.close();
    } finally {
      await plain.close();
    }
  });
});
