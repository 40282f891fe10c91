// The canvas edge of the maps: the backing store, the frame set-up, and the
// listeners a map needs on its canvas element.

export const FRAME_FILL = 'rgba(0, 0, 0, 0.85)';

/**
 * Sizes the backing store to CSS size × pixel ratio, scales the context to CSS
 * pixels, clears and fills it. Returns the CSS size, or null (drawing nothing)
 * while the canvas has no area, so a hidden map keeps its last backing store.
 */
export function beginFrame(canvas, ctx, pixelRatio) {
  const W = canvas.clientWidth;
  const H = canvas.clientHeight;
  if (!(W > 0) || !(H > 0)) return null;
  const bw = Math.round(W * pixelRatio);
  const bh = Math.round(H * pixelRatio);
  if (canvas.width !== bw) canvas.width = bw;
  if (canvas.height !== bh) canvas.height = bh;
  ctx.setTransform(pixelRatio, 0, 0, pixelRatio, 0, 0);
  ctx.clearRect(0, 0, W, H);
  ctx.fillStyle = FRAME_FILL;
  ctx.fillRect(0, 0, W, H);
  return { W, H };
}

/** The canvas point of a pointer or wheel event, with the canvas's CSS size. */
export function canvasPoint(canvas, e) {
  const rect = canvas.getBoundingClientRect();
  return { x: e.clientX - rect.left, y: e.clientY - rect.top, W: rect.width, H: rect.height };
}

/**
 * Captures the pointer for a press. A refused capture (a pointer the browser no
 * longer tracks) only means the gesture ends when the pointer leaves the canvas.
 */
export function capturePointer(canvas, e) {
  try {
    canvas.setPointerCapture(e.pointerId);
  } catch {
    // the press goes on without capture
  }
}

export function releasePointer(canvas, e) {
  if (canvas.hasPointerCapture(e.pointerId)) canvas.releasePointerCapture(e.pointerId);
}

/**
 * Attaches a resize observer and a wheel listener that takes the page's scroll
 * away; returns the function that detaches both.
 */
export function attachCanvas(canvas, { onResize, onWheel }) {
  const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(() => onResize()) : null;
  observer?.observe(canvas);
  const wheel = (e) => {
    e.preventDefault();
    onWheel(e);
  };
  canvas.addEventListener('wheel', wheel, { passive: false });
  return () => {
    observer?.disconnect();
    canvas.removeEventListener('wheel', wheel);
  };
}

/**
 * A canvas off the page drawn by the CPU, as the Ores map's own is: {canvas, ctx}. A
 * copy between two such canvases stays in memory.
 */
export function cpuCanvas(width, height) {
  const canvas = new OffscreenCanvas(width, height);
  return { canvas, ctx: canvas.getContext('2d', { willReadFrequently: true }) };
}

/** Numbers in [0, 1) from `seed`, the same each time: what a timing sample is drawn from. */
export function sampleNumbers(seed) {
  let state = seed >>> 0;
  return () => (state = (Math.imul(state, 1103515245) + 12345) >>> 0) / 4294967296;
}

/**
 * Of `ways`, the one that draws fastest: `draw`(way) draws a sample with it. Each way
 * draws once to warm up; then, in turn, each draws twice on the clock `now`, three
 * times over, and its fastest turn counts (a turn that another thread or the collector
 * slowed down does not decide). The two engines that show the page differ several
 * times over, each way round, in what their CPU-drawn canvases do fast: the window's
 * WebKit fills paths slowly and copies images and rectangles quickly, and Chromium the
 * other way about. So a map times its ways once on the engine it runs in and keeps the
 * faster.
 */
export function fasterWay(ways, draw, now = () => performance.now()) {
  for (const way of ways) draw(way);
  const fastest = ways.map(() => Infinity);
  for (let turn = 0; turn < 3; turn++) {
    ways.forEach((way, w) => {
      const t0 = now();
      draw(way);
      draw(way);
      fastest[w] = Math.min(fastest[w], now() - t0);
    });
  }
  return ways[fastest.indexOf(Math.min(...fastest))];
}
