import { defineConfig } from "vitest/config";

export default defineConfig({
  define: { __KLD_VERSION__: JSON.stringify("0.0.0") },
  test: {
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    environment: "jsdom",
    setupFiles: ["tests/unit/setup.ts"],
    // Beside two thousand other tests the longest cases (the loader's 4,097
    // entries) take several times their quiet seconds.
    testTimeout: 60_000,
  },
});
