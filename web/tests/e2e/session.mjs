// One browser page on a fresh fake home served by the real back end, for the
// scenarios that edit and save: it records the edit lists the page sends and
// the page's console errors.

import { launchBrowser } from '../browser/harness.mjs';
import { startBridge } from './bridge.mjs';

export async function openSession(browser, homeArgs) {
  const bridge = await startBridge({ homeArgs });
  const page = await browser.context.newPage();
  const errors = [];
  const applied = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => {
    if (r.method() !== 'POST' || !r.url().endsWith('/__ipc')) return;
    const body = r.postData() ?? '';
    if (body.includes('"cmd_apply_edits"')) applied.push(body);
  });
  return {
    bridge,
    page,
    errors,
    /** The raw text of each edit list sent to cmd_apply_edits, oldest first. */
    applied,
    async openSave(name) {
      await page.goto(bridge.url);
      await page.locator('.saves button', { hasText: name }).click();
      await page.locator('.overview').waitFor();
    },
    async openTab(id, root) {
      await page.locator(`.tabs [data-tab="${id}"]`).click();
      await page.locator(root).waitFor();
    },
    /**
     * Presses Save and waits for the page to show the saved save again. The list
     * tabs read the world's detail again after a save and the old view stays on
     * screen until then: text typed into it would be lost when the new one
     * replaces it, so this waits for that read's answer too.
     */
    async save(root) {
      const reloaded = page.waitForResponse(
        (r) => r.url().endsWith('/__ipc') && (r.request().postData() ?? '').includes('"cmd_load_world_detail"'),
      );
      reloaded.catch(() => {});
      await page.locator('.save-btn').click();
      await page.locator('.save-toast, .save-error').first().waitFor();
      const failed = await page.locator('.save-error').count();
      if (failed) throw new Error(`save failed: ${await page.locator('.save-error').innerText()}`);
      await reloaded;
      await page.locator(root).waitFor();
    },
    pendingText: () => page.locator('.pending-count').innerText(),
    badge: (tab) => page.locator(`.tabs [data-tab="${tab}"] .tab-badge`),
    async close() {
      await page.close();
      await bridge.close();
    },
  };
}

/** The edits of a cmd_apply_edits request body, as the text the page wrote. */
export function editsText(body) {
  const head = '{"cmd":"cmd_apply_edits","args":{"edits":';
  if (!body.startsWith(head) || !body.endsWith('}}')) throw new Error(`unexpected request: ${body}`);
  return body.slice(head.length, -2);
}

/** The text of an edit list written with its keys in the order given. */
export const editList = (...edits) => JSON.stringify(edits);

export { launchBrowser };
