import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// The dialog library names the hidden button of a dismissable dialog from a
// string table of its own, in the browser's language: the build gives it
// src/i18n/libraryWords.ts instead, which reads the interface's tables. A
// build that no longer meets that table fails, so the name cannot fall back
// to English unseen.
export function libraryWords(): Plugin {
  const words = fileURLToPath(new URL("./src/i18n/libraryWords.ts", import.meta.url));
  const dismissButton = /[\\/]react-aria[\\/]dist[\\/]private[\\/]overlays[\\/]DismissButton\.m?js$/;
  let replaced = false;
  return {
    name: "kld-library-words",
    enforce: "pre",
    resolveId(source, importer) {
      if (!importer || !dismissButton.test(importer) || !/^\.\/intlStrings\.m?js$/.test(source)) return null;
      replaced = true;
      return words;
    },
    buildEnd(error) {
      if (!error && !replaced) this.error("the dialog library's dismiss button no longer reads ./intlStrings: its name would not be translated");
    },
  };
}

// The program's build (CMake) says where the dist goes and which version the
// title bar shows; a plain `npm run build` writes ./dist with a placeholder.
const outDir = process.env.KLD_UI_OUT_DIR ?? "dist";
const version = process.env.KLD_VERSION ?? "0.0.0";

export default defineConfig({
  base: "/",
  plugins: [react(), libraryWords()],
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
          if (id.includes("/node_modules/") || id.endsWith("/src/i18n/libraryWords.ts")) return "ui-library";
          return undefined;
        },
      },
    },
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
});
