import { readFileSync } from "node:fs";
import type { IncomingMessage } from "node:http";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Only the development server answers "/api" on the page's own origin: it
// forwards "/api/v1/…" to the core's "/v1/…" and signs each request itself,
// so the page sends no token. The core is BRELK_DEV_CORE (default
// http://127.0.0.1:7420), its token BRELK_DEV_TOKEN or the file named by
// BRELK_DEV_TOKEN_FILE.
function devToken(): string {
  if (process.env.BRELK_DEV_TOKEN) return process.env.BRELK_DEV_TOKEN.trim();
  const file = process.env.BRELK_DEV_TOKEN_FILE;
  if (!file) return "";
  try {
    return readFileSync(file, "utf8").trim();
  } catch {
    return "";
  }
}

// The signed forwarding acts with the core's token for whoever sends, so a
// page of another site open in the same browser must not reach it.
function fromAnotherSite(req: IncomingMessage): boolean {
  const site = req.headers["sec-fetch-site"];
  if (site === "cross-site" || site === "same-site") return true;
  const origin = req.headers.origin;
  if (origin === undefined) return false;
  try {
    return new URL(origin).host !== req.headers.host;
  } catch {
    return true;
  }
}

function apiProxy() {
  const token = devToken();
  return {
    "/api": {
      target: process.env.BRELK_DEV_CORE || "http://127.0.0.1:7420",
      changeOrigin: true,
      bypass: (req: IncomingMessage) => (fromAnotherSite(req) ? false : undefined),
      rewrite: (path: string) => path.replace(/^\/api/, ""),
      headers: token ? { Authorization: `Bearer ${token}` } : {},
    },
  };
}

// One module script and one stylesheet under assets/, every font a file of
// its own there, so the page never asks another host for anything.
export default defineConfig({
  plugins: [react()],
  base: "/",
  server: { proxy: apiProxy() },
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
