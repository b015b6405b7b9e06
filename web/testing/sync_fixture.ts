// The Vitest side of the page's sync tests: one host shared by a file's tests.
// The helpers they share with the browser tests are in sync_helpers.ts and are
// re-exported here.
import { afterAll, beforeAll } from "vitest";
import { startHost, type Host } from "./host.ts";
import { useHostTransport } from "./node_transport.ts";

export * from "./sync_helpers.ts";

/**
 * One host for the tests of a file: started before the first, stopped after the
 * last, with the page modules' bridge calls routed to it. The answer stands for
 * the host once it runs.
 */
export function share_host(prepare?: (host: Host) => Promise<unknown>): Host {
  let current: Host | undefined;
  let restore: (() => void) | undefined;
  beforeAll(async () => {
    current = await startHost();
    restore = useHostTransport(current);
    await prepare?.(current);
  });
  afterAll(async () => {
    restore?.();
    await current?.stop();
  });
  return new Proxy({} as Host, {
    get(_, key) {
      if (!current) throw new Error("the host is not running yet");
      return Reflect.get(current, key);
    },
  });
}
