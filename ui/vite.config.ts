import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The program's build (CMake) says where the dist goes and which version the
// title bar shows; a plain `npm run build` writes ./dist with a placeholder.
const outDir = process.env.KLD_UI_OUT_DIR ?? "dist";
const version = process.env.KLD_VERSION ?? "0.0.0";

export default defineConfig({
  base: "/",
  plugins: [react()],
  define: {
    __KLD_VERSION__: JSON.stringify(version),
  },
  build: {
    outDir,
    emptyOutDir: true,
    // The page is served from memory by the program: nothing is inlined as a
    // data: address that the policy would have to allow for scripts.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      output: {
        // The UI library in its own bundle, and the start-up language table
        // as locale-vi; the other tables stay lazy chunks named by language id.
        manualChunks(id: string) {
          if (id.includes("/src/locales/vi.json")) return "locale-vi";
          if (id.includes("/node_modules/")) return "ui-library";
          return undefined;
        },
      },
    },
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
});
