// What the page does with the shell's events: tray commands, the close-to-tray
// key and deep links. The root registers each listener once for its life; the
// handlers read the root's latest state through a reference, so an event acts
// on what the user sees now and none is lost while a listener is renewed.
import { useEffect, useRef } from "react";
import { type Unlisten } from "../native/bridge";
import { commands } from "../native/commands";
import type { FocusRule } from "../native/records";
import { type DeepLinkAction, listen_deep_link, listen_tray_command, type TrayCommand } from "./shell";
import { error_message, error_text, type UiMessage } from "../page/ui_message";

export type ShellTab = "today" | "focus" | "timer" | "settings";

export const FOCUS_ALREADY_RUNNING_TEXT = "A focus session is already running on this device.";

/** The sentence for a failed focus start: the native code becomes words, any other text stays. */
export function focus_start_failure(text: string): string {
  return text === "FOCUS_ALREADY_RUNNING" ? FOCUS_ALREADY_RUNNING_TEXT : text;
}

/** Ctrl+W, or Cmd+W on a Mac platform, with or without other modifiers. */
export function is_hide_key(
  event: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey">,
  platform: string,
): boolean {
  if (typeof event.key !== "string" || event.key.toLowerCase() !== "w") return false;
  return platform.toLowerCase().includes("mac") ? event.metaKey : event.ctrlKey;
}

export async function hide_window_to_tray(): Promise<boolean> {
  try {
    return (await commands.hide_to_tray()) === true;
  } catch {
    return false;
  }
}

/** The root's state and actions as the latest render sees them. */
export interface ShellEventContext {
  setActiveTab: (tab: ShellTab) => void;
  focusBusy: boolean;
  focusRunning: boolean;
  onStartFocus: () => unknown;
  onStopFocus: (outcome: "completed") => unknown;
  timerRunning: boolean;
  onStartTimer: () => unknown;
  onStopTimer: () => unknown;
  openDashboard: () => unknown;
  syncing: boolean;
  registering: boolean;
  deviceId: string;
  onSync: () => unknown;
  pollStatus: () => unknown;
  blocklist: FocusRule[];
  startLocalFocus: (blocklist: FocusRule[], minutes: number | null, deviceId: string | null) => Promise<unknown>;
  refreshFocus: () => unknown;
  setFocusMsg: (message: UiMessage | null) => void;
}

export function handle_tray_command(command: TrayCommand, c: ShellEventContext): void {
  switch (command) {
    case "focus":
      c.setActiveTab("focus");
      if (c.focusBusy) return;
      if (c.focusRunning) void c.onStopFocus("completed");
      else void c.onStartFocus();
      return;
    case "timer":
      c.setActiveTab("timer");
      if (c.timerRunning) void c.onStopTimer();
      else void c.onStartTimer();
      return;
    case "dashboard":
      void c.openDashboard();
      return;
    case "sync":
      c.setActiveTab("settings");
      if (!c.syncing && !c.registering && c.deviceId.trim() !== "") void c.onSync();
      return;
    case "exclusions":
      c.setActiveTab("settings");
      return;
    case "tracking-changed":
      void c.pollStatus();
      return;
  }
}

export async function on_deep_link_action(action: DeepLinkAction, c: ShellEventContext): Promise<void> {
  if (action.kind === "openPrivacy") {
    c.setActiveTab("settings");
    return;
  }
  if (action.kind !== "startFocus") return;
  c.setActiveTab("focus");
  try {
    await c.startLocalFocus(c.blocklist, action.minutes > 0 ? action.minutes : null, c.deviceId || null);
    await c.refreshFocus();
  } catch (error) {
    c.setFocusMsg(error_message(focus_start_failure(error_text(error))));
  }
}

// A listener whose registration answers after the root has gone is removed at once.
function hold(registration: Promise<Unlisten>): () => void {
  let gone = false;
  let remove: Unlisten | null = null;
  registration.then(
    (unlisten) => {
      if (gone) unlisten();
      else remove = unlisten;
    },
    () => {},
  );
  return () => {
    gone = true;
    remove?.();
  };
}

/** The tray-command, deep-link and close-to-tray listeners, each registered once for the root's life. */
export function use_shell_events(context: ShellEventContext): void {
  const latest = useRef(context);
  latest.current = context;
  useEffect(() => {
    const stopTray = hold(listen_tray_command((command) => handle_tray_command(command, latest.current)));
    const stopLinks = hold(listen_deep_link((action) => void on_deep_link_action(action, latest.current)));
    const platform = typeof navigator !== "undefined" ? (navigator.platform ?? "") : "";
    const onKey = (event: KeyboardEvent) => {
      if (!is_hide_key(event, platform)) return;
      event.preventDefault();
      void hide_window_to_tray();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      stopTray();
      stopLinks();
      window.removeEventListener("keydown", onKey);
    };
  }, []);
}
