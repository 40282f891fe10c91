// A fake 2D context for the map tests: it records each stroke, fill and text with
// the path it drew, so a test reads what a player would see drawn.

import { expect } from 'vitest';

/** A Path2D that keeps its commands, as the recording context reads them (for tests in node). */
export class RecordedPath {
  constructor() {
    this.cmds = [];
  }
  moveTo(x, y) {
    this.cmds.push(['M', x, y]);
  }
  lineTo(x, y) {
    this.cmds.push(['L', x, y]);
  }
  rect(x, y, w, h) {
    this.cmds.push(['R', x, y, w, h]);
  }
  arc(x, y, r) {
    this.cmds.push(['A', x, y, r]);
  }
  quadraticCurveTo(cx, cy, x, y) {
    this.cmds.push(['Q', cx, cy, x, y]);
  }
  closePath() {
    this.cmds.push(['Z']);
  }
  addPath(path) {
    this.cmds.push(...path.cmds);
  }
}
globalThis.Path2D ??= RecordedPath;

/** A context that records what is drawn: each stroke or fill with its path's commands. */
export function recordingContext() {
  const ops = [];
  const saved = [];
  let path = [];
  const ctx = {
    ops,
    lineWidth: 1,
    strokeStyle: '',
    fillStyle: '',
    globalAlpha: 1,
    beginPath: () => (path = []),
    moveTo: (x, y) => path.push(['M', x, y]),
    lineTo: (x, y) => path.push(['L', x, y]),
    rect: (x, y, w, h) => path.push(['R', x, y, w, h]),
    arc: (x, y, r) => path.push(['A', x, y, r]),
    quadraticCurveTo: (cx, cy, x, y) => path.push(['Q', cx, cy, x, y]),
    closePath: () => path.push(['Z']),
    stroke: (p) => ops.push({ op: 'stroke', style: ctx.strokeStyle, width: ctx.lineWidth, matrix: ctx.matrix, path: [...(p ? p.cmds : path)] }),
    fill: (p) => ops.push({ op: 'fill', style: ctx.fillStyle, alpha: ctx.globalAlpha, path: [...(p ? p.cmds : path)] }),
    fillText: (text, x, y) => ops.push({ op: 'text', text, x, y, style: ctx.fillStyle }),
    drawImage: (image, ...args) => ops.push({ op: 'image', image, args, alpha: ctx.globalAlpha }),
    fillRect: (...args) => ops.push({ op: 'fillRect', style: ctx.fillStyle, args }),
    clearRect: (...args) => ops.push({ op: 'clearRect', args }),
    // The current transform, as [a, b, c, d, e, f].
    matrix: [1, 0, 0, 1, 0, 0],
    setTransform: (...t) => (ctx.matrix = t.length === 1 ? [t[0].a, t[0].b, t[0].c, t[0].d, t[0].e, t[0].f] : t),
    // The current transform times (a, b, c, d, e, f), as a canvas composes them.
    transform: (a, b, c, d, e, f) => {
      const [A, B, C, D, E, F] = ctx.matrix;
      ctx.matrix = [A * a + C * b, B * a + D * b, A * c + C * d, B * c + D * d, A * e + C * f + E, B * e + D * f + F];
    },
    getTransform: () => {
      const [a, b, c, d, e, f] = ctx.matrix;
      return { a, b, c, d, e, f };
    },
    save: () => saved.push([ctx.globalAlpha, ctx.matrix]),
    restore: () => {
      const state = saved.pop();
      if (state) [ctx.globalAlpha, ctx.matrix] = state;
    },
  };
  return ctx;
}

/**
 * The segments of a stroke as [x0, y0, x1, y1] on the canvas (through the transform it
 * was stroked with), from its runs of a move and lines.
 */
export function segments(stroke) {
  const [a, b, c, d, e, f] = stroke.matrix ?? [1, 0, 0, 1, 0, 0];
  const out = [];
  let at = null;
  for (const [op, px, py] of stroke.path) {
    expect(['M', 'L']).toContain(op);
    const x = a * px + c * py + e;
    const y = b * px + d * py + f;
    if (op === 'L') {
      expect(at).not.toBeNull();
      out.push([at[0], at[1], x, y]);
    }
    at = [x, y];
  }
  return out;
}

/** A stroke's line width on the canvas (its transform scales, never stretches). */
export const canvasWidth = (stroke) => stroke.width * Math.hypot(stroke.matrix[0], stroke.matrix[1]);

/**
 * An OffscreenCanvas for node, until `uninstall`(): its contexts record, as the map's
 * does, and keep each image put on them ({op: 'put', args, data}); `made` lists the
 * canvases made.
 */
export function recordingOffscreenCanvas() {
  const made = [];
  globalThis.OffscreenCanvas = class {
    constructor(width, height) {
      this.width = width;
      this.height = height;
      made.push(this);
    }
    getContext() {
      this.ctx ??= Object.assign(recordingContext(), {
        canvas: this,
        createImageData: (w, h) => ({ width: w, height: h, data: new Uint8ClampedArray(4 * w * h) }),
        putImageData: (image, ...args) => this.ctx.ops.push({ op: 'put', args, data: Uint8ClampedArray.from(image.data) }),
      });
      return this.ctx;
    }
  };
  return { made, uninstall: () => delete globalThis.OffscreenCanvas };
}

/** A stand-in for a `PixelLayer` that records each sprite laid on it: {image, x, y}. */
export function recordingLayer() {
  const copies = [];
  return { copies, copy: (image, x, y) => copies.push({ image, x, y }) };
}
