// The one view transform of both maps: world metres (x right, z up) to CSS pixels
// of the canvas and back, with pan and zoom. World height never enters it.

export const MIN_METRES_PER_PIXEL = 0.05;
export const MAX_METRES_PER_PIXEL = 50;
export const WHEEL_ZOOM_BASE = 1.1;
export const BUTTON_ZOOM_FACTOR = 1.4;

/** A fresh viewport; the pixel ratio is taken once, at least 1. */
export function createViewport({
  centerX = 0,
  centerZ = 0,
  metresPerPixel = 1,
  panX = 0,
  panY = 0,
  pixelRatio = 1,
} = {}) {
  return { centerX, centerZ, metresPerPixel, panX, panY, pixelRatio: Math.max(1, pixelRatio || 1) };
}

/** The window's device pixel ratio as the maps use it. */
export function screenPixelRatio(win = globalThis.window) {
  const r = win && Number(win.devicePixelRatio);
  return r > 1 ? r : 1;
}

export function toScreen(vp, x, z, W, H) {
  return [W / 2 + vp.panX + (x - vp.centerX) / vp.metresPerPixel, H / 2 + vp.panY - (z - vp.centerZ) / vp.metresPerPixel];
}

export function toWorld(vp, sx, sy, W, H) {
  return [vp.centerX + (sx - (W / 2 + vp.panX)) * vp.metresPerPixel, vp.centerZ - (sy - (H / 2 + vp.panY)) * vp.metresPerPixel];
}

export function clampScale(m) {
  return Math.min(MAX_METRES_PER_PIXEL, Math.max(MIN_METRES_PER_PIXEL, m));
}

/**
 * Wheel zoom about the cursor (canvas CSS pixels): the world point under it stays
 * under it. A positive deltaY (scrolling down) zooms out.
 */
export function wheelZoom(vp, cursorX, cursorY, deltaY, W, H) {
  const [wx, wz] = toWorld(vp, cursorX, cursorY, W, H);
  const f = WHEEL_ZOOM_BASE ** (-deltaY / 100);
  vp.metresPerPixel = clampScale(vp.metresPerPixel / f);
  const [sx, sy] = toScreen(vp, wx, wz, W, H);
  vp.panX += cursorX - sx;
  vp.panY += cursorY - sy;
}

/** The "+" button: the pan stays, so the centre point keeps its place. */
export function zoomIn(vp) {
  vp.metresPerPixel = Math.max(MIN_METRES_PER_PIXEL, vp.metresPerPixel / BUTTON_ZOOM_FACTOR);
}

export function zoomOut(vp) {
  vp.metresPerPixel = Math.min(MAX_METRES_PER_PIXEL, vp.metresPerPixel * BUTTON_ZOOM_FACTOR);
}

/** The scale label's text. */
export function scaleText(metresPerPixel) {
  return `${metresPerPixel.toFixed(2)} m/px`;
}

/**
 * What one frame draws with: the canvas size and the transform as a scale and an
 * offset, so markers map thousands of points without a call per point. `toScreen`
 * is the same transform as a function.
 */
export function frameView(vp, W, H) {
  const k = 1 / vp.metresPerPixel;
  const fixed = { ...vp };
  const view = {
    W,
    H,
    metresPerPixel: vp.metresPerPixel,
    centerX: vp.centerX,
    centerZ: vp.centerZ,
    k,
    // screen x = ox + x * k, screen y = oy - z * k
    ox: W / 2 + vp.panX - vp.centerX * k,
    oy: H / 2 + vp.panY + vp.centerZ * k,
    toScreen: (x, z) => toScreen(fixed, x, z, W, H),
  };
  return view;
}
