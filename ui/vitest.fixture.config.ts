import { defineConfig } from "vitest/config";

// Suites that read a fixture built by tests/fixtures (named by environment).
export default defineConfig({
  define: { __KLD_VERSION__: JSON.stringify("0.0.0") },
  test: { include: ["tests/fixture/**/*.test.ts"], environment: "node" },
});
