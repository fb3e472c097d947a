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
// row by row.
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
  return scores;
}

/** The mean SSIM of the two pictures' windows; 1 is identical. */
export function ssim(first, second) {
  const scores = windowScores(first, second);
  return scores.reduce((sum, v) => sum + v, 0) / scores.length;
}

// A window whose SSIM falls below this shows something else than before
// (text moved or gone, a control drawn differently); the noise of two
// honest drawings of one window (a fading scroll bar, a glyph's edge) stays
// above it.
export const CHANGED_WINDOW = 0.9;

/** The share of the windows (0 to 1) that changed between the pictures. */
export function changedShare(first, second) {
  const scores = windowScores(first, second);
  return scores.filter((v) => v < CHANGED_WINDOW).length / scores.length;
}

// The most of a whole window's picture that may change between honest
// drawings: on a loaded machine two drawings of one window differ in at most
// 0.65% of it (a scroll bar shown or not, the edges of icons), while a
// quarter blanked changes 1.6% or more of the emptiest picture and a shift
// by 4 px about a tenth. A mean over the whole picture cannot tell: its empty
// stretches keep the mean above 0.9 through both.
export const MAX_CHANGED_SHARE = 0.01;

/**
 * Whether SHOT shows what PICTURE shows: at most `maxChanged` of its windows
 * changed. Gives the verdict, the changed share and the mean SSIM.
 */
export function samePicture(shot, picture, maxChanged = MAX_CHANGED_SHARE) {
  const changed = changedShare(shot, picture);
  return { same: changed <= maxChanged, changed, similarity: ssim(shot, picture) };
}
