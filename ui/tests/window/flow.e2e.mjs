// The real window driven through WebDriver (WebKitWebDriver) as a user's
// session would go: the program is keldara-e2e, whose pickers answer from a
// list, whose output folder sits on a second disk of a fake topology, and
// whose per-user folders are this run's. Through the page's own bridge: pick
// the FAT image, open it, quick scan, poll to the end, list the found files,
// pick a folder and recover one deleted file, whose digest must be the
// original's. Needs a display (xvfb-run) and:
//   KLD_E2E_BIN   the keldara-e2e program
//   KLD_FIXTURES  the fixture folder (fat/fat32.img and fat/manifest.tsv)
// The window as first drawn is compared with baseline.png beside this file
// (SSIM at least 0.9): its source list is the made-up machine's
// (machine/, harness.mjs), never this machine's disks. KLD_E2E_UPDATE_BASELINE=1
// writes a new baseline instead.
import { Builder } from "selenium-webdriver";
import { createHash } from "node:crypto";
import { spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, comparePicture, finish, freePort, driverListening } from "./harness.mjs";

const bin = process.env.KLD_E2E_BIN;
const fixtures = process.env.KLD_FIXTURES;
if (!bin || !fixtures) throw new Error("KLD_E2E_BIN and KLD_FIXTURES are needed");

const work = mkdtempSync(join(tmpdir(), "kld-e2e-"));
const image = join(work, "src", "fat32.img");
const out = join(work, "out");
mkdirSync(join(work, "src"));
mkdirSync(out);
copyFileSync(join(fixtures, "fat", "fat32.img"), image);
const deleted = readFileSync(join(fixtures, "fat", "manifest.tsv"), "utf8")
  .split("\n")
  .map((line) => line.split("\t"))
  .filter((f) => f[0] === "fat32.img" && f[3] === "deleted");
writeFileSync(join(work, "picks"), `${image}\n${out}\n`);

const port = await freePort();
const env = {
  ...process.env,
  KLD_E2E_PICKS: join(work, "picks"),
  KLD_E2E_ASK: "keep",
  // The output folder is on "another" disk; the image stays on its own.
  KLD_INSPECT_TOPOLOGY: `${out}=4242`,
  // The toolkit's caches are not this program's leaks.
  ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:detect_leaks=0`,
};
const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "inherit" });
let driver;
try {
  await driverListening(port, driverProcess);
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName: "keldara-e2e",
      "webkitgtk:browserOptions": { binary: bin, args: ["--automation"] },
    })
    .build();
  check((await driver.getTitle()) === "Keldara", 'the title is "Keldara"');
  // The first picture once the start-up commands have answered.
  await driver.wait(async () => (await driver.executeScript("return document.querySelector('.kld-product') !== null")), 20000);
  await comparePicture(driver, "baseline.png", "the first window");
  await driver.manage().setTimeouts({ script: 120000 });

  // Runs `body` in the page with `call(cmd, args)` (the bridge) and `pick(args)`.
  const page = (body) =>
    driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const h = window.webkit.messageHandlers;
      const call = async (cmd, args) => JSON.parse(await h.kld.postMessage({ cmd, args }));
      const pick = async (args) => JSON.parse(await h.kldWindow.postMessage({ op: "dialog.open", args }));
      (async () => { ${body} })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, v: String(e && e.message || e) }));`);

  const flow = await page(`
    const path = await pick({ title: "Open image" });
    const opened = await call("open_disk_image", { path });
    const id = opened.source.id;
    const session = await call("start_scan", { sourceId: id, mode: "quick" });
    let state;
    for (let i = 0; i < 600; i++) {
      state = await call("get_scan_state", {});
      if (state.state !== "scanning") break;
      await new Promise((r) => setTimeout(r, 200));
    }
    const rows = [];
    for (let start = 0; ; start += 4000) {
      const page = await call("list_candidates", { session, start, limit: 4000 });
      if (page.length === 0) break;
      rows.push(...page);
    }
    return { path, opened: opened.kind, session, state: state.state, rows };`);
  check(flow.ok, `the scan road runs through the bridge${flow.ok ? "" : `: ${flow.v}`}`);
  if (flow.ok) {
    const { path, opened, state, rows, session } = flow.v;
    check(path === image, "the picker's answer is the image");
    check(opened === "registered", "the image is registered");
    check(state === "completed", `the scan completed (${state})`);
    // A deleted short name has lost its first character ("?MPTY.TXT").
    const listed = rows.filter((r) => r.deletion === "Deleted" && !r.directory).map((r) => r.name);
    const holds = (name) => listed.some((n) => n === name || (n.startsWith("?") && n.slice(1) === name.slice(1)));
    const wanted = deleted.map((f) => f[1].split("/").pop());
    const missing = wanted.filter((name) => !holds(name));
    check(wanted.length > 0 && missing.length === 0, `every deleted file is listed (missing: ${missing.join(", ")})`);

    const target = deleted.find((f) => f[1].endsWith("Draft One.txt"));
    const name = target[1].split("/").pop();
    const row = rows.find((r) => r.name === name && r.deletion === "Deleted");
    const recovered = await page(`
      const destination = await pick({ title: "Choose a folder", directory: true });
      return await call("recover_files", { session: ${session}, ids: [${JSON.stringify(row?.id ?? "")}],
        destination, preserve: false, allowSameDisk: false });`);
    check(recovered.ok, `recover_files answers${recovered.ok ? "" : `: ${recovered.v}`}`);
    const files = readdirSync(out, { recursive: true, withFileTypes: true }).filter((e) => e.isFile());
    const written = files.find((e) => e.name === name);
    const digest = written
      ? createHash("sha256").update(readFileSync(join(written.parentPath ?? written.path, written.name))).digest("hex")
      : "";
    check(digest === target[2], `the recovered ${name} has its original's SHA-256`);
  }
} catch (error) {
  check(false, `the session ran: ${error && error.stack ? error.stack : error}`);
} finally {
  if (driver) await driver.quit().catch(() => {});
  driverProcess.kill();
  rmSync(work, { recursive: true, force: true });
}
finish();
