// What the map scenarios read off a page: canvas pixels, a settled frame, and the
// bridge's answers held back or rewritten on their way to the page.

/** RGBA of the backing store of the canvas under `selector` at a backing pixel. */
export function backingPixel(page, selector, x, y) {
  return page.locator(selector).evaluate(
    (c, [px, py]) => [...c.getContext('2d').getImageData(Math.round(px), Math.round(py), 1, 1).data],
    [x, y],
  );
}

/** How many backing pixels in a box pass a colour test (a function body on r, g, b, a). */
export function countPixels(page, selector, box, test) {
  return page.locator(selector).evaluate(
    (c, [b, t]) => {
      const f = new Function('r', 'g', 'b', 'a', `return ${t};`);
      const d = c.getContext('2d').getImageData(Math.round(b.x), Math.round(b.y), Math.round(b.w), Math.round(b.h)).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (f(d[i], d[i + 1], d[i + 2], d[i + 3])) n++;
      return n;
    },
    [box, test],
  );
}

/** After two animation frames: whatever was asked to redraw has drawn. */
export function nextFrame(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

/**
 * Moves the mouse to a page point and resolves once the page has had the move's
 * pointermove and run what it set off. Chromium hands mouse moves to the page with its
 * next frame, after the move was acknowledged: a hover read right after `page.mouse.move`
 * may still be the one before it. The point must differ from where the mouse stands, or
 * there is no move to wait for.
 */
export async function moveMouse(page, x, y) {
  await page.evaluate(() => {
    window.__velmoraMoved = new Promise((r) => window.addEventListener('pointermove', () => setTimeout(r, 0), { once: true, capture: true }));
  });
  await page.mouse.move(x, y);
  await page.evaluate(() => window.__velmoraMoved);
}

/** Holds the answer to `cmd` until the returned function is called. */
export async function holdAnswer(page, cmd) {
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/__ipc', async (route) => {
    if (!(route.request().postData() ?? '').includes(cmd)) return route.continue();
    const response = await route.fetch();
    await held;
    await route.fulfill({ response });
  });
  return release;
}

/** Rewrites the answer envelope of `cmd` with `edit` before the page sees it. */
export async function rewriteAnswer(page, cmd, edit) {
  await page.route('**/__ipc', async (route) => {
    if (!(route.request().postData() ?? '').includes(cmd)) return route.continue();
    const response = await route.fetch();
    let envelope = JSON.parse(await response.text());
    // A large answer is kept and read from its address: read it here, and hand the page
    // the edited value in the reply itself.
    if (envelope.ok && typeof envelope.address === 'string') {
      const kept = await fetch(new URL(envelope.address, route.request().url()));
      envelope = { ok: true, value: await kept.json() };
    }
    edit(envelope);
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(envelope) });
  });
}
