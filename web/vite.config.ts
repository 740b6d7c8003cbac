import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// One module script and one stylesheet under assets/, every font a file of
// its own there, so the page never asks another host for anything.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    assetsInlineLimit: 0,
    modulePreload: false,
    // Markdown and math make the one script larger than Vite's default hint.
    chunkSizeWarningLimit: 1500,
  },
});
