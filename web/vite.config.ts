import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The native side embeds exactly two files (index.html and one script), so the
// build must never split chunks, emit CSS files, fonts or a preload polyfill.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/index.js",
        codeSplitting: false,
      },
    },
  },
});
