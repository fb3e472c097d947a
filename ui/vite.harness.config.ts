import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { libraryWords } from "./vite.config";

// The browser suites' stand-alone pages, built apart from the front end.
export default defineConfig({
  root: "tests/browser/harness",
  base: "/",
  plugins: [react(), libraryWords()],
  define: { __KLD_VERSION__: JSON.stringify("0.0.0") },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: { input: { preview: "tests/browser/harness/preview.html" } },
  },
});
