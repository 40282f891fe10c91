import { describe, it, expect } from 'vitest';
import {
  createViewport,
  toScreen,
  toWorld,
  wheelZoom,
  zoomIn,
  zoomOut,
  frameView,
  scaleText,
} from '../../src/map/viewport.js';
import { createRedrawScheduler } from '../../src/map/scheduler.js';
import { shadeHeightmap, elevationRamp, clampByte, NO_HEIGHT } from '../../src/map/hillshade.js';
import { contourSpacing, isMajorLevel, drawContours } from '../../src/map/contours.js';
import { niceScaleLength, scaleBar } from '../../src/map/scalebar.js';
import {
  drawStructureSquares,
  drawPlayerMarker,
  structureSide,
  SQUARES_AS_PATH,
  rgbaOf,
} from '../../src/map/markers.js';
import { PixelLayer } from '../../src/map/pixel-layer.js';
import { mulberry32 } from './seeded.js';
import { recordingContext, recordingOffscreenCanvas, segments, canvasWidth } from './recording-context.js';

describe('viewport', () => {
  it('toWorld inverts toScreen over random viewports', () => {
    const rnd = mulberry32(7);
    for (let i = 0; i < 500; i++) {
      const vp = createViewport({
        centerX: (rnd() - 0.5) * 8000,
        centerZ: (rnd() - 0.5) * 8000,
        metresPerPixel: 0.05 + rnd() * 49.95,
        panX: (rnd() - 0.5) * 4000,
        panY: (rnd() - 0.5) * 4000,
      });
      const W = 1 + Math.floor(rnd() * 2000);
      const H = 1 + Math.floor(rnd() * 2000);
      const x = (rnd() - 0.5) * 4096;
      const z = (rnd() - 0.5) * 4096;
      const [sx, sy] = toScreen(vp, x, z, W, H);
      const [bx, bz] = toWorld(vp, sx, sy, W, H);
      expect(bx).toBeCloseTo(x, 6);
      expect(bz).toBeCloseTo(z, 6);
    }
  });

  it('puts x to the right and z up, the centre at the middle plus the pan', () => {
    const vp = createViewport({ centerX: 100, centerZ: 50, metresPerPixel: 2, panX: 10, panY: -20 });
    expect(toScreen(vp, 100, 50, 800, 600)).toEqual([410, 280]);
    expect(toScreen(vp, 120, 50, 800, 600)).toEqual([420, 280]);
    expect(toScreen(vp, 100, 70, 800, 600)).toEqual([410, 270]);
    // The frame's scale-and-offset form agrees with toScreen.
    const view = frameView(vp, 800, 600);
    expect([view.ox + 120 * view.k, view.oy - 70 * view.k]).toEqual([420, 270]);
  });

  it('keeps the world point under the cursor while the wheel zooms', () => {
    const rnd = mulberry32(11);
    for (let i = 0; i < 200; i++) {
      const vp = createViewport({
        centerX: (rnd() - 0.5) * 2000,
        centerZ: (rnd() - 0.5) * 2000,
        metresPerPixel: 0.1 + rnd() * 20,
        panX: (rnd() - 0.5) * 300,
        panY: (rnd() - 0.5) * 300,
      });
      const cx = rnd() * 900;
      const cy = rnd() * 700;
      const before = toWorld(vp, cx, cy, 900, 700);
      const m = vp.metresPerPixel;
      const deltaY = (rnd() - 0.5) * 600;
      wheelZoom(vp, cx, cy, deltaY, 900, 700);
      expect(vp.metresPerPixel).toBeCloseTo(m / 1.1 ** (-deltaY / 100), 9);
      const after = toWorld(vp, cx, cy, 900, 700);
      expect(after[0]).toBeCloseTo(before[0], 6);
      expect(after[1]).toBeCloseTo(before[1], 6);
    }
  });

  it('clamps wheel and button zoom to 0.05 and 50 metres per pixel', () => {
    const vp = createViewport({ metresPerPixel: 1 });
    wheelZoom(vp, 10, 10, -100000, 100, 100);
    expect(vp.metresPerPixel).toBe(0.05);
    zoomIn(vp);
    expect(vp.metresPerPixel).toBe(0.05);
    wheelZoom(vp, 10, 10, 100000, 100, 100);
    expect(vp.metresPerPixel).toBe(50);
    zoomOut(vp);
    expect(vp.metresPerPixel).toBe(50);
    // Scrolling down zooms out.
    const v2 = createViewport({ metresPerPixel: 1 });
    wheelZoom(v2, 0, 0, 100, 100, 100);
    expect(v2.metresPerPixel).toBeCloseTo(1.1, 12);
  });

  it('zooms by 1.4 with the buttons and leaves the pan alone', () => {
    const vp = createViewport({ metresPerPixel: 1, panX: 30, panY: -4 });
    zoomIn(vp);
    expect(vp.metresPerPixel).toBeCloseTo(1 / 1.4, 12);
    zoomOut(vp);
    zoomOut(vp);
    expect(vp.metresPerPixel).toBeCloseTo(1.4, 12);
    expect([vp.panX, vp.panY]).toEqual([30, -4]);
    expect(scaleText(1.4)).toBe('1.40 m/px');
  });

  it('takes a pixel ratio of at least 1', () => {
    expect(createViewport({ pixelRatio: 0.5 }).pixelRatio).toBe(1);
    expect(createViewport({ pixelRatio: 2 }).pixelRatio).toBe(2);
  });
});

describe('redraw scheduler', () => {
  it('draws once per animation frame however many requests arrive', () => {
    const frames = [];
    let draws = 0;
    const s = createRedrawScheduler(
      () => draws++,
      (cb) => frames.push(cb),
      () => {},
    );
    s.request();
    s.request();
    s.request();
    expect(frames.length).toBe(1);
    expect(s.pending).toBe(true);
    frames.shift()();
    expect(draws).toBe(1);
    expect(s.pending).toBe(false);
    s.request();
    expect(frames.length).toBe(1);
    s.stop();
    frames.shift()();
    expect(draws).toBe(1);
    s.request();
    expect(frames.length).toBe(0);
  });

  it('records a scheduled frame and its draw on an installed probe, so a reader can tell none is pending', () => {
    const frames = [];
    const s = createRedrawScheduler(
      () => {},
      (cb) => frames.push(cb),
      () => {},
    );
    globalThis.__velmoraMapProbe = [];
    try {
      const kinds = () => globalThis.__velmoraMapProbe.map((p) => p.kind);
      s.request();
      s.request();
      expect(kinds()).toEqual(['request']);
      frames.shift()();
      s.request();
      expect(kinds()).toEqual(['request', 'frame', 'request']);
      frames.shift()();
      expect(kinds().at(-1)).toBe('frame');
    } finally {
      delete globalThis.__velmoraMapProbe;
    }
  });
});

describe('hillshade', () => {
  // The light of the rule: azimuth 315°, altitude 45°.
  const L = [-0.5, Math.SQRT1_2, 0.5];
  const shadeOf = (gx, gz) => Math.max(0.15, (-gx * L[0] + L[1] - gz * L[2]) / Math.sqrt(gx * gx + 1 + gz * gz));
  const STOPS = [
    [0, [42, 50, 62]],
    [0.55, [128, 110, 90]],
    [1, [205, 195, 180]],
  ];
  function ramp(t) {
    if (t <= 0) return STOPS[0][1];
    if (t >= 1) return STOPS[2][1];
    const i = t < 0.55 ? 0 : 1;
    const [t0, a] = STOPS[i];
    const [t1, b] = STOPS[i + 1];
    return a.map((v, k) => v + ((b[k] - v) * (t - t0)) / (t1 - t0));
  }
  const pixel = (t, shade) => [...ramp(t).map((v) => Math.min(255, Math.max(0, Math.trunc(v * shade)))), 255];

  function shade(hm) {
    const rgba = new Uint8ClampedArray(hm.width * hm.height * 4);
    shadeHeightmap(hm, rgba);
    const px = (c, imageRow) => [...rgba.slice((imageRow * hm.width + c) * 4, (imageRow * hm.width + c) * 4 + 4)];
    return px;
  }
  const grid = (width, height, f, extra = {}) => {
    const heights = [];
    for (let r = 0; r < height; r++) for (let c = 0; c < width; c++) heights.push(f(c, r));
    const data = heights.filter((h) => h !== NO_HEIGHT);
    return {
      width,
      height,
      cell_meters: 8,
      min_y: data.length ? Math.min(...data) : 0,
      max_y: data.length ? Math.max(...data) : 0,
      heights,
      ...extra,
    };
  };

  it('lights a flat map evenly at the first ramp stop (height range of 1)', () => {
    const px = shade(grid(3, 3, () => 120));
    const flat = pixel(0, Math.SQRT1_2);
    expect(flat).toEqual([29, 35, 43, 255]);
    for (let c = 0; c < 3; c++) for (let r = 0; r < 3; r++) expect(px(c, r)).toEqual(flat);
  });

  it('leaves a no-data cell transparent and gives its neighbours no slope from it', () => {
    const px = shade(grid(3, 3, (c, r) => (c === 1 && r === 1 ? NO_HEIGHT : 50)));
    expect(px(1, 1)).toEqual([0, 0, 0, 0]);
    for (const [c, r] of [[0, 0], [1, 0], [2, 2], [0, 1]]) expect(px(c, r)).toEqual(pixel(0, Math.SQRT1_2));
  });

  it('pins the slope on a ramp along x, with the edge columns repeating themselves', () => {
    // h = 10 c on 8 m cells: inside, gx = 4 · 20 / 64 · 4 = 5; at the edges half that.
    const px = shade(grid(5, 3, (c) => 10 * c));
    for (let r = 0; r < 3; r++) {
      expect(px(2, r)).toEqual(pixel(20 / 40, shadeOf(5, 0)));
      expect(px(0, r)).toEqual(pixel(0, shadeOf(2.5, 0)));
      expect(px(4, r)).toEqual(pixel(1, shadeOf(2.5, 0)));
    }
    expect(px(2, 1)).toEqual([75, 65, 55, 255]);
    // Falling towards x: the slope turns away from the light, down to the floor of 0.15.
    const down = shade(grid(5, 3, (c) => 40 - 10 * c));
    expect(down(2, 1)).toEqual(pixel(0.5, 0.15));
  });

  it('pins the slope on a ramp along z (rows), whose gradient counts south minus north', () => {
    // h = 10 r: gz = (4 h(r-1) - 4 h(r+1)) / 64 · 4 = -5 inside.
    const px = shade(grid(3, 5, (c, r) => 10 * r));
    // Data row 2 is image row 2 (5 rows); data row 0 is the bottom image row.
    expect(px(1, 2)).toEqual(pixel(0.5, shadeOf(0, -5)));
    expect(px(1, 4)).toEqual(pixel(0, shadeOf(0, -2.5)));
    expect(px(1, 0)).toEqual(pixel(1, shadeOf(0, -2.5)));
  });

  it('flips the rows so the largest z is at the top', () => {
    const px = shade(grid(1, 2, (c, r) => (r === 0 ? 0 : 10)));
    // A 1 x 2 map: each cell's neighbours clamp to the two cells; gz = ±(4·0 - 4·10)/64·4.
    expect(px(0, 0)).toEqual(pixel(1, shadeOf(0, -2.5)));
    expect(px(0, 1)).toEqual(pixel(0, shadeOf(0, -2.5)));
  });

  it('ramps the colour between its stops and clamps bytes', () => {
    expect(elevationRamp(-3)).toEqual([42, 50, 62]);
    expect(elevationRamp(0.55)).toEqual([128, 110, 90]);
    expect(elevationRamp(7)).toEqual([205, 195, 180]);
    const mid = elevationRamp(0.775);
    expect(mid[0]).toBeCloseTo(166.5, 9);
    expect(mid[1]).toBeCloseTo(152.5, 9);
    expect(mid[2]).toBeCloseTo(135, 9);
    expect([clampByte(-1), clampByte(0.9), clampByte(254.99), clampByte(300)]).toEqual([0, 0, 254, 255]);
  });
});

describe('contours', () => {
  it('picks the spacing from the scale', () => {
    const table = [
      [0.05, 2],
      [0.4, 4],
      [1, 10],
      [3, 25],
      [4, 50],
      [10, 100],
      [13, 200],
      [50, 200],
    ];
    for (const [m, s] of table) expect([m, contourSpacing(m, true)]).toEqual([m, s]);
    expect(contourSpacing(1, false)).toBe(0);
  });

  it('marks major levels at five spacings and at every 100 m', () => {
    const majors = (spacing, levels) => levels.filter((l) => isMajorLevel(l, spacing));
    expect(majors(4, [4, 20, 40, 60, 96, 100, 104, 120])).toEqual([20, 40, 60, 100, 120]);
    expect(majors(50, [50, 100, 150, 200, 250, 300, 350, 400, 450, 500])).toEqual([100, 200, 250, 300, 400, 500]);
    expect(majors(200, [200, 400, 600])).toEqual([200, 400, 600]);
    expect(majors(2, [-10, -2, 0])).toEqual([-10, 0]);
  });

  // Cells of 1 m from the origin; the view maps world (x, z) to (50 + x - 1, 50 - z + 1).
  const view = frameView(createViewport({ centerX: 1, centerZ: 1, metresPerPixel: 1 }), 100, 100);
  const map = (width, height, f) => {
    const heights = [];
    for (let r = 0; r < height; r++) for (let c = 0; c < width; c++) heights.push(f(c, r));
    const data = heights.filter((h) => h !== NO_HEIGHT);
    return {
      width,
      height,
      cell_meters: 1,
      world_origin_x: 0,
      world_origin_z: 0,
      min_y: data.reduce((a, b) => Math.min(a, b)),
      max_y: data.reduce((a, b) => Math.max(a, b)),
      heights,
    };
  };

  it('draws a plane as straight lines at each level, minor and major in two strokes', () => {
    const ctx = recordingContext();
    // h = 10 c: levels 5, 10, 15, 20 at spacing 5; a level equal to a corner height
    // crosses nothing (corners count only when above it), and 25 would be major.
    drawContours(ctx, map(3, 3, (c) => 10 * c), view, 5);
    expect(ctx.ops.map((o) => [o.op, o.style, o.width])).toEqual([['stroke', 'rgba(255, 255, 255, 0.10)', 0.5]]);
    const segs = segments(ctx.ops[0]).sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    expect(segs).toEqual([
      [49.5, 50, 49.5, 49],
      [49.5, 51, 49.5, 50],
      [50.5, 50, 50.5, 49],
      [50.5, 51, 50.5, 50],
    ]);
    // Spacing 50 over 0..260: 50 and 150 minor; 100, 200 and 250 major.
    const major = recordingContext();
    drawContours(major, map(3, 2, (c) => [0, 120, 260][c]), view, 50);
    expect(major.ops.map((o) => [o.style, o.width, segments(o).length])).toEqual([
      ['rgba(255, 255, 255, 0.10)', 0.5, 2],
      ['rgba(255, 255, 255, 0.22)', 0.7, 3],
    ]);
  });

  it('strokes a line across a row of squares as one run', () => {
    const ctx = recordingContext();
    // h = 10 r: level 5 crosses each square of the row from its left side to its right.
    drawContours(ctx, map(4, 2, (c, r) => 10 * r), view, 5);
    expect(ctx.ops[0].path.map(([op]) => op)).toEqual(['M', 'L', 'L', 'L']);
    const segs = segments(ctx.ops[0]);
    expect(segs.map(([x0, , x1]) => x1 - x0)).toEqual([1, 1, 1]);
    expect(new Set(segs.flatMap(([, y0, , y1]) => [y0, y1])).size).toBe(1);
  });

  it('cuts off the two high corners of a saddle', () => {
    const a = recordingContext();
    // (0,0) and (1,1) high: case 9, Lf–T and B–R.
    drawContours(a, map(2, 2, (c, r) => (c === r ? 10 : 0)), view, 5);
    expect(segments(a.ops[0])).toEqual([
      [49, 50.5, 49.5, 51],
      [49.5, 50, 50, 50.5],
    ]);
    const b = recordingContext();
    // (1,0) and (0,1) high: case 6, T–R and Lf–B.
    drawContours(b, map(2, 2, (c, r) => (c !== r ? 10 : 0)), view, 5);
    expect(segments(b.ops[0])).toEqual([
      [49.5, 51, 50, 50.5],
      [49, 50.5, 49.5, 50],
    ]);
  });

  it('draws every segment of a frame however many, and none of the frame before', () => {
    // A 40 x 40 checkerboard of 0 and 10 at spacing 5: every square is a saddle with
    // two segments, 3042 in all, over four tiles.
    const many = recordingContext();
    drawContours(many, map(40, 40, (c, r) => ((c + r) % 2 ? 10 : 0)), view, 5);
    const segs = segments(many.ops[0]);
    expect(segs.length).toBe(39 * 39 * 2);
    // Each segment lies within one square, and each square holds two.
    const perSquare = new Map();
    for (const [x0, y0, x1, y1] of segs) {
      const [wx, wz] = [(x0 + x1) / 2 - 49, 51 - (y0 + y1) / 2];
      const [c, r] = [Math.floor(wx), Math.floor(wz)];
      const [left, bottom] = view.toScreen(c, r);
      const [right, top] = view.toScreen(c + 1, r + 1);
      for (const x of [x0, x1]) expect(x >= left && x <= right).toBe(true);
      for (const y of [y0, y1]) expect(y >= top && y <= bottom).toBe(true);
      perSquare.set(`${c},${r}`, (perSquare.get(`${c},${r}`) ?? 0) + 1);
    }
    expect([perSquare.size, new Set(perSquare.values())]).toEqual([39 * 39, new Set([2])]);
    const next = recordingContext();
    drawContours(next, map(2, 2, (c, r) => (c === r ? 10 : 0)), view, 5);
    expect(segments(next.ops[0]).length).toBe(2);
  });

  it('keeps the lines of a heightmap at a spacing, and finds them anew at another', () => {
    const plain = map(3, 3, (c) => 10 * c);
    let reads = 0;
    const hm = { ...plain, heights: new Proxy(plain.heights, { get: (t, k) => (typeof k === 'string' && /^\d+$/.test(k) && reads++, t[k]) }) };
    const drawn = (spacing) => {
      const ctx = recordingContext();
      reads = 0;
      drawContours(ctx, hm, view, spacing);
      return [ctx.ops.flatMap(segments).length, reads > 0];
    };
    // Levels 5 and 15, in both rows of squares; then the same lines with no height read.
    expect(drawn(5)).toEqual([4, true]);
    expect(drawn(5)).toEqual([4, false]);
    // Levels 2 to 8 over the first column of squares and 12 to 18 over the second.
    expect(drawn(2)).toEqual([16, true]);
  });

  it('skips squares with a no-data corner and flat maps', () => {
    const ctx = recordingContext();
    drawContours(ctx, map(3, 2, (c, r) => (c === 0 && r === 0 ? NO_HEIGHT : 10 * c)), view, 5);
    // Only the square from column 1 to 2 remains: level 15 once.
    expect(segments(ctx.ops[0])).toEqual([[50.5, 51, 50.5, 50]]);
    const flat = recordingContext();
    drawContours(flat, map(3, 3, () => 7), view, 2);
    expect(flat.ops).toEqual([]);
    const off = recordingContext();
    drawContours(off, map(3, 3, (c) => c), view, 0);
    expect(off.ops).toEqual([]);
  });

  it('finds and strokes the lines of the tiles of 32 x 32 squares in view only', () => {
    // A 400 x 400 ramp of 1 m cells (3 m per column) seen through a 40 x 30 px window
    // at 1 m/px; at spacing 2 every square holds exactly one level.
    const big = map(400, 400, (c) => 3 * c);
    const v = frameView(createViewport({ centerX: 200, centerZ: 100, metresPerPixel: 1 }), 40, 30);
    const ctx = recordingContext();
    drawContours(ctx, big, v, 2);
    const segs = ctx.ops.flatMap(segments);
    // Visible x 180..220, z 85..115, squares 179..221 and 84..116 with one on each side:
    // the tiles of columns 160..223 and rows 64..127.
    const xs = segs.flatMap((s) => [s[0], s[2]]).map((sx) => sx - 20 + 200);
    const zs = segs.flatMap((s) => [s[1], s[3]]).map((sy) => 100 - (sy - 15));
    expect([Math.min(...xs) >= 160, Math.max(...xs) <= 224]).toEqual([true, true]);
    expect([Math.min(...zs), Math.max(...zs)]).toEqual([64, 128]);
    expect(segs.length).toBe(64 * 64);
    // Lines go on the canvas at their width whatever the scale.
    const zoomed = recordingContext();
    drawContours(zoomed, big, frameView(createViewport({ centerX: 200, centerZ: 100, metresPerPixel: 0.25 }), 40, 30), 2);
    expect(zoomed.ops.map(canvasWidth)).toEqual([0.5, 0.7]);
    // A view wholly beside the grid draws nothing.
    const away = recordingContext();
    drawContours(away, big, frameView(createViewport({ centerX: -500, centerZ: 100, metresPerPixel: 1 }), 40, 30), 2);
    expect(away.ops).toEqual([]);
  });
});

describe('scale bar', () => {
  it('rounds to 1, 2 or 5 times a power of ten', () => {
    const table = [
      [0.05, 5, 100],
      [0.25, 20, 80],
      [0.4, 50, 125],
      [1, 100, 100],
      [4, 500, 125],
      [50, 5000, 100],
    ];
    for (const [m, metres, px] of table) {
      const bar = scaleBar(m);
      expect([m, bar.metres]).toEqual([m, metres]);
      expect(bar.pixels).toBeCloseTo(px, 9);
    }
    expect([0.5, 1, 1.49, 1.5, 3.49, 3.5, 7.49, 7.5, 100, 149, 1000].map(niceScaleLength)).toEqual([
      1, 1, 1, 2, 2, 5, 5, 10, 100, 100, 1000,
    ]);
  });
});

describe('markers', () => {
  const view = frameView(createViewport({ metresPerPixel: 1 }), 200, 100);

  it('culls structures 10 px off the canvas and batches them per colour', () => {
    const ctx = recordingContext();
    const structures = [
      { x: 0, z: 0, is_frame: true },
      { x: 5, z: 5, is_frame: false },
      { x: 110, z: 0, is_frame: false }, // 10 px past the right edge: kept
      { x: 111, z: 0, is_frame: true }, // 11 px past: culled
      { x: 0, z: 61, is_frame: false }, // 11 px above the top: culled
      { x: null, z: 0, is_frame: false }, // not a position
    ];
    drawStructureSquares(ctx, view, structures, 'F', 'O');
    expect(ctx.ops.map((o) => [o.style, o.path.length])).toEqual([
      ['O', 2],
      ['F', 1],
    ]);
    // 1.5 / 1 m/px gives 2 px squares centred on the point.
    expect(ctx.ops[1].path[0]).toEqual(['R', 99, 49, 2, 2]);
    expect([structureSide(0.1), structureSide(0.5), structureSide(10)]).toEqual([6, 3, 2]);
  });

  it('or paints them as pixels on a layer, each covering the share of a pixel it overlaps, in one copy', () => {
    const { made, uninstall } = recordingOffscreenCanvas();
    try {
      const ctx = Object.assign(recordingContext(), { canvas: { width: 400, height: 200 } });
      ctx.setTransform(2, 0, 0, 2, 0, 0); // a pixel ratio of 2
      const layer = new PixelLayer();
      const structures = [
        { x: 0, z: 0, is_frame: false }, // canvas pixels 198 to 202 by 98 to 102
        { x: 0.5, z: 0, is_frame: true }, // 199 to 203, over the first
        { x: 10.25, z: 0, is_frame: false }, // 218.5 to 222.5
        { x: 12.25, z: 0, is_frame: false }, // 222.5 to 226.5: pixel 222 is half of each
        { x: 0, z: 61, is_frame: false }, // culled
      ];
      layer.begin(ctx);
      drawStructureSquares(ctx, view, structures, 'rgba(255,200,0,0.55)', 'rgba(255, 255, 255, 0.32)', layer);
      expect(ctx.ops).toEqual([]);
      layer.lay(ctx);
      expect(made.map((c) => [c.width, c.height])).toEqual([[400, 200]]);
      const put = made[0].ctx.ops.at(-1);
      // Only what the squares cover is put, and laid on untransformed at full opacity.
      expect([put.op, put.args]).toEqual(['put', [0, 0, 198, 98, 29, 4]]);
      expect(ctx.ops.map((o) => [o.op, o.image === made[0], o.alpha, o.args])).toEqual([['image', true, 1, [198, 98, 29, 4, 198, 98, 29, 4]]]);
      expect(ctx.matrix).toEqual([2, 0, 0, 2, 0, 0]);
      const pixel = (data, x, y) => [...data.subarray(4 * (y * 400 + x), 4 * (y * 400 + x) + 4)];
      // 0.55 of the frame colour over 0.32 of white: opacity 0.694, the colour weighted
      // (the layer keeps its pixels premultiplied, so a channel may differ by one).
      const both = [255, (200 * 0.55 + 255 * 0.144) / 0.694, (255 * 0.144) / 0.694, 0.694 * 255];
      const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 1);
      const expected = [
        [pixel(put.data, 198, 100), [255, 255, 255, 82]], // white alone
        [pixel(put.data, 200, 99), both],
        [pixel(put.data, 202, 101), [255, 200, 0, 140]], // the frame alone
        [pixel(put.data, 218, 100), [255, 255, 255, 41]], // half of a white square
        [pixel(put.data, 222, 100), [255, 255, 255, 61]], // half of each of two: three quarters, as on a layer
        [pixel(put.data, 223, 100), [255, 255, 255, 82]],
        [pixel(put.data, 216, 100), [0, 0, 0, 0]], // between squares
      ];
      for (const [got, want] of expected) expect([got, near(got, want)]).toEqual([got, true]);
      // Painted again elsewhere, nothing of the first frame is left in what is put.
      layer.begin(ctx);
      drawStructureSquares(ctx, view, [{ x: 1, z: 0, is_frame: false }], 'rgba(255,200,0,0.55)', 'rgba(255, 255, 255, 0.32)', layer);
      layer.lay(ctx);
      const again = made[0].ctx.ops.at(-1);
      expect(again.args).toEqual([0, 0, 200, 98, 4, 4]);
      expect(pixel(again.data, 200, 99)).toEqual([255, 255, 255, 82]);
      // A colour that is not rgb() or rgba() is filled as paths, under what the layer lays.
      const named = Object.assign(recordingContext(), { canvas: { width: 400, height: 200 } });
      layer.begin(named);
      drawStructureSquares(named, view, structures, 'gold', 'white', layer);
      expect(named.ops.map((o) => [o.op, o.style])).toEqual([
        ['fill', 'white'],
        ['fill', 'gold'],
      ]);
    } finally {
      uninstall();
    }
    expect(['rgba(1, 2, 3, 0.5)', 'rgb(1,2,3)', 'rgba(1, 2, 3)', 'rgb(1, 2, 3, 0.5)', '#fff'].map(rgbaOf)).toEqual([
      { r: 1, g: 2, b: 3, a: 0.5 },
      { r: 1, g: 2, b: 3, a: 1 },
      null,
      null,
      null,
    ]);
  });

  it('draws the player marker unless it is 20 px off the canvas', () => {
    const ctx = recordingContext();
    drawPlayerMarker(ctx, view, 0, 0);
    expect(ctx.ops.map((o) => [o.style, o.width])).toEqual([
      ['rgb(80, 220, 240)', 2],
      ['rgb(80, 220, 240)', 1.5],
    ]);
    expect(ctx.ops[0].path).toEqual([
      ['M', 92, 50],
      ['L', 108, 50],
      ['M', 100, 42],
      ['L', 100, 58],
    ]);
    const far = recordingContext();
    drawPlayerMarker(far, view, 121, 0);
    expect(far.ops).toEqual([]);
  });

  it('draws no marker for a player without a position', () => {
    // The records write a coordinate that is not finite as null.
    for (const [x, z] of [[null, null], [null, 0], [0, null], [undefined, undefined]]) {
      const ctx = recordingContext();
      drawPlayerMarker(ctx, view, x, z);
      expect(ctx.ops, JSON.stringify([x, z])).toEqual([]);
    }
  });
});

