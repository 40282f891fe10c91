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
    stroke: (p) => ops.push({ op: 'stroke', style: ctx.strokeStyle, width: ctx.lineWidth, path: [...(p ? p.cmds : path)] }),
    fill: (p) => ops.push({ op: 'fill', style: ctx.fillStyle, alpha: ctx.globalAlpha, path: [...(p ? p.cmds : path)] }),
    fillText: (text, x, y) => ops.push({ op: 'text', text, x, y, style: ctx.fillStyle }),
    drawImage: (image, ...args) => ops.push({ op: 'image', image, args, alpha: ctx.globalAlpha }),
    fillRect: (...args) => ops.push({ op: 'fillRect', style: ctx.fillStyle, args }),
    clearRect: (...args) => ops.push({ op: 'clearRect', args }),
    transform: [1, 0, 0, 1, 0, 0],
    setTransform: (...t) => (ctx.transform = t.length === 1 ? [t[0].a, t[0].b, t[0].c, t[0].d, t[0].e, t[0].f] : t),
    getTransform: () => {
      const [a, b, c, d, e, f] = ctx.transform;
      return { a, b, c, d, e, f };
    },
    save: () => saved.push([ctx.globalAlpha, ctx.transform]),
    restore: () => {
      const state = saved.pop();
      if (state) [ctx.globalAlpha, ctx.transform] = state;
    },
  };
  return ctx;
}

/** The segments of a stroke as [x0, y0, x1, y1], from its runs of a move and lines. */
export function segments(stroke) {
  const out = [];
  let at = null;
  for (const [op, x, y] of stroke.path) {
    expect(['M', 'L']).toContain(op);
    if (op === 'L') {
      expect(at).not.toBeNull();
      out.push([at[0], at[1], x, y]);
    }
    at = [x, y];
  }
  return out;
}
