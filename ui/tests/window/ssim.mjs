// The structural similarity of two screenshots: PNG files decoded here (8-bit
// grey, grey+alpha, RGB or RGBA, not interlaced, which is what the web view
// writes), compared in grey over 8×8 windows; 1 is identical.
import { inflateSync } from "node:zlib";

export function decodePng(bytes) {
  const signature = "89504e470d0a1a0a";
  if (bytes.subarray(0, 8).toString("hex") !== signature) throw new Error("not a PNG file");
  let width = 0, height = 0, depth = 0, color = 0, interlace = 0;
  const data = [];
  for (let at = 8; at < bytes.length; ) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString("latin1", at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      [depth, color] = [body[8], body[9]];
      interlace = body[12];
    } else if (type === "IDAT") {
      data.push(body);
    } else if (type === "IEND") {
      break;
    }
    at += 12 + length;
  }
  const channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[color];
  if (depth !== 8 || !channels || interlace !== 0) throw new Error(`unsupported PNG (depth ${depth}, colour ${color}, interlace ${interlace})`);
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else if (filter !== 0) throw new Error(`bad PNG filter ${filter}`);
      pixels[y * stride + x] = v & 0xff;
    }
  }
  const grey = new Float64Array(width * height);
  for (let i = 0; i < width * height; i++) {
    const p = i * channels;
    grey[i] = channels >= 3 ? 0.299 * pixels[p] + 0.587 * pixels[p + 1] + 0.114 * pixels[p + 2] : pixels[p];
  }
  return { width, height, grey };
}

/** The image with each region [x, y, width, height] painted black. */
export function maskRegions(image, regions) {
  const grey = Float64Array.from(image.grey);
  for (const [x, y, w, h] of regions) {
    const x0 = Math.max(0, Math.floor(x)), y0 = Math.max(0, Math.floor(y));
    const x1 = Math.min(image.width, Math.ceil(x + w)), y1 = Math.min(image.height, Math.ceil(y + h));
    for (let row = y0; row < y1; row++) grey.fill(0, row * image.width + x0, row * image.width + Math.max(x0, x1));
  }
  return { ...image, grey };
}

// The structural similarity of each 8×8 window of two pictures of one size,
// row by row, and the number of windows in a row.
function windowScores(first, second) {
  if (first.width !== second.width || first.height !== second.height) {
    throw new Error(`sizes differ: ${first.width}x${first.height} and ${second.width}x${second.height}`);
  }
  const c1 = (0.01 * 255) ** 2, c2 = (0.03 * 255) ** 2, n = 64;
  const scores = [];
  for (let y = 0; y + 8 <= first.height; y += 8) {
    for (let x = 0; x + 8 <= first.width; x += 8) {
      let sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (let dy = 0; dy < 8; dy++) {
        for (let dx = 0; dx < 8; dx++) {
          const i = (y + dy) * first.width + x + dx;
          const a = first.grey[i], b = second.grey[i];
          sa += a; sb += b; saa += a * a; sbb += b * b; sab += a * b;
        }
      }
      const ma = sa / n, mb = sb / n;
      const va = saa / n - ma * ma, vb = sbb / n - mb * mb, cov = sab / n - ma * mb;
      scores.push(((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2)));
    }
  }
  if (scores.length === 0) throw new Error("the screenshots are smaller than one window");
  return { scores, columns: Math.floor(first.width / 8) };
}

const mean = (scores) => scores.reduce((sum, v) => sum + v, 0) / scores.length;

/** The mean SSIM of the two pictures' windows; 1 is identical. */
export const ssim = (first, second) => mean(windowScores(first, second).scores);

// A window whose SSIM falls below this shows something else than before
// (text moved or gone, a control drawn differently); the noise of two
// honest drawings of one window (a glyph's edge, an icon's anti-aliasing)
// stays above it or changes a window here and there.
export const CHANGED_WINDOW = 0.9;

// The share of SCORES (0 to 1) that changed.
const changedOf = (scores) => scores.filter((v) => v < CHANGED_WINDOW).length / scores.length;

// The patches of changed windows among SCORES, each a set of windows that
// touch (side or corner), largest first: how many windows, and the box
// around them in pixels [x, y, width, height].
function regionsOf({ scores, columns }) {
  const rows = scores.length / columns;
  const seen = new Uint8Array(scores.length);
  const regions = [];
  for (let start = 0; start < scores.length; start++) {
    if (seen[start] || scores[start] >= CHANGED_WINDOW) continue;
    seen[start] = 1;
    let windows = 0, x0 = columns, y0 = rows, x1 = -1, y1 = -1;
    for (const stack = [start]; stack.length > 0; ) {
      const at = stack.pop();
      const x = at % columns, y = (at - x) / columns;
      windows += 1;
      [x0, y0, x1, y1] = [Math.min(x0, x), Math.min(y0, y), Math.max(x1, x), Math.max(y1, y)];
      for (let ny = Math.max(0, y - 1); ny <= Math.min(rows - 1, y + 1); ny++) {
        for (let nx = Math.max(0, x - 1); nx <= Math.min(columns - 1, x + 1); nx++) {
          const next = ny * columns + nx;
          if (seen[next] || scores[next] >= CHANGED_WINDOW) continue;
          seen[next] = 1;
          stack.push(next);
        }
      }
    }
    regions.push({ windows, box: [x0 * 8, y0 * 8, (x1 - x0 + 1) * 8, (y1 - y0 + 1) * 8] });
  }
  return regions.sort((a, b) => b.windows - a.windows);
}

// The most of a whole window's picture that may change between honest
// drawings, scattered: a quarter blanked changes 1.6% or more of the
// emptiest picture and a shift by 4 px about a tenth.
export const MAX_CHANGED_SHARE = 0.01;

// The most windows one patch of change may hold. The smallest control of
// the window, a title-bar glyph of 10 px, changes 4 windows when it is not
// drawn, a button or a line of text some dozens; two honest drawings, even
// on a loaded machine, differ in lone windows (an icon's anti-aliasing). A
// share of the whole picture cannot tell these apart: a missing button is
// under half a percent of it.
export const MAX_CHANGED_REGION = 2;

/**
 * Whether SHOT shows what PICTURE shows: no patch of more than `maxRegion`
 * changed windows, and at most `maxChanged` of all windows changed. Gives
 * the verdict, the changed share, the mean SSIM and the largest patch
 * (null when nothing changed).
 */
export function samePicture(shot, picture, { maxChanged = MAX_CHANGED_SHARE, maxRegion = MAX_CHANGED_REGION } = {}) {
  const scored = windowScores(shot, picture);
  const changed = changedOf(scored.scores);
  const similarity = mean(scored.scores);
  const largest = regionsOf(scored)[0] ?? null;
  return { same: changed <= maxChanged && (largest?.windows ?? 0) <= maxRegion, changed, similarity, largest };
}

/** A samePicture verdict in words: the changed share, the mean SSIM and where the largest patch is. */
export function describeChange({ changed, similarity, largest }) {
  const where = largest ? `, the largest patch ${largest.windows} squares at ${largest.box[0]},${largest.box[1]} (${largest.box[2]}×${largest.box[3]} px)` : "";
  return `${(changed * 100).toFixed(2)}% of it changed, mean SSIM ${similarity.toFixed(3)}${where}`;
}
