import { defineConfig } from "vitest/config";
import { compiled_server_origin } from "./testing/host.ts";

// Host tests: page modules under Node against the real program and the test
// sync server (testing/host.ts), after the release build. Each file starts its
// own host; inside a private network namespace the sync servers would share
// the compiled-in port, so the files run one at a time.
export default defineConfig({
  test: {
    environment: "node",
    include: ["src/**/*.host.test.ts", "testing/**/*.host.test.ts"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
    restoreMocks: true,
    // Page modules read the build's origins from the environment, as the build does.
    env: { VITE_SERVER_ORIGIN: compiled_server_origin() },
  },
});
