import { defineConfig } from "vitest/config";

// Benchmarks of the page's pure derivations (printed, not asserted).
export default defineConfig({
  define: { __KLD_VERSION__: JSON.stringify("0.0.0") },
  test: { include: ["tests/bench/**/*.bench.test.ts"], environment: "node" },
});
