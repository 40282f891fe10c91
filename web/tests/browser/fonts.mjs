// The page's text in fonts of different metrics, forced by a style the test injects, so
// a layout is checked in each whatever the machine's font matching would pick for the
// page's own font stack. scripts/install-deps.sh installs the three.

/** Each with the monospace font of its family, for the page's monospace text. */
export const FONTS = [
  { sans: 'DejaVu Sans', mono: 'DejaVu Sans Mono' },
  { sans: 'Liberation Sans', mono: 'Liberation Mono' },
  { sans: 'Nimbus Sans', mono: 'Nimbus Mono PS' },
];

/** The style sheet that puts the page's text in the given fonts. */
export function fontStyle({ sans, mono }) {
  return `:root, button, input, select, textarea { font-family: '${sans}' !important; }
code, .mono { font-family: '${mono}' !important; }`;
}

// Runs in the page: the names of the families that are not installed. A family that is
// not there falls back to the generic one after it, so the text is as wide with it as
// without it, against a serif and against a monospace fallback alike.
function missingFamilies(families) {
  const ctx = document.createElement('canvas').getContext('2d');
  const width = (font) => {
    ctx.font = font;
    return ctx.measureText('mmmmmmmmmmlliWQ@#0123456789').width;
  };
  return families.filter((f) =>
    ['serif', 'monospace'].every((generic) => width(`72px '${f}', ${generic}`) === width(`72px ${generic}`)),
  );
}

/** Puts the open page's text in `font`; throws when one of its families is not installed. */
export async function forceFont(page, font) {
  const missing = await page.evaluate(missingFamilies, [font.sans, font.mono]);
  if (missing.length > 0) {
    throw new Error(`not installed: ${missing.join(', ')} (scripts/install-deps.sh installs the test fonts)`);
  }
  await page.addStyleTag({ content: fontStyle(font) });
}

/**
 * Records every error event of the page's window, a ResizeObserver loop among them
 * (Chromium reports that to the window's error handlers but not to the console). Call
 * before the page is opened; returns a reader of the messages.
 */
export async function recordWindowErrors(page) {
  await page.addInitScript(() => {
    const seen = (window.__velmoraWindowErrors = []);
    window.addEventListener('error', (e) => seen.push(e.message));
  });
  return () => page.evaluate(() => window.__velmoraWindowErrors.slice());
}
