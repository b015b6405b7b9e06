// Lets the page's own modules run under Node (Vitest host tests) against a
// host's program: their invoke() and listen() go over the host's loopback
// bridge, as in a browser opened on the host's page address. Node has no
// local storage, so an in-memory one stands in while the transport is in use.
import { create_http_transport, set_transport } from "../src/lib/native/bridge.ts";
import type { Host } from "./host.ts";

class MemoryStorage implements Storage {
  private readonly items = new Map<string, string>();
  get length(): number {
    return this.items.size;
  }
  clear(): void {
    this.items.clear();
  }
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  key(index: number): string | null {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
  setItem(key: string, value: string): void {
    this.items.set(key, String(value));
  }
}

/**
 * Routes the page modules' bridge calls to the host (and gives them an empty
 * local storage); answers the operation that undoes both.
 */
export function useHostTransport(host: Pick<Host, "bridgeUrl" | "token">): () => void {
  set_transport(create_http_transport({ url: host.bridgeUrl, token: host.token }));
  const g = globalThis as { localStorage?: Storage };
  const hadStorage = Object.prototype.hasOwnProperty.call(g, "localStorage");
  const previous = g.localStorage;
  Object.defineProperty(g, "localStorage", { value: new MemoryStorage(), configurable: true, writable: true });
  return () => {
    set_transport(undefined);
    if (hadStorage) Object.defineProperty(g, "localStorage", { value: previous, configurable: true, writable: true });
    else delete g.localStorage;
  };
}
