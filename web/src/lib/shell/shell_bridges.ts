// The page's calls of the shell beyond plain commands: the tray snapshot, the
// dashboard opener and the start-at-login switch. None of them fails to its caller.
import { BUILD_DASHBOARD_ORIGIN } from "../native/build_env";
import { commands } from "../native/commands";
import type { TraySnapshot } from "../native/records";
import { autostart_disable, autostart_enable, autostart_is_enabled, open_url } from "./shell";

export const DASHBOARD_URL = BUILD_DASHBOARD_ORIGIN;

export async function send_tray_snapshot(snapshot: TraySnapshot): Promise<void> {
  try {
    await commands.update_tray({ snapshot });
  } catch {
    // The tray keeps the snapshot it had; the next change sends again.
  }
}

/** Opens the dashboard in the system's browser; null, or the text to show. */
export async function open_dashboard(url: string = DASHBOARD_URL): Promise<string | null> {
  const address = url.trim();
  if (!/^https?:\/\//i.test(address)) return "The dashboard address is not a valid http:// or https:// URL.";
  try {
    await open_url(address);
    return null;
  } catch {
    return `Could not open ${address}.`;
  }
}

export async function read_autostart(): Promise<boolean> {
  try {
    return (await autostart_is_enabled()) === true;
  } catch {
    return false;
  }
}

export async function set_autostart(on: boolean): Promise<boolean> {
  try {
    await (on ? autostart_enable() : autostart_disable());
  } catch {
    // answered by what is read back below
  }
  return read_autostart();
}
