import type { Plugin } from "vite";
import { configDefaults, defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { THEME_INIT_SCRIPT } from "./src/lib/page/theme_init.ts";

// Puts the pre-paint theme script inline where index.html marks its place, so the
// page's head and the theme module carry the very same text.
function themeInitScript(): Plugin {
  const marker = "<!-- theme-init -->";
  return {
    name: "kelvara-theme-init",
    transformIndexHtml: {
      order: "pre",
      handler(html) {
        if (!html.includes(marker)) throw new Error(`index.html lacks ${marker}`);
        return html.replace(marker, `<script>${THEME_INIT_SCRIPT}</script>`);
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), themeInitScript()],
  // The development build of the program loads the page from here.
  server: { host: "localhost", port: 1420, strictPort: true },
  build: {
    // Fonts and images must be files of the page's own: the content security
    // policy allows no data: fonts.
    assetsInlineLimit: 0,
    // The program serves every file from its own table; no module-preload helper.
    modulePreload: false,
    target: "es2022",
    rolldownOptions: {
      output: {
        // The web view keeps a script of Latin-1 text at one byte a character
        // and any other at two: escaped to ASCII, the page's script (and its
        // copies in the web process) takes half the memory.
        charset: "ascii",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // Host tests need the built program: vitest.host.config.ts runs them.
    exclude: [...configDefaults.exclude, "**/*.host.test.ts"],
    restoreMocks: true,
    // A file's first render (transforming and starting React in jsdom) takes
    // seconds on a machine busy with parallel builds; 5 s was seen to run out.
    testTimeout: 20_000,
  },
});
