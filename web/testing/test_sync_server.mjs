// Starts the repository's test sync server (tests/sync-server) in this process,
// for page tests that run under Node.
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { startSyncServer } = require("../../tests/sync-server/server.js");

export async function start_test_sync_server() {
  const { url, close } = await startSyncServer({ port: 0 });
  const control = async (path, body, method = body === undefined ? "GET" : "POST") => {
    const response = await fetch(`${url}/__control${path}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    return text === "" ? null : JSON.parse(text);
  };
  return { url, control, close };
}
