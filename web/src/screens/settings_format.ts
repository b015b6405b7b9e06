// The texts the Settings screen works out from its state.
// The Updates row says what the updater module itself says of its state.
export { update_status_text } from "../lib/notices/updates";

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
