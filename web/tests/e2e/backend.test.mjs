// The real page against the real back end over synthetic saves: discovery, opening a
// save, the Overview's values, and an edit saved with its backup beside the save.

import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { launchBrowser, waitFor, pageErrors } from '../browser/harness.mjs';
import { startBridge } from './bridge.mjs';

let browser;
let bridge;
let page;
let consoleErrors;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});
beforeEach(async () => {
  bridge = await startBridge();
  page = await browser.context.newPage();
  consoleErrors = pageErrors(page);
});
afterEach(async () => {
  await page?.close();
  await bridge?.close();
});

async function openSave(name) {
  await page.goto(bridge.url);
  await page.locator('.saves button', { hasText: name }).click();
  await page.locator('.overview').waitFor();
}

const row = (label) => page.locator('.overview dt', { hasText: label }).locator('xpath=following-sibling::dd[1]');

describe('the page on the real back end', () => {
  it('lists the installation and the saves found in the home folder', async () => {
    await page.goto(bridge.url);
    await page.locator('.saves button').first().waitFor();
    const saves = await page.locator('.saves button .name').allInnerTexts();
    assert.deepEqual(saves.map((s) => s.trim()), ['Europa Base', 'Lunar Outpost', 'Moon Test']);
    const installs = await page.locator('.installs li .badge').allInnerTexts();
    assert.deepEqual(installs.map((s) => s.trim()), ['SteamLibrary']);
    await page.locator('.gear').click();
    // The version is asked for after the saves are listed: its line shows once it is in.
    await page.locator('.settings .setting-version').waitFor();
    assert.match(await page.locator('.settings').innerText(), /Version 0\.1\.2/);
    assert.deepEqual(consoleErrors, []);
  });

  it('opens a save and shows its values on the Overview', async () => {
    await openSave('Europa Base');
    assert.match(await page.locator('.ov-heading').innerText(), /Europa V/);
    assert.equal((await row('World name').innerText()).trim(), 'Europa');
    assert.equal((await row('World setting').innerText()).trim(), 'Europa');
    assert.equal((await row('Difficulty').innerText()).trim(), 'Normal');
    assert.equal((await row('Game version').innerText()).trim(), '0.2.5370.24111');
    assert.equal((await row('File').innerText()).trim(), 'Europa Base.save');
    // The page reads JSON numbers as doubles: the save's 133794627166458378 arrives as
    // the nearest one.
    assert.equal((await row('DateTime ticks').innerText()).trim(), '133794627166458384');
    // Ticks count from 1601-01-01 UTC, as the game writes them: 2024-12-23 21:25 UTC.
    assert.equal(await page.locator('.date-field').inputValue(), '2024-12-23T21:25');
    assert.equal((await page.locator('.stored-date').innerText()).trim(), 'Dec 23, 2024, 9:25 PM');
    assert.equal(await page.locator('.days-field').inputValue(), '20');
    assert.equal((await row('Things').first().innerText()).trim(), '949');
    assert.equal((await row('IC10 chips').innerText()).trim(), '1');
    assert.deepEqual(consoleErrors, []);
  });

  it('saves an edit into the save and leaves a backup beside it', async () => {
    await openSave('Europa Base');
    const save = bridge.savePath('Europa Base');
    const before = fs.readFileSync(save);
    const sidebarEntry = page.locator('.saves button', { hasText: 'Europa Base' });
    assert.equal((await sidebarEntry.locator('.small').innerText()).trim(), '0 backups');
    await page.locator('button[title="+1 day"]').click();
    assert.equal(await page.locator('.days-field').inputValue(), '21');
    await page.locator('.save-btn').click();
    await page.locator('.save-toast, .save-error').first().waitFor();
    assert.equal(await page.locator('.save-error').count(), 0, await page.locator('.save-controls').innerText());
    // The page reloaded the world from the rewritten save.
    await waitFor(async () => (await page.locator('.days-field').inputValue()) === '21', { what: 'reloaded days' });
    assert.equal(await page.locator('.pending-count').count(), 0);

    const backups = fs.readdirSync(path.dirname(save)).filter((n) => n.startsWith('Europa Base.save.bak-'));
    assert.equal(backups.length, 1, `backups: ${backups}`);
    assert.match(backups[0], /^Europa Base\.save\.bak-\d{8}T\d{4}Z$/);
    assert.deepEqual(fs.readFileSync(path.join(path.dirname(save), backups[0])), before);
    // The sidebar counts the backup beside the save, which stays picked.
    await waitFor(async () => (await sidebarEntry.locator('.small').innerText()).trim() === '1 backups', {
      what: 'the backup counted in the sidebar',
    });
    assert.match(await sidebarEntry.getAttribute('class'), /\bselected\b/);

    const meta = await bridge.invoke('cmd_read_world_meta', { savePath: save });
    assert.equal(meta.ok, true, JSON.stringify(meta));
    assert.equal(meta.value.days_past, 21);
    assert.deepEqual(consoleErrors, []);
  });
});

function rawRequest(url, { method = 'GET', pathname = '/', headers = {}, body } = {}) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, method, path: pathname, headers }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

describe('the browser test bridge', () => {
  it('answers only its own host name, JSON calls and its own origin', async () => {
    const call = JSON.stringify({ cmd: 'plugin:app|version', args: {} });
    const port = new URL(bridge.url).port;
    const ok = await rawRequest(bridge.url, {
      method: 'POST',
      pathname: '/__ipc',
      headers: { 'Content-Type': 'application/json; charset=utf-8' },
      body: call,
    });
    assert.equal(ok.status, 200);
    assert.deepEqual(JSON.parse(ok.text), { ok: true, value: '0.1.2' });

    const foreignHost = await rawRequest(bridge.url, {
      method: 'POST',
      pathname: '/__ipc',
      headers: { Host: `attacker.example:${port}`, 'Content-Type': 'application/json' },
      body: call,
    });
    assert.equal(foreignHost.status, 403);
    const notJson = await rawRequest(bridge.url, {
      method: 'POST',
      pathname: '/__ipc',
      headers: { 'Content-Type': 'text/plain' },
      body: call,
    });
    assert.equal(notJson.status, 415);
    const foreignOrigin = await rawRequest(bridge.url, {
      method: 'POST',
      pathname: '/__ipc',
      headers: { 'Content-Type': 'application/json', Origin: 'http://attacker.example' },
      body: call,
    });
    assert.equal(foreignOrigin.status, 403);
    const pageForeignHost = await rawRequest(bridge.url, { headers: { Host: 'attacker.example' } });
    assert.equal(pageForeignHost.status, 403);
  });

  it('answers 413 to a request body over 64 MiB, of a declared length or chunked, and takes one of 64 MiB', async () => {
    const cap = 64 * 1024 * 1024;
    const call = JSON.stringify({ cmd: 'plugin:app|version', args: {} });
    // JSON allows the blanks that fill the body up to its length.
    const atCap = await rawRequest(bridge.url, {
      method: 'POST',
      pathname: '/__ipc',
      headers: { 'Content-Type': 'application/json' },
      body: call + ' '.repeat(cap - call.length),
    });
    assert.equal(atCap.status, 200);
    assert.deepEqual(JSON.parse(atCap.text), { ok: true, value: '0.1.2' });

    const declared = await rawRequest(bridge.url, {
      method: 'POST',
      pathname: '/__ipc',
      headers: { 'Content-Type': 'application/json' },
      body: call + ' '.repeat(cap + 1 - call.length),
    });
    assert.equal(declared.status, 413);

    const chunked = await new Promise((resolve, reject) => {
      const u = new URL(bridge.url);
      const req = http.request(
        { host: u.hostname, port: u.port, method: 'POST', path: '/__ipc', headers: { 'Content-Type': 'application/json' } },
        (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode));
        },
      );
      req.on('error', reject);
      const mib = ' '.repeat(1024 * 1024);
      req.write(call);
      for (let i = 0; i < 64; i++) req.write(mib);
      req.end();
    });
    assert.equal(chunked, 413);
  });

  it('serves the embedded page with its content types, and the page for unknown paths', async () => {
    const index = await rawRequest(bridge.url, { pathname: '/' });
    assert.equal(index.status, 200);
    assert.equal(index.type, 'text/html');
    const script = /src="([^"]+\.js)"/.exec(index.text)[1];
    const js = await rawRequest(bridge.url, { pathname: script });
    assert.equal(js.type, 'text/javascript');
    const missing = await rawRequest(bridge.url, { pathname: '/assets/index-Missing0.js' });
    assert.equal(missing.status, 200);
    assert.equal(missing.text, index.text);
  });

  it('refuses plug-in calls outside the grant, and the updater without a test feed', async () => {
    const exit = await bridge.invoke('plugin:process|exit', { code: 0 });
    assert.equal(exit.ok, false);
    assert.match(exit.error, /not allowed/);
    const check = await bridge.invoke('plugin:updater|check', {});
    // Never the built-in feed: without a test feed named, the bridge's updater is that of
    // a build without a feed, which answers at once.
    assert.deepEqual(check, { ok: false, error: 'Updates are not set up for this build.' });
    const unknown = await bridge.invoke('cmd_nope', {});
    assert.deepEqual(unknown, { ok: false, error: 'Command cmd_nope not found' });
  });
});
