// @vitest-environment node
// The screenshot comparison of the window test: PNG files made and read back
// by Debian's python3 with PIL (the independent decoder), in every colour type and with
// every row filter that PIL's encoder picks; SSIM 1 for the same picture,
// lower for a changed one. The committed window pictures, changed by
// ImageMagick as a broken page would change them (a quarter blanked, the
// whole shifted by 4 px, one control not drawn), are told apart from
// themselves, and a few specks such as two honest drawings differ in are not.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, describe, expect, it } from "vitest";
// @ts-expect-error: a plain module of the window test
import { decodePng, describeChange, samePicture, ssim } from "../window/ssim.mjs";

const dir = mkdtempSync(join(tmpdir(), "kld-ssim-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

// Writes a 67×41 picture in MODE (a gradient with a square, noise seeded),
// returns its path and PIL's grey values of it.
function picture(mode: string, name: string, square = true): { path: string; grey: number[] } {
  const path = join(dir, name);
  const out = execFileSync("/usr/bin/python3", ["-c", `
import random, sys
from PIL import Image
mode, path, square = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
r = random.Random(4)
im = Image.new("RGBA", (67, 41))
for y in range(41):
    for x in range(67):
        v = (x * 3 + y * 5 + r.randrange(40)) % 256
        im.putpixel((x, y), (v, (v * 7) % 256, 255 - v, 200 + r.randrange(56)))
if square:
    for y in range(8, 24):
        for x in range(16, 40):
            im.putpixel((x, y), (250, 250, 250, 255))
im.convert(mode).save(path, optimize=True)
back = Image.open(path).convert("RGB")
print(" ".join(str(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]) for p in back.getdata()))
`, mode, path, square ? "1" : "0"], { encoding: "utf8" });
  return { path, grey: out.trim().split(" ").map(Number) };
}

describe("screenshot comparison", () => {
  it.each(["RGB", "RGBA", "L", "LA"])("decodes %s as PIL reads it", (mode) => {
    const { path, grey } = picture(mode, `${mode}.png`);
    const decoded = decodePng(readFileSync(path));
    expect([decoded.width, decoded.height]).toEqual([67, 41]);
    expect(grey.length).toBe(67 * 41);
    const worst = grey.reduce((m: number, v: number, i: number) => Math.max(m, Math.abs(v - decoded.grey[i])), 0);
    expect(worst).toBeLessThan(1.01);
  });

  it("is 1 for the same picture and lower when a part changes", () => {
    const a = decodePng(readFileSync(picture("RGB", "a.png").path));
    const b = decodePng(readFileSync(picture("RGB", "b.png", false).path));
    expect(ssim(a, a)).toBeCloseTo(1, 10);
    const changed = ssim(a, b);
    expect(changed).toBeLessThan(0.95);
    expect(changed).toBeGreaterThan(0);
  });

  it("refuses what it cannot compare", () => {
    expect(() => decodePng(Buffer.from("not a png"))).toThrow("not a PNG file");
    const a = decodePng(readFileSync(picture("RGB", "c.png").path));
    expect(() => ssim(a, { ...a, width: a.width - 1 })).toThrow("sizes differ");
  });
});

describe("whole-window pictures", () => {
  const here = join(dirname(fileURLToPath(import.meta.url)), "..", "window");
  const names = ["baseline.png", "recover-preview.png", "reconstruct-review.png"];
  // Written by ImageMagick with ARGS (convert's), read back.
  const made = (name: string, args: string[], out: string) => {
    execFileSync("convert", [join(here, name), ...args, `PNG24:${join(dir, out)}`]);
    return decodePng(readFileSync(join(dir, out)));
  };
  // The colour ImageMagick reads at x,y of the picture.
  const colourAt = (name: string, x: number, y: number) =>
    execFileSync("convert", [join(here, name), "-format", `%[pixel:p{${x},${y}}]`, "info:"], { encoding: "utf8" }).trim();
  const verdictOf = (name: string, args: string[]) => {
    const broken = made(name, args, `${name}-changed.png`);
    const verdict = samePicture(broken, decodePng(readFileSync(join(here, name))));
    return { verdict, words: `${name}: ${describeChange(verdict)}` };
  };

  // Each change as ImageMagick's convert arguments for a W×H picture.
  const half = (n: number) => Math.floor(n / 2);
  const quarter = (x: number, y: number, w: number, h: number, colour: string) => [
    "-fill", colour, "-draw", `rectangle ${x},${y} ${x + half(w) - 1},${y + half(h) - 1}`,
  ];
  const changes: [string, (w: number, h: number) => string[]][] = [];
  for (const colour of ["white", "black"]) {
    changes.push([`the top left quarter ${colour}`, (w, h) => quarter(0, 0, w, h, colour)]);
    changes.push([`the top right quarter ${colour}`, (w, h) => quarter(half(w), 0, w, h, colour)]);
    changes.push([`the bottom left quarter ${colour}`, (w, h) => quarter(0, half(h), w, h, colour)]);
    changes.push([`the bottom right quarter ${colour}`, (w, h) => quarter(half(w), half(h), w, h, colour)]);
  }
  changes.push(["shifted 4 px right", (w, h) => ["-splice", "4x0", "-crop", `${w}x${h}+0+0`, "+repage"]]);
  changes.push(["shifted 4 px down", (w, h) => ["-splice", "0x4", "-crop", `${w}x${h}+0+0`, "+repage"]]);

  it.each(names)("%s matches itself and no broken copy of it", (name) => {
    const picture = decodePng(readFileSync(join(here, name)));
    // Written again by ImageMagick, the same pixels.
    expect(samePicture(made(name, [], `${name}-copy.png`), picture)).toMatchObject({ same: true, changed: 0, largest: null });
    for (const [what, args] of changes) {
      const { verdict, words } = verdictOf(name, args(picture.width, picture.height));
      expect(verdict.same, `${what}, ${words}`).toBe(false);
    }
  });

  // One control painted over with the colour beside it, as a page that
  // fails to draw it shows: the box [x0, y0, x1, y1] (inclusive) and the
  // point the colour is taken from. The smallest is the title bar's close
  // glyph; most of these are under half a percent of the window.
  const erasures: [string, string, [number, number, number, number], [number, number]][] = [
    ["baseline.png", 'the "Start Quick Scan" button', [1258, 523, 1409, 552], [1245, 537]],
    ["baseline.png", 'the source row "PHOTOS (/media/photos)"', [232, 251, 1408, 277], [1415, 265]],
    ["baseline.png", 'the "Deep Scan" card', [399, 408, 558, 459], [600, 430]],
    ["baseline.png", 'the "Scan options" line', [232, 477, 1406, 494], [600, 472]],
    ["baseline.png", "the language selector", [1182, 10, 1301, 39], [1180, 20]],
    ["baseline.png", "the window's close glyph", [1408, 20, 1417, 29], [1395, 10]],
    ["recover-preview.png", 'the "Recover" button', [1336, 903, 1429, 932], [1330, 915]],
    ["reconstruct-review.png", 'the "Cancel review" button', [588, 235, 705, 264], [715, 250]],
  ];
  it.each(erasures)("%s without %s is another picture", (name, _what, [x0, y0, x1, y1], [cx, cy]) => {
    const { verdict, words } = verdictOf(name, ["-fill", colourAt(name, cx, cy), "-draw", `rectangle ${x0},${y0} ${x1},${y1}`]);
    expect(verdict.same, words).toBe(false);
    // Found where it was erased.
    const [x, y, w, h] = verdict.largest!.box;
    expect(x <= x1 && x + w > x0 && y <= y1 && y + h > y0, words).toBe(true);
  });

  // What two honest drawings differ in: a glyph's edge drawn a shade
  // lighter here and there, each within one or two squares.
  const dots = (points: [number, number][]) => points.flatMap(([x, y]) => ["-fill", "gray50", "-draw", `rectangle ${x},${y} ${x + 2},${y + 2}`]);
  const tolerated: [string, string[]][] = [
    ["a dot in four squares far apart", dots([[100, 100], [700, 300], [1300, 600], [400, 900]])],
    ["dots in two squares side by side", dots([[203, 603], [211, 603]])],
  ];
  it.each(names.flatMap((name) => tolerated.map(([what, args]) => [name, what, args] as const)))("%s with %s is the same picture", (name, _what, args) => {
    const { verdict, words } = verdictOf(name, [...args]);
    expect(verdict.same, words).toBe(true);
    expect(verdict.changed).toBeGreaterThan(0);
  });
});
