// The settings panel's update row against a mock bridge: what each state shows.

import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, defaultHandlers, gate, waitFor, recordAnswers, Reject } from './harness.mjs';

let browser;
let server;
let page;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});
beforeEach(async () => {
  server = await startServer(defaultHandlers());
  page = await browser.context.newPage();
});
afterEach(async () => {
  await page.close();
  await server.close();
});

const UPDATE = { rid: 4, currentVersion: '0.1.2', version: '0.1.3', date: null, body: null, rawJson: {} };

async function openPanel(handlersOver = {}) {
  Object.assign(server.handlers, handlersOver);
  await page.goto(server.url);
  await waitFor(() => server.commands().includes('plugin:updater|check'), { what: 'the silent check' });
  await page.locator('.gear').click();
}

const row = () => page.locator('.settings .update-row');
const hints = () => page.locator('.settings .update-hint').allInnerTexts();

describe('the update row', () => {
  it('shows nothing after a silent check that found nothing, and the latest-release hint after a manual one', async () => {
    await openPanel();
    await page.locator('.update-btn', { hasText: 'Check for updates' }).waitFor();
    assert.deepEqual(await hints(), []);
    const answer = gate();
    server.handlers['plugin:updater|check'] = async () => {
      await answer.promise;
      return null;
    };
    await page.locator('.update-btn').click();
    const busy = page.locator('.update-btn', { hasText: 'Checking…' });
    await busy.waitFor();
    assert.equal(await busy.isDisabled(), true);
    answer.open();
    await page.locator('.update-hint', { hasText: "You're on the latest release." }).waitFor();
    assert.equal(await page.locator('.update-btn').innerText(), 'Check for updates');
  });

  it('shows a failed silent check in the error colour when the panel opens', async () => {
    await openPanel({ 'plugin:updater|check': () => new Reject('update check failed: Could not resolve host: <b>x</b>') });
    const error = page.locator('.update-hint.bad');
    await error.waitFor();
    assert.equal(await error.innerText(), 'update check failed: Could not resolve host: <b>x</b>');
    assert.equal(await page.locator('.settings b').count(), 0);
  });

  it('says, dim, that a build without a feed has no updates, and offers no check', async () => {
    await openPanel({ 'plugin:updater|check': () => new Reject('Updates are not set up for this build.') });
    const hint = page.locator('.update-hint', { hasText: 'Updates are not set up for this build.' });
    await hint.waitFor();
    assert.deepEqual(await hints(), ['Updates are not set up for this build.']);
    assert.equal(await hint.evaluate((e) => e.classList.contains('dim') && !e.classList.contains('bad')), true);
    assert.equal(await page.locator('.settings .bad').count(), 0);
    const button = row().locator('.update-btn');
    assert.equal(await button.innerText(), 'Check for updates');
    assert.equal(await button.isDisabled(), true);
    assert.equal(server.commands().filter((c) => c === 'plugin:updater|check').length, 1);
  });

  it('offers a found update, and after a failed install shows the text without the install button', async () => {
    await openPanel({
      'plugin:updater|check': () => UPDATE,
      'plugin:updater|download_and_install': () => new Reject('the update package was refused: the signature does not match the package'),
    });
    const install = page.locator('.update-btn.primary');
    await install.waitFor();
    assert.equal(await install.innerText(), 'Install v0.1.3');
    assert.deepEqual(await hints(), ['Update available — restart to apply.']);
    await install.click();
    await page.locator('.update-hint.bad').waitFor();
    assert.equal(await page.locator('.update-hint.bad').innerText(), 'the update package was refused: the signature does not match the package');
    assert.equal(await install.count(), 0);
    assert.equal(server.calls.find((c) => c.cmd === 'plugin:updater|download_and_install').args.rid, 4);
    assert.equal(server.commands().includes('plugin:process|restart'), false);
    // A manual check is the way back.
    await page.locator('.update-btn', { hasText: 'Check for updates' }).click();
    await install.waitFor();
  });

  it('asks for a restart by hand when the restart call returned', async () => {
    await page.clock.install();
    const handled = await recordAnswers(page);
    const answer = gate();
    await openPanel({
      'plugin:updater|check': () => UPDATE,
      'plugin:updater|download_and_install': async () => {
        await answer.promise;
        return null;
      },
      'plugin:process|restart': () => null,
    });
    await page.locator('.update-btn.primary').click();
    const installing = page.locator('.update-btn', { hasText: 'Installing…' });
    await installing.waitFor();
    assert.equal(await installing.isDisabled(), true);
    assert.equal(await page.locator('.update-btn.primary').count(), 0);
    answer.open();
    // The page's clock starts on the hint once the restart call's answer is in the page.
    await handled('plugin:process|restart');
    await page.clock.runFor(4000);
    assert.equal(await installing.count(), 1);
    const hint = page.locator('.update-row', { hasText: 'Restart the application to finish the update.' });
    await page.clock.runFor(1000);
    assert.equal(await hint.count(), 1);
    assert.equal(await page.locator('.update-btn').count(), 0);
  });
});
