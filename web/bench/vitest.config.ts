import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import { compiled_server_origin } from "../testing/host.ts";

// Measurements by hand against the real program and the test sync server (see
// activity_upload.bench.test.ts for how to run them); never part of a test run.
export default defineConfig({
  root: resolve(import.meta.dirname, ".."),
  test: {
    environment: "node",
    include: ["bench/**/*.bench.test.ts"],
    testTimeout: 600_000,
    hookTimeout: 120_000,
    env: { VITE_SERVER_ORIGIN: compiled_server_origin() },
  },
});
