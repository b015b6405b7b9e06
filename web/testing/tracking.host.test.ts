// The path every host test takes: page code under Node, through the host's
// bridge, to the real program watching real X windows on its private display.
import { expect, it } from "vitest";
import { invoke } from "../src/lib/native/bridge";
import { share_host } from "./sync_fixture";
import { eventually } from "./wait";

interface CurrentWindow {
  appName: string;
  windowTitle: string;
}
interface Block {
  appName: string;
  windowTitle: string | null;
  startTime: string;
  endTime: string;
}

const host = share_host();

it("tracks the active X window and records it as a block once another takes over", async () => {
  expect(await invoke("get_tracking_status")).toBe(true);

  await host.openWindow("Quarterly report");
  const seen = await eventually(async () => {
    const current = await invoke<CurrentWindow | null>("get_current_window");
    expect(current?.windowTitle).toBe("Quarterly report");
    return current!;
  });
  expect(seen.appName).not.toBe("");

  await host.openWindow("Travel plans");
  // Titles are only listed in debug mode.
  await invoke("set_debug_mode", { enabled: true });
  const block = await eventually(async () => {
    const blocks = await invoke<Block[]>("list_activity", { limit: 10 });
    const found = blocks.find((b) => b.windowTitle === "Quarterly report");
    expect(found).toBeDefined();
    return found!;
  });
  expect(block.appName).toBe(seen.appName);
  expect(Date.parse(block.endTime)).toBeGreaterThanOrEqual(Date.parse(block.startTime));
});
