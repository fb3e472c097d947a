import { defineConfig } from "@playwright/test";

// The suites of the stand-alone pages: built apart and served under the
// window's policy. Debian's chromium, never a downloaded browser.
const asRoot = typeof process.getuid === "function" && process.getuid() === 0;
const port = Number(process.env.KLD_UI_HARNESS_PORT ?? "4174");

export default defineConfig({
  testDir: "tests/browser",
  testMatch: "page-preview.spec.ts",
  fullyParallel: false,
  workers: 1,
  reporter: "line",
  // The suites run beside two thousand other tests: a test and each of its
  // waits get room for a loaded machine.
  timeout: 120_000,
  expect: { timeout: 15_000 },
  use: {
    baseURL: `http://127.0.0.1:${port}`,
    browserName: "chromium",
    launchOptions: {
      executablePath: process.env.KLD_CHROMIUM ?? "/usr/bin/chromium",
      args: asRoot ? ["--no-sandbox"] : [],
    },
  },
  webServer: {
    // Vite refuses a second build of this configuration while one runs
    // (bench/ui_preview.sh builds the same pages into a folder of its own
    // beside the tests): the builds write apart, so neither waits.
    command: `npx vite build --config vite.harness.config.ts --bypass-lock --logLevel warn && node tests/server/serve-harness.mjs tests/browser/harness/dist ${port}`,
    url: `http://127.0.0.1:${port}/`,
    reuseExistingServer: false,
    // The pages are built first: on a loaded machine that alone can take
    // minutes.
    timeout: 600_000,
  },
});
