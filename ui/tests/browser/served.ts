// A page on the program's own dispatcher (kld-inspect command --serve) with
// a FAT image made here by the real tools, opened and quick-scanned by
// clicks: what a page test of the program's own answers starts from.
import { expect, type Page } from "@playwright/test";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { installServeBridge, type Fake } from "../server/bridge-shim";
import { windowOps } from "./fixtures";

const inspect = process.env.KLD_INSPECT ?? "";
// The made-up machine of the window suites: the source list shows it, never
// this machine's disks.
const machine = join(dirname(fileURLToPath(import.meta.url)), "..", "window", "machine");

/** A folder of this test's own, removed when its page closes. */
export function workFolder(page: Page): string {
  const folder = mkdtempSync(join(tmpdir(), "kld-served-"));
  page.once("close", () => rmSync(folder, { recursive: true, force: true }));
  return folder;
}

/** A JPEG with a camera's make and model in its EXIF (ImageMagick, cjpeg, exiftool). */
export function cameraJpeg(folder: string, name: string, make: string, model: string): string {
  const ppm = join(folder, `${name}.ppm`);
  const jpeg = join(folder, name);
  execFileSync("convert", ["-size", "320x200", "gradient:navy-orange", "-depth", "8", ppm]);
  writeFileSync(jpeg, execFileSync("cjpeg", ["-quality", "85", ppm]));
  execFileSync("exiftool", ["-q", "-overwrite_original", `-Make=${make}`, `-Model=${model}`, "-DateTimeOriginal=2021:02:03 04:05:06", jpeg]);
  return jpeg;
}

/** A 4 MiB FAT volume (mkfs.fat, mtools) holding FILES, each deleted after it was written. */
export function fatWithDeleted(folder: string, files: string[]): string {
  const image = join(folder, "card.img");
  execFileSync("mkfs.fat", ["-C", "-n", "CARD", image, "4096"], { stdio: "ignore" });
  for (const file of files) {
    const name = file.split("/").at(-1)!;
    execFileSync("mcopy", ["-i", image, file, `::/${name}`], { env: { ...process.env, MTOOLS_SKIP_CHECK: "1" } });
    execFileSync("mdel", ["-i", image, `::/${name}`], { env: { ...process.env, MTOOLS_SKIP_CHECK: "1" } });
  }
  return image;
}

/**
 * The page on a dispatcher of its own whose pickers answer `picks` in order,
 * with `image` opened through "Open image" and quick-scanned; `env` is given
 * to the dispatcher (a fake disk topology, say). Ends on the Results page.
 */
export async function servedScan(page: Page, image: string, picks: string[] = [], env: Record<string, string> = {}) {
  const answers = [image, ...picks];
  const ops: Fake = { ...windowOps, "dialog.open": () => ({ value: answers.shift() ?? null }) };
  const saved = { ...process.env };
  Object.assign(process.env, { KLD_INSPECT_MACHINE: machine, ...env });
  try {
    await installServeBridge(page, inspect, workFolder(page), ops);
  } finally {
    for (const key of ["KLD_INSPECT_MACHINE", ...Object.keys(env)]) {
      if (saved[key] === undefined) delete process.env[key];
      else process.env[key] = saved[key];
    }
  }
  await page.setViewportSize({ width: 1440, height: 940 });
  await page.goto("/");
  await page.getByRole("button", { name: "Open image" }).click();
  await expect(page.getByRole("radio", { name: "Select card.img" })).toBeChecked();
  await page.getByRole("button", { name: "Start Quick Scan" }).click();
  await expect(page.locator(".session-state")).toHaveText("Completed");
}
