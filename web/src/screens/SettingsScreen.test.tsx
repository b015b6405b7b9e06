import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import type { ActivityBlock } from "../lib/native/records";
import { save_sync_settings, type SyncSettings } from "../lib/sync/sync_settings";
import { SettingsScreen } from "./SettingsScreen";
import {
  block_duration_text,
  privacy_count_text,
  refreshed_at_text,
  server_host_text,
  update_status_text,
} from "./settings_format";
import type { SettingsScreenProps } from "./types";

vi.mock("../lib/sync/server", async (original) => ({
  ...(await original<typeof import("../lib/sync/server")>()),
  read_log_directory: () => Promise.resolve("/home/u/.local/share/com.timekelvara.desktop/logs"),
}));
vi.mock("../lib/sync/sync_settings", async (original) => ({
  ...(await original<typeof import("../lib/sync/sync_settings")>()),
  save_sync_settings: vi.fn(),
}));

afterEach(() => {
  cleanup();
  localStorage.clear();
});

const SIGNED_IN: SyncSettings = {
  apiUrl: "http://127.0.0.1:3000",
  token: "tok",
  deviceId: "dev-1",
  deviceName: "",
  timezone: "UTC",
};

function props(over: Partial<SettingsScreenProps> = {}): SettingsScreenProps {
  return {
    settings: SIGNED_IN,
    setSettings: vi.fn(),
    account: null,
    deviceInfo: null,
    detectedTimezone: "detecting…",
    timezoneMoved: false,
    accountZoneNote: null,
    busy: false,
    syncing: false,
    registering: false,
    manualEntry: false,
    setManualEntry: vi.fn(),
    cloudMsg: null,
    setCloudMsg: vi.fn(),
    autostart: false,
    setAutostartState: vi.fn(),
    privacy: { count: 0, refreshedAt: null },
    privacyError: null,
    blocks: [],
    update: { status: "idle" },
    onCheckUpdates: vi.fn(),
    onSignOut: vi.fn(),
    onSignedIn: vi.fn(),
    onRegister: vi.fn(),
    onSync: vi.fn(),
    refreshRules: vi.fn(),
    onAutoSyncChange: vi.fn(),
    onNotificationsChange: vi.fn(),
    securityNotes: [],
    onQuit: vi.fn(),
    ...over,
  };
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const headings = () => screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent);

it.each([
  [block_duration_text(59), "59s"],
  [block_duration_text(60), "1m 0s"],
  [block_duration_text(3725), "62m 5s"],
  [privacy_count_text(0), "No privacy rules — everything you do is being recorded."],
  [privacy_count_text(1), "1 rule enforced at capture"],
  [privacy_count_text(2), "2 rules enforced at capture"],
  [refreshed_at_text(null), "never"],
  [refreshed_at_text(""), "never"],
  [refreshed_at_text("yesterday"), "never"],
  [server_host_text("http://127.0.0.1:3000/api"), "127.0.0.1:3000"],
  [server_host_text("not a url"), "not a url"],
  [update_status_text({ status: "idle" }), "This build is up to date."],
  [update_status_text({ status: "error", message: "Signature mismatch." }), "Signature mismatch."],
  [update_status_text({ status: "downloading", percent: null }), "Downloading the update…"],
  [update_status_text({ status: "downloading", percent: 40 }), "Downloading the update… 40%"],
])("%j", (text, expected) => expect(text).toBe(expected));

it("renders its sections in order; the quit section only without a tray", () => {
  render(<SettingsScreen {...props()} />);
  expect(headings()).toEqual(["Account", "This device", "Updates", "Startup", "Notifications", "Appearance", "Developer", "Privacy rules"]);
  expect(screen.queryByRole("button", { name: "Quit Kelvara Time" })).toBeNull();
  cleanup();
  const onQuit = vi.fn();
  render(<SettingsScreen {...props({ trayAvailable: false, onQuit })} />);
  fireEvent.click(button("Quit Kelvara Time"));
  expect(onQuit).toHaveBeenCalled();
});

it.each([
  ["a token of blanks is signed out", { token: "  " }, { register: true, sync: false, rules: true, form: true }],
  ["no device id", { deviceId: "" }, { register: false, sync: true, rules: false, form: false }],
  ["a device id of blanks", { deviceId: "   " }, { register: false, sync: true, rules: false, form: false }],
  ["signed in and registered", {}, { register: false, sync: false, rules: false, form: false }],
])("%s", (_, settings, disabled) => {
  render(<SettingsScreen {...props({ settings: { ...SIGNED_IN, ...settings } })} />);
  const register = screen.getByRole("button", { name: /^Register/ }) as HTMLButtonElement;
  expect({
    register: register.disabled,
    sync: button("Sync now").disabled,
    rules: button("Refresh rules").disabled,
    form: screen.queryByRole("button", { name: "Sign in" }) !== null,
  }).toEqual(disabled);
});

it.each([
  [null, ["Signed in", "127.0.0.1:3000"]],
  [{ name: null, email: "ann@example.com", timezone: "UTC" }, ["ann@example.com", "127.0.0.1:3000"]],
  [{ name: "Ann Lee", email: "ann@example.com", timezone: "UTC" }, ["Ann Lee", "ann@example.com", "127.0.0.1:3000"]],
])("account lines for %j", (account, lines) => {
  const { container } = render(<SettingsScreen {...props({ account })} />);
  const shown = [...container.querySelectorAll(".account__name, .account__meta")].map((el) => el.textContent);
  expect(shown).toEqual(lines);
});

it("a failed save shows its error; a good one says so", async () => {
  const setCloudMsg = vi.fn();
  vi.mocked(save_sync_settings).mockRejectedValueOnce(new Error("Could not save the sync settings on this computer: full"));
  render(<SettingsScreen {...props({ setCloudMsg })} />);
  fireEvent.click(button("Save settings"));
  await vi.waitFor(() =>
    expect(setCloudMsg).toHaveBeenCalledWith({ kind: "error", text: "Could not save the sync settings on this computer: full" }),
  );
  vi.mocked(save_sync_settings).mockResolvedValueOnce();
  fireEvent.click(button("Save settings"));
  await vi.waitFor(() => expect(setCloudMsg).toHaveBeenLastCalledWith({ kind: "ok", text: "Settings saved." }));
});

it("the developer switch shows recent blocks with their tags and remembers itself", async () => {
  const block = (id: string, over: Partial<ActivityBlock>): ActivityBlock => ({
    id, appName: "Editor", windowTitle: "", processName: null, startTime: "", endTime: "",
    durationSeconds: 61, synced: false, excludedAt: null, ...over,
  });
  const blocks = [block("a", {}), block("b", { synced: true }), block("c", { synced: true, excludedAt: "2026-12-16" })];
  render(<SettingsScreen {...props({ blocks })} />);
  expect(await screen.findByText("/home/u/.local/share/com.timekelvara.desktop/logs")).toBeTruthy();
  expect(screen.queryByText("Recent blocks")).toBeNull();
  fireEvent.click(screen.getByLabelText("Show recent blocks"));
  expect(localStorage.getItem("kelvaratime.debugMode")).toBe("true");
  expect([...document.querySelectorAll(".list__value .tag")].map((t) => t.textContent)).toEqual(["local", "synced", "private"]);
  expect(screen.getAllByText("1m 1s", { exact: false })).toHaveLength(3);
});
