// The texts the Settings screen works out from its state.
import type { UpdateState } from "../lib/updates";

export function update_status_text(update: UpdateState): string {
  switch (update.status) {
    case "available":
      return `Version ${update.version} is available.`;
    case "checking":
      return "Checking for updates…";
    case "downloading":
      return update.percent === null ? "Downloading the update…" : `Downloading the update… ${update.percent}%`;
    case "ready":
      return "Update installed — restarting.";
    case "check-failed":
      return "Could not reach the update server. Retrying in the background.";
    case "error":
      return update.message;
    default:
      return "This build is up to date.";
  }
}

/** The host (with its port) of the server's address, or the address as typed when it does not parse. */
export function server_host_text(apiUrl: string): string {
  try {
    return new URL(apiUrl).host;
  } catch {
    return apiUrl;
  }
}

export function refreshed_at_text(refreshedAt: string | null | undefined): string {
  if (!refreshedAt) return "never";
  const time = new Date(refreshedAt);
  return Number.isNaN(time.getTime()) ? "never" : time.toLocaleString();
}

export function block_duration_text(seconds: number): string {
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return m > 0 ? `${m}m ${s}s` : `${s}s`;
}

export function privacy_count_text(count: number): string {
  if (count === 0) return "No privacy rules — everything you do is being recorded.";
  return `${count} ${count === 1 ? "rule" : "rules"} enforced at capture`;
}
