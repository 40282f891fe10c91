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
