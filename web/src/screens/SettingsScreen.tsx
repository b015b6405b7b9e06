import { type ReactNode, useEffect, useState } from "react";
import "../styles/screens.css";
import "../styles/settings.css";
import { account_initials, end_session_on_server } from "../lib/sync/account";
import type { ActivityBlock } from "../lib/native/records";
import { describe_error_redacted, open_log_directory, read_log_directory } from "../lib/sync/server";
import { set_autostart } from "../lib/shell/shell_bridges";
import { load_debug_mode, store_debug_mode } from "../lib/page/storage";
import { save_sync_settings } from "../lib/sync/sync_settings";
import { ThemeToggle } from "../lib/page/theme";
import { error_message, error_text, ok_message } from "../lib/page/ui_message";
import { MessageLine } from "./MessageLine";
import {
  block_duration_text,
  privacy_count_text,
  refreshed_at_text,
  server_host_text,
  update_status_text,
} from "./settings_format";
import { SignInForm } from "./SignInForm";
import { TextField } from "./TextField";
import type { SettingsScreenProps } from "./types";

const SMALL = "btn btn--secondary btn--small";

function Switch({ label, on, onChange }: { label: string; on: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="field field--inline">
      {label}
      <input type="checkbox" checked={on} onChange={(e) => onChange(e.target.checked)} />
    </label>
  );
}

function Section({ title, children }: { title?: string; children: ReactNode }) {
  return (
    <section className="setting">
      {title !== undefined && <h2 className="section-title">{title}</h2>}
      {children}
    </section>
  );
}

function AlertLine({ text }: { text: string | null }) {
  return <MessageLine message={text === null ? null : error_message(text)} />;
}

/** The Settings tab: account, this device, updates, startup, notifications, appearance, developer and privacy. */
export function SettingsScreen(props: SettingsScreenProps) {
  const { settings, setSettings, account, deviceInfo, busy, update } = props;
  const trayAvailable = props.trayAvailable ?? true;
  // Until the settings have loaded, a save would write empty settings over the
  // stored ones; during a sign-out, account actions would race it.
  const settingsLoaded = props.settingsLoaded ?? true;
  const signingOut = props.signingOut ?? false;
  const accountOff = !settingsLoaded || signingOut;
  const signedIn = settings.token.trim() !== "";
  // A device id of blanks is no registration: nothing could be synced under it.
  const registered = settings.deviceId.trim() !== "";
  const [showRecentBlocks, setShowRecentBlocks] = useState(load_debug_mode);
  const [logDirectory, setLogDirectory] = useState<string | null>(null);
  const [logError, setLogError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    read_log_directory().then(
      (path) => live && setLogDirectory(path),
      () => live && setLogDirectory(null),
    );
    return () => {
      live = false;
    };
  }, []);

  const save = async () => {
    try {
      // An earlier sign-in still waiting in the keyring is ended on the server first.
      await save_sync_settings(settings, { end_session: end_session_on_server });
      props.setCloudMsg(ok_message("Settings saved."));
    } catch (error) {
      // A save that did not happen must not look like one that did.
      props.setCloudMsg(error_message(error_text(error)));
    }
  };

  const name = account?.name ? account.name : account?.email ? account.email : "Signed in";
  const registerText = props.registering ? "Registering…" : registered ? "Register again" : "Register this device";

  return (
    <div className="screen">
      <Section title="Account">
        {signedIn ? (
          <div className="account">
            <span className="account__avatar" aria-hidden="true">
              {account_initials(account)}
            </span>
            <div className="account__who">
              <span className="account__name">
                <bdi>{name}</bdi>
              </span>
              {account?.name && account.email && (
                <span className="account__meta">
                  <bdi>{account.email}</bdi>
                </span>
              )}
              <span className="account__meta">
                <bdi>{server_host_text(settings.apiUrl)}</bdi>
              </span>
            </div>
            <button type="button" className={SMALL} disabled={accountOff} onClick={props.onSignOut}>
              Sign out
            </button>
          </div>
        ) : (
          <SignInForm
            apiUrl={settings.apiUrl}
            unavailable={accountOff}
            onSignedIn={(token, who) => props.onSignedIn(token, who)}
          />
        )}
        {signingOut && <p className="msg msg--info">Signing out…</p>}
        <AlertLine text={props.settingsLoadError ?? null} />
        {props.securityNotes.map((note) => (
          <p key={note} className="note">
            {note}
          </p>
        ))}
      </Section>

      <Section title="This device">
        <TextField
          label="Device name"
          type="text"
          value={settings.deviceName}
          placeholder={deviceInfo ? deviceInfo.name : "This computer"}
          onChange={(deviceName) => setSettings((prev) => ({ ...prev, deviceName }))}
        />
        <p className="faint">
          Timezone {props.detectedTimezone}
          {deviceInfo ? ` · ${deviceInfo.os}` : ""} · your days are bucketed by this zone.
        </p>
        <p className="faint">
          {registered ? (
            <>
              Registered as <code className="device-id">{settings.deviceId}</code>
            </>
          ) : (
            "Not registered yet — sync stays paused until this device is registered."
          )}
        </p>
        {props.accountZoneNote && <p className="msg msg--info">{props.accountZoneNote}</p>}
        {props.timezoneMoved && (
          <p className="faint">
            Registered with {settings.timezone}; this device now reports {deviceInfo?.timezone}. Register again to
            update the server.
          </p>
        )}
        <div className="actions">
          <button type="button" className={SMALL} disabled={busy || accountOff || !signedIn} onClick={props.onRegister}>
            {registerText}
          </button>
          <button type="button" className={SMALL} disabled={busy || accountOff} onClick={() => void save()}>
            Save settings
          </button>
          <button type="button" className={SMALL} disabled={busy || !registered} onClick={props.onSync}>
            {props.syncing ? "Syncing…" : "Sync now"}
          </button>
        </div>
        <Switch label="Sync automatically" on={props.autoSyncEnabled ?? true} onChange={props.onAutoSyncChange} />
        <p className="note">
          Uploads quietly in the background — every few minutes, when the connection returns, and when the queue
          fills. Off means only the button above syncs.
        </p>
        <button type="button" className="link link--quiet" onClick={() => props.setManualEntry((on) => !on)}>
          {props.manualEntry ? "Hide manual device ID" : "Use an existing device ID instead"}
        </button>
        {props.manualEntry && (
          <TextField
            label="Device ID (UUID from an earlier registration)"
            type="text"
            value={settings.deviceId}
            placeholder="00000000-0000-0000-0000-000000000000"
            onChange={(deviceId) => setSettings((prev) => ({ ...prev, deviceId }))}
          />
        )}
        <MessageLine message={props.cloudMsg} />
      </Section>

      <Section title="Updates">
        <div className="field field--inline">
          <span>{update_status_text(update)}</span>
          <button type="button" className="link" disabled={update.status === "checking"} onClick={props.onCheckUpdates}>
            {update.status === "checking" ? "Checking…" : "Check now"}
          </button>
        </div>
        <p className="note">
          Checked in the background a few times a day and after the network comes back. Updates are never installed
          without you asking — swapping the binary restarts the app, which interrupts tracking.
        </p>
      </Section>

      <Section title="Startup">
        <Switch
          label="Start tracking when I log in"
          on={props.autostart}
          onChange={(on) => void set_autostart(on).then(props.setAutostartState)}
        />
        <p className="note">
          Launches into the tray without opening a window. Time you do not record cannot be recovered later, and a
          quiet morning looks exactly like a morning the tracker missed.
        </p>
      </Section>

      <Section title="Notifications">
        <Switch
          label="Desktop notifications"
          on={props.notificationsEnabled ?? false}
          onChange={props.onNotificationsChange}
        />
        <p className="note">Asks the system for permission the first time you turn it on.</p>
      </Section>

      <section className="setting">
        <div className="field field--inline">
          <h2 className="section-title">Appearance</h2>
          <ThemeToggle />
        </div>
        <p className="note">Light, dark, or follow the operating system.</p>
      </section>

      {!trayAvailable && (
        <Section>
          <p className="note">
            No tray icon on this system — closing the window quits the app and stops tracking. Quit from here to be
            explicit about it.
          </p>
          <div className="actions">
            <button type="button" className={SMALL} onClick={props.onQuit}>
              Quit Kelvara Time
            </button>
          </div>
        </Section>
      )}

      <Section title="Developer">
        <Switch
          label="Show recent blocks"
          on={showRecentBlocks}
          onChange={(on) => {
            setShowRecentBlocks(on);
            store_debug_mode(on);
          }}
        />
        <p className="note">
          Adds the raw capture table to Today. Off by default: it is a view of what was recorded, and it keeps a list
          of window titles on screen in an app built on those staying private.
        </p>
        <div className="field field--inline">
          <span>Diagnostics log</span>
          <button
            type="button"
            className={SMALL}
            onClick={() => void open_log_directory().catch((error) => setLogError(describe_error_redacted(error)))}
          >
            Open folder
          </button>
        </div>
        {logDirectory !== null && <p className="note note--mono">{logDirectory}</p>}
        <AlertLine text={logError} />
        <p className="note">
          A rotating file on this device, written as the tracker runs. It records that things happened — a block
          captured, a sync accepted, a request that failed — and never what you were looking at: no window title, no
          application name, no address. Nothing uploads it, so sending one is a thing you do deliberately, after
          reading it.
        </p>
      </Section>

      <Section title="Privacy rules">
        <p className="note">
          Rules are cached on this device so they apply with no connection. Apps set to <strong>never record</strong>{" "}
          are dropped before anything is written to local storage; <strong>never sync</strong> activity stays on this
          machine only. Rules are created in your account — this app enforces them.
        </p>
        <p className="faint">
          {privacy_count_text(props.privacy.count)} · last refreshed {refreshed_at_text(props.privacy.refreshedAt)}
        </p>
        <AlertLine text={props.privacyError} />
        <div className="actions">
          <button type="button" className={SMALL} disabled={busy || !signedIn} onClick={() => props.refreshRules(settings)}>
            Refresh rules
          </button>
        </div>
      </Section>

      {showRecentBlocks && (
        <Section title="Recent blocks">
          <RecentBlocks blocks={props.blocks} />
        </Section>
      )}
    </div>
  );
}

function RecentBlocks({ blocks }: { blocks: ActivityBlock[] }) {
  if (blocks.length === 0) return <p className="empty">No blocks yet.</p>;
  return (
    <ul className="list">
      {blocks.map((block) => (
        <li key={block.id} className="list__row">
          <div className="list__main">
            <span className="list__label">
              <bdi>{block.appName}</bdi>
            </span>
            <span className="list__sub">
              <bdi>{block.windowTitle}</bdi>
            </span>
          </div>
          <span className="list__value">
            {block_duration_text(block.durationSeconds)}{" "}
            {block.excludedAt ? (
              <span className="tag tag--private" title="A privacy rule kept this block on this device.">
                private
              </span>
            ) : block.synced ? (
              <span className="tag tag--synced">synced</span>
            ) : (
              <span className="tag">local</span>
            )}
          </span>
        </li>
      ))}
    </ul>
  );
}
