// Origins fixed when the page is built. The program's build passes the same
// values to its native side, so the page and the native side agree on them.
const DEFAULT_SERVER_ORIGIN = "http://127.0.0.1:3000";
const DEFAULT_DASHBOARD_ORIGIN = "http://localhost:3001";

function origin_or(value: string | undefined, fallback: string): string {
  const trimmed = (value ?? "").trim().replace(/\/+$/, "");
  return trimmed === "" ? fallback : trimmed;
}

export const BUILD_SERVER_ORIGIN = origin_or(import.meta.env.VITE_SERVER_ORIGIN, DEFAULT_SERVER_ORIGIN);
export const BUILD_DASHBOARD_ORIGIN = origin_or(import.meta.env.VITE_DASHBOARD_ORIGIN, DEFAULT_DASHBOARD_ORIGIN);
