import { defineConfig } from "vitest/config";

// Suites that read a fixture built by tests/fixtures (named by environment).
export default defineConfig({
  define: { __KLD_VERSION__: JSON.stringify("0.0.0") },
  // Beside two thousand other tests a case takes several times its quiet time.
  test: { include: ["tests/fixture/**/*.test.ts"], environment: "node", testTimeout: 120_000 },
});
