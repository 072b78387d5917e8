import { fileURLToPath, URL } from "node:url";
import { defineConfig } from "vite";
import vue from "@vitejs/plugin-vue";

const here = (path) => fileURLToPath(new URL(path, import.meta.url));

// Groups the bundle the way the program embeds it: one small chunk with the module-preload
// helper, the base style sheet and its pointer-focus mark that every document needs, one shared chunk with the
// reactive run time, the shared page module, its text table and default settings, the data-file
// notice of the popup and the settings page, and one entry chunk per document.
function chunkOf(id) {
  if (id.includes("modulepreload-polyfill") || id.includes("/src/styles/")) return "app";
  const shared = [
    "/src/localization.js",
    "/src/translations.js",
    "/src/generated/settingsDefaults.json",
    "/src/dataFileNotices.js",
  ];
  if (/\/node_modules\/(vue|@vue)\//.test(id) || shared.some((file) => id.endsWith(file))) return "localization";
  return undefined;
}

export default defineConfig(({ command }) => ({
  plugins: [vue()],
  base: "/",
  // Every component is a <script setup> one: the shipped pages leave out Vue's support for the
  // options API (a tenth of the run time the pages parse at each start). The page tests keep
  // it, for the test utilities' own wrappers.
  define: command === "build" ? { __VUE_OPTIONS_API__: "false" } : {},
  build: {
    outDir: here("../dist"),
    emptyOutDir: true,
    // Everything is served from the program's own origin under a content-security policy that
    // admits no inline script: keep every script a file of its own.
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      input: {
        main: here("index.html"),
        popup: here("popup.html"),
        settings: here("settings.html"),
        onboarding: here("onboarding.html"),
        localization: here("src/localization.js"),
      },
      output: { manualChunks: chunkOf },
      // The shared page module is an entry of its own so that its chunk keeps its exports under
      // their names: one instance per page all the same (a document imports the chunk once), and
      // a test in the real web view reaches the page's instance by importing that chunk.
      preserveEntrySignatures: "allow-extension",
    },
  },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.js"],
    // A test waits for what it expects, never for a fixed time: on a loaded machine that may take
    // long, so a test (and each of its hooks) gets the 30 s the program's own tests allow.
    testTimeout: 30_000,
    hookTimeout: 30_000,
    teardownTimeout: 30_000,
  },
}));
