// The date field in three time zones: the stored instant shows at the zone's local
// time, and a picked local date is sent as the ticks of that instant in UTC. Adelaide
// has a half-hour offset (UTC+9:30, +10:30 from October to April), New York lies west
// of UTC (−5, −4 from March to November); between the stored date (March) and the
// picked ones (July, January) each of them changes its clocks once.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, defaultHandlers } from './harness.mjs';

// Ticks (100 ns since 1601-01-01 UTC) of the instants, counted independently.
const ZONES = [
  {
    zone: 'UTC',
    shown: ['2024-03-15T13:45', 'Mar 15, 2024, 1:45 PM'],
    july: 133643088000000000, // 2024-07-01 12:00 UTC
    january: 133814160000000000, // 2025-01-15 12:00 UTC
  },
  {
    zone: 'Australia/Adelaide',
    shown: ['2024-03-16T00:15', 'Mar 16, 2024, 12:15 AM'],
    july: 133642746000000000, // 2024-07-01 02:30 UTC
    january: 133813782000000000, // 2025-01-15 01:30 UTC
  },
  {
    zone: 'America/New_York',
    shown: ['2024-03-15T09:45', 'Mar 15, 2024, 9:45 AM'],
    july: 133643232000000000, // 2024-07-01 16:00 UTC
    january: 133814340000000000, // 2025-01-15 17:00 UTC
  },
];

for (const { zone, shown, july, january } of ZONES) {
  describe(`the date field in ${zone}`, () => {
    let browser;
    let server;
    before(async () => {
      browser = await launchBrowser({ timezoneId: zone });
      server = await startServer(defaultHandlers());
    });
    after(async () => {
      await server.close();
      await browser.close();
    });

    it('shows the stored instant at local time and sends a picked local date as its UTC ticks', async () => {
      const page = await browser.context.newPage();
      await page.goto(server.url);
      await page.locator('.saves button', { hasText: 'Mars Base' }).click();
      await page.locator('.overview').waitFor();
      const field = page.locator('.date-field');
      assert.equal(await field.inputValue(), shown[0]);
      assert.equal((await page.locator('.stored-date').innerText()).trim(), shown[1]);

      await field.fill('2024-07-01T12:00');
      assert.equal((await page.locator('[data-row=ticks]').innerText()).trim(), String(july));
      await field.fill('2025-01-15T12:00');
      assert.equal((await page.locator('[data-row=ticks]').innerText()).trim(), String(january));
      assert.equal(await field.inputValue(), '2025-01-15T12:00');

      await page.locator('.save-btn').click();
      await page.locator('.toast-ok').waitFor();
      const apply = server.calls.find((c) => c.cmd === 'cmd_apply_edits');
      assert.equal(
        apply.raw,
        `{"cmd":"cmd_apply_edits","args":{"edits":[{"kind":"SetWorldTime","date_time_ticks":${january},"days_past":null}]}}`,
      );
      await page.close();
    });
  });
}
