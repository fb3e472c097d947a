import { defineConfig } from "@playwright/test";

// Debian's chromium, never a downloaded browser; its sandbox cannot start
// as root.
const asRoot = typeof process.getuid === "function" && process.getuid() === 0;
const port = Number(process.env.KLD_UI_PORT ?? "4173");

export default defineConfig({
  testDir: "tests/browser",
  // The stand-alone pages have their own server (playwright.harness.config.ts).
  testIgnore: "page-preview.spec.ts",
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
    command: `node tests/server/serve.mjs ${port}`,
    url: `http://127.0.0.1:${port}/`,
    reuseExistingServer: false,
  },
});
