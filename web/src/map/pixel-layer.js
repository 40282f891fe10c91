// A layer of the page's own pixels, laid over a map's canvas in one copy. Where WebKit
// draws on the CPU each canvas call costs about a microsecond whatever it draws, so the
// thousands of small discs and squares of a map frame cost several times more as calls
// than as pixels the page blends itself.
//
// What is drawn between `begin` and `lay` lies over what the map drew before and under
// what it draws after, each piece source-over in the order drawn, as the canvas would lay
// them. The pieces are only noted as they come; `lay` blends them front to back, the
// last drawn first, each under what lies above it, which gives the same pixels. So a
// pixel that what lies above has covered all but a 255th of is passed over, and a piece
// all of whose 8 × 8 tiles are so covered is not even looked at: a zoomed-out map lays
// thousands of dots on the same few thousand pixels, most of them hidden. Then `lay`
// turns the part drawn on into an image, puts it on a canvas off the page and copies it
// over the map at full opacity.
//
// The pixels are premultiplied RGBA words in the byte order of an ImageData (r, g, b, a
// from the lowest address), kept signed: WebKit's optimised code leaves a loop that
// stores words of 2^31 and above.

import { cpuCanvas } from './canvas.js';

// Where the bytes r, g, b and a of a pixel go in its word.
const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
const [R_SHIFT, G_SHIFT, B_SHIFT, A_SHIFT] = LITTLE_ENDIAN ? [0, 8, 16, 24] : [24, 16, 8, 0];

/** The premultiplied word of a colour with channels 0 to 255 and opacity `a` 0 to 1. */
export function premultipliedWord(r, g, b, a) {
  const alpha = Math.round(a * 255);
  return (
    (Math.round((r * alpha) / 255) << R_SHIFT) |
    (Math.round((g * alpha) / 255) << G_SHIFT) |
    (Math.round((b * alpha) / 255) << B_SHIFT) |
    (alpha << A_SHIFT)
  );
}

/**
 * A sprite for `copy` from RGBA bytes as a canvas's getImageData gives them (not
 * premultiplied): {words, side, runs}, a square `side` pixels wide, and per row the first
 * column it paints and the one after its last (0 and 0 for a row it leaves empty).
 */
export function spriteOfBytes(bytes, side) {
  const words = new Int32Array(side * side);
  const runs = new Int32Array(2 * side);
  for (let r = 0; r < side; r++) {
    let first = side;
    let last = -1;
    for (let c = 0; c < side; c++) {
      const i = r * side + c;
      const a = bytes[4 * i + 3];
      if (a === 0) continue;
      words[i] = premultipliedWord(bytes[4 * i], bytes[4 * i + 1], bytes[4 * i + 2], a / 255);
      if (first === side) first = c;
      last = c;
    }
    if (last >= 0) [runs[2 * r], runs[2 * r + 1]] = [first, last + 1];
  }
  return { words, side, runs };
}

// A canvas drawn by the CPU, as the map's own is, that sprites are painted on.
let scratch = null;

/**
 * What makes sprites at `scale` canvas pixels per CSS pixel: (side, paint) → a sprite
 * `side` CSS pixels wide that `paint`(ctx) drew in CSS pixels, as the canvas draws it.
 */
export function spritesAt(scale) {
  return (side, paint) => {
    scratch ??= cpuCanvas(1, 1);
    const px = Math.max(1, Math.round(side * scale));
    // A new size also sets the context's state back.
    scratch.canvas.width = px;
    scratch.canvas.height = px;
    scratch.ctx.setTransform(scale, 0, 0, scale, 0, 0);
    paint(scratch.ctx);
    return spriteOfBytes(scratch.ctx.getImageData(0, 0, px, px).data, px);
  };
}

// 255 / alpha, for turning premultiplied channels back.
const UNPREMULTIPLY = Float64Array.from({ length: 256 }, (_, a) => (a === 0 ? 0 : 255 / a));

// Pixels per side of the tiles whose coverage is counted.
const TILE = 8;
const TILE_SHIFT = 3;
// An opacity from which what lies under a pixel can change it by at most a 255th.
const COVERED = 254;

export class PixelLayer {
  width = 0;
  height = 0;
  // The canvas pixels per CSS pixel of the frame (its transform's scale) and its offset.
  #scale = 1;
  #dx = 0;
  #dy = 0;
  #words = new Int32Array(0);
  #image = null;
  #imageWords = null;
  #canvas = null;
  // Per tile, how many of its pixels, in rows from its top left, are known to be covered,
  // and how many it has.
  #tilesW = 0;
  #covered = new Uint8Array(0);
  #tilePixels = new Uint8Array(0);
  // The pieces drawn since `begin`, in order: a sprite's corner in canvas pixels, or for
  // null in `#sprites` the squares of `#squareSets`[x].
  #n = 0;
  #xs = new Int32Array(1024);
  #ys = new Int32Array(1024);
  #sprites = [];
  #squareSets = [];
  // The bounds drawn on since `begin`, in canvas pixels: left and top inclusive.
  #left = 0;
  #top = 0;
  #right = 0;
  #bottom = 0;

  /**
   * Makes the buffers for a canvas of width × height pixels, if not made yet: made with
   * the first frame that draws on the layer, their megabytes of fresh memory would cost
   * that frame tens of milliseconds, so a map calls this while its data is on its way.
   */
  prepare(width, height) {
    if (!(width > 0 && height > 0) || (width === this.width && height === this.height)) return;
    this.width = width;
    this.height = height;
    this.#canvas = cpuCanvas(width, height);
    this.#image = this.#canvas.ctx.createImageData(width, height);
    this.#imageWords = new Int32Array(this.#image.data.buffer, this.#image.data.byteOffset, width * height);
    this.#words = new Int32Array(width * height);
    this.#tilesW = Math.ceil(width / TILE);
    const tilesH = Math.ceil(height / TILE);
    this.#covered = new Uint8Array(this.#tilesW * tilesH);
    this.#tilePixels = new Uint8Array(this.#tilesW * tilesH);
    for (let ty = 0; ty < tilesH; ty++) {
      for (let tx = 0; tx < this.#tilesW; tx++) {
        this.#tilePixels[ty * this.#tilesW + tx] = Math.min(TILE, width - tx * TILE) * Math.min(TILE, height - ty * TILE);
      }
    }
    // The map lays its squares once a frame.
    this.#squareSets = [squareSet(width, height)];
    // Fresh memory is mapped as it is first written, which costs several milliseconds a
    // megabyte where page faults are slow: written now, not in the first frame.
    this.#words.fill(0);
    this.#imageWords.fill(0);
    for (const cover of this.#squareSets[0].cover) cover.fill(0);
    this.#canvas.ctx.putImageData(this.#image, 0, 0);
    this.#empty();
  }

  /** Starts a frame over `ctx`'s canvas, in the CSS pixels its transform maps (scaled, never turned). */
  begin(ctx) {
    this.prepare(ctx.canvas.width, ctx.canvas.height);
    const t = ctx.getTransform();
    this.#scale = t.a;
    this.#dx = t.e;
    this.#dy = t.f;
    this.#empty();
    return this;
  }

  #empty() {
    this.#n = 0;
    this.#sprites.length = 0;
    for (const set of this.#squareSets) set.used = false;
    this.#left = this.width;
    this.#top = this.height;
    this.#right = 0;
    this.#bottom = 0;
  }

  #grow(left, top, right, bottom) {
    if (left < this.#left) this.#left = left;
    if (top < this.#top) this.#top = top;
    if (right > this.#right) this.#right = right;
    if (bottom > this.#bottom) this.#bottom = bottom;
  }

  #note(sprite, x, y) {
    if (this.#n === this.#xs.length) {
      const xs = new Int32Array(2 * this.#n);
      const ys = new Int32Array(2 * this.#n);
      xs.set(this.#xs);
      ys.set(this.#ys);
      this.#xs = xs;
      this.#ys = ys;
    }
    this.#xs[this.#n] = x;
    this.#ys[this.#n] = y;
    this.#sprites[this.#n] = sprite;
    this.#n++;
  }

  /**
   * Lays a sprite ({words, side}, premultiplied, made at this layer's scale) over the
   * layer with its top left corner at CSS point (x, y), which lands on the nearest
   * canvas pixel.
   */
  copy(sprite, x, y) {
    const { side } = sprite;
    const x0 = Math.round(x * this.#scale + this.#dx);
    const y0 = Math.round(y * this.#scale + this.#dy);
    if (!(x0 + side > 0 && y0 + side > 0 && x0 < this.width && y0 < this.height)) return;
    this.#note(sprite, x0, y0);
    this.#grow(x0 > 0 ? x0 : 0, y0 > 0 ? y0 : 0, x0 + side < this.width ? x0 + side : this.width, y0 + side < this.height ? y0 + side : this.height);
  }

  /**
   * The squares of the lists `sets` (x and z interleaved, in world metres) in the
   * colours `colours` ({r, g, b, a}), the first list under the second, laid over the
   * layer: each square, `side` CSS pixels wide and centred on its point, covers each
   * pixel by the share of it that it overlaps, accumulated as squares filled opaque on a
   * layer of their own would be, which then goes on at the colour's opacity. A square
   * whose centre lies more than `margin` CSS pixels off the canvas is skipped.
   */
  squares(view, sets, colours, side, margin) {
    const { width, height } = this;
    if (!(width > 0) || !(height > 0)) return;
    let set = this.#squareSets.find((q) => !q.used);
    if (!set) {
      set = squareSet(width, height);
      this.#squareSets.push(set);
    }
    const s = this.#scale;
    const kx = s * view.k;
    const bx = s * (view.ox - side / 2) + this.#dx;
    const by = s * (view.oy - side / 2) + this.#dy;
    const w = s * side;
    const hw = w / 2;
    const m = s * margin;
    let left = width;
    let top = height;
    let right = 0;
    let bottom = 0;
    for (let c = 0; c < sets.length; c++) {
      const cover = set.cover[c];
      const xz = sets[c];
      for (let i = 0; i < xz.length; i += 2) {
        const px = bx + xz[i] * kx;
        const py = by - xz[i + 1] * kx;
        if (!(px + hw >= -m && px + hw <= width + m && py + hw >= -m && py + hw <= height + m)) continue;
        const x0 = px > 0 ? px : 0;
        const x1 = px + w < width ? px + w : width;
        const y0 = py > 0 ? py : 0;
        const y1 = py + w < height ? py + w : height;
        if (!(x0 < x1) || !(y0 < y1)) continue;
        const c0 = Math.floor(x0);
        const c1 = Math.ceil(x1);
        const r0 = Math.floor(y0);
        const r1 = Math.ceil(y1);
        for (let r = r0; r < r1; r++) {
          const dy = (y1 < r + 1 ? y1 : r + 1) - (y0 > r ? y0 : r);
          const row = r * width;
          for (let col = c0; col < c1; col++) {
            const share = dy * ((x1 < col + 1 ? x1 : col + 1) - (x0 > col ? x0 : col));
            const v = cover[row + col];
            cover[row + col] = v + ((share * (255 - v) + 0.5) | 0);
          }
        }
        if (c0 < left) left = c0;
        if (c1 > right) right = c1;
        if (r0 < top) top = r0;
        if (r1 > bottom) bottom = r1;
      }
    }
    if (right <= left || bottom <= top) return;
    Object.assign(set, { used: true, colours, left, top, right, bottom });
    this.#note(null, this.#squareSets.indexOf(set), 0);
    this.#grow(left, top, right, bottom);
  }

  /** Copies what was drawn since `begin` over `ctx`'s canvas and leaves the layer empty. */
  lay(ctx) {
    const left = this.#left;
    const top = this.#top;
    const right = this.#right;
    const bottom = this.#bottom;
    if (right <= left || bottom <= top) {
      this.#empty();
      return;
    }
    const { width, height } = this;
    const words = this.#words;
    const covered = this.#covered;
    const tilePixels = this.#tilePixels;
    const tilesW = this.#tilesW;
    for (let p = this.#n - 1; p >= 0; p--) {
      const sprite = this.#sprites[p];
      const x0 = this.#xs[p];
      if (sprite === null) {
        const set = this.#squareSets[x0];
        composeSquaresUnder(words, width, set.cover, set.colours, set.left, set.top, set.right, set.bottom);
        continue;
      }
      const y0 = this.#ys[p];
      const side = sprite.side;
      const c0 = x0 < 0 ? -x0 : 0;
      const r0 = y0 < 0 ? -y0 : 0;
      const c1 = x0 + side > width ? width - x0 : side;
      const r1 = y0 + side > height ? height - y0 : side;
      if (tilesCovered(words, width, covered, tilePixels, tilesW, x0 + c0, y0 + r0, x0 + c1, y0 + r1)) continue;
      layUnder(words, width, sprite, x0, y0, c0, r0, c1, r1);
    }
    unpremultiply(words, this.#imageWords, width, left, top, right, bottom);
    for (let ty = top >> TILE_SHIFT, ty1 = (bottom - 1) >> TILE_SHIFT; ty <= ty1; ty++) {
      covered.fill(0, ty * tilesW + (left >> TILE_SHIFT), ty * tilesW + ((right - 1) >> TILE_SHIFT) + 1);
    }
    const w = right - left;
    const h = bottom - top;
    this.#canvas.ctx.putImageData(this.#image, 0, 0, left, top, w, h);
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.drawImage(this.#canvas.canvas, left, top, w, h, left, top, w, h);
    ctx.restore();
    this.#empty();
  }
}

// What a call of `squares` fills for `lay`: per colour the share of each pixel covered,
// in 255ths, as a layer holds it.
function squareSet(width, height) {
  return { used: false, cover: [new Uint8Array(width * height), new Uint8Array(width * height)] };
}

// Whether every tile that the pixels x0 to x1 and y0 to y1 (exclusive) touch is covered.
// What is covered stays covered until `lay` is done, so a tile's pixels are looked at
// from the first not yet known to be covered, and each at most once a frame.
function tilesCovered(words, width, covered, tilePixels, tilesW, x0, y0, x1, y1) {
  const tx1 = (x1 - 1) >> TILE_SHIFT;
  for (let ty = y0 >> TILE_SHIFT, ty1 = (y1 - 1) >> TILE_SHIFT; ty <= ty1; ty++) {
    for (let tx = x0 >> TILE_SHIFT; tx <= tx1; tx++) {
      const t = ty * tilesW + tx;
      const all = tilePixels[t];
      let k = covered[t];
      if (k === all) continue;
      // The tile's pixels, row after row: a tile at the right edge is narrower.
      const left = tx << TILE_SHIFT;
      const across = width - left < TILE ? width - left : TILE;
      const top = ty << TILE_SHIFT;
      for (; k < all; k++) {
        const r = (k / across) | 0;
        if (((words[(top + r) * width + left + k - r * across] >> A_SHIFT) & 255) < COVERED) break;
      }
      covered[t] = k;
      if (k < all) return false;
    }
  }
  return true;
}

// The sprite's columns c0 to c1 and rows r0 to r1 (exclusive), with its corner at (x0,
// y0), laid under what the layer holds: each channel the layer's plus the sprite's times
// 1 - the layer's opacity, two channels at a time (r and b, g and a, 16 bits apart) in
// one multiply each; the opacity is taken in 256ths (255 as 256), which is within a
// 255th of dividing by 255 and exact for an empty pixel. Only each row's run of pixels
// that the sprite paints is visited, and of it only the pixels not yet covered.
function layUnder(dst, width, { words: src, side, runs }, x0, y0, c0, r0, c1, r1) {
  for (let r = r0; r < r1; r++) {
    const from = runs[2 * r] > c0 ? runs[2 * r] : c0;
    const to = runs[2 * r + 1] < c1 ? runs[2 * r + 1] : c1;
    let d = (y0 + r) * width + x0 + from;
    let s = r * side + from;
    for (let c = from; c < to; c++, d++, s++) {
      const dw = dst[d];
      const da = (dw >> A_SHIFT) & 255;
      if (da >= COVERED) continue;
      const sw = src[s];
      if (sw === 0) continue;
      const inv = 255 - da + ((255 - da) >> 7);
      const rb = (((Math.imul(sw & 0xff00ff, inv) + 0x800080) | 0) >>> 8) & 0xff00ff;
      const ga = (((Math.imul((sw >> 8) & 0xff00ff, inv) + 0x800080) | 0) >>> 8) & 0xff00ff;
      dst[d] = (dw + (rb | (ga << 8))) | 0;
    }
  }
}

// Over the bounds: the upper colour laid over the lower at the share each covers times
// the colour's opacity, premultiplied and laid under what the layer holds; the covered
// shares are left at 0 for the next frame.
function composeSquaresUnder(words, width, [under, over], [lower, upper], left, top, right, bottom) {
  const { r: ur, g: ug, b: ub, a: ua } = upper;
  const { r: lr, g: lg, b: lb, a: la } = lower;
  for (let r = top; r < bottom; r++) {
    for (let i = r * width + left, end = r * width + right; i < end; i++) {
      const u = under[i];
      const o = over[i];
      if (u === 0 && o === 0) continue;
      under[i] = 0;
      over[i] = 0;
      const dw = words[i];
      const da = (dw >> A_SHIFT) & 255;
      if (da >= COVERED) continue;
      const ao = (o / 255) * ua;
      const au = (u / 255) * la * (1 - ao);
      // What lies above lets 1 - its opacity through; every value lies in 0 to 255, so
      // adding a half and truncating rounds it.
      const t = (255 - da) / 255;
      words[i] =
        (dw +
          ((((ur * ao + lr * au) * t + 0.5) | 0) << R_SHIFT) +
          ((((ug * ao + lg * au) * t + 0.5) | 0) << G_SHIFT) +
          ((((ub * ao + lb * au) * t + 0.5) | 0) << B_SHIFT) +
          (((((ao + au) * t) * 255 + 0.5) | 0) << A_SHIFT)) |
        0;
    }
  }
}

// The layer's words over the bounds as an ImageData's (not premultiplied), and the
// layer's words there set back to 0.
function unpremultiply(words, out, width, left, top, right, bottom) {
  for (let r = top; r < bottom; r++) {
    const start = r * width + left;
    const end = r * width + right;
    for (let i = start; i < end; i++) {
      const w = words[i];
      const a = (w >> A_SHIFT) & 255;
      if (a === 255 || a === 0) {
        out[i] = a === 0 ? 0 : w;
        continue;
      }
      const f = UNPREMULTIPLY[a];
      out[i] =
        ((((w >> R_SHIFT) & 255) * f + 0.5) << R_SHIFT) |
        ((((w >> G_SHIFT) & 255) * f + 0.5) << G_SHIFT) |
        ((((w >> B_SHIFT) & 255) * f + 0.5) << B_SHIFT) |
        (a << A_SHIFT);
    }
    words.fill(0, start, end);
  }
}
