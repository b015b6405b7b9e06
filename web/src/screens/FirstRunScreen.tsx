import { useEffect, useState } from "react";
import "../styles/screens.css";
import "../styles/firstrun.css";
import { call } from "../lib/native/commands";
import type { FirstRunInfo, FirstRunPermission, PermissionState } from "../lib/native/records";
import { open_url } from "../lib/shell/shell";
import type { FirstRunScreenProps } from "./types";

export const PERMISSION_STATE_LABELS: Record<PermissionState, string> = {
  "not-required": "Nothing to grant",
  "asked-by-the-system": "The OS will ask",
  unavailable: "Not in this build",
};

export const read_first_run_info = (): Promise<FirstRunInfo> => call("get_first_run_info");

/** The title says there is nothing to grant only once the answer is in and asks for nothing. */
export function first_run_title(info: FirstRunInfo | null): string {
  return info && !info.permissions.some((p) => p.state === "asked-by-the-system")
    ? "Nothing to grant, then we're quiet"
    : "A couple of permissions, then we're quiet";
}

function PermissionRow({ perm }: { perm: FirstRunPermission }) {
  const extra =
    perm.state === "not-required" ? " perm--satisfied" : perm.state === "unavailable" ? " perm--unavailable" : "";
  const settingsUrl = perm.settingsUrl;
  return (
    <div className={`perm${extra}`}>
      <div className="perm__text">
        <div className="perm__name">{perm.name}</div>
        <div className="perm__why">{perm.why}</div>
      </div>
      {settingsUrl ? (
        <button type="button" className="btn btn--secondary btn--small" onClick={() => void open_url(settingsUrl).catch(() => {})}>
          Open settings
        </button>
      ) : (
        <span className={`perm__state${perm.state === "not-required" ? " perm__state--ok" : ""}`}>
          {PERMISSION_STATE_LABELS[perm.state]}
        </span>
      )}
    </div>
  );
}

/** Shown in place of the panel until the user has dismissed it once. */
export function FirstRunScreen({ onContinue }: FirstRunScreenProps) {
  const [info, setInfo] = useState<FirstRunInfo | null>(null);
  useEffect(() => {
    let live = true;
    read_first_run_info().then(
      (answer) => live && setInfo(answer),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <div className="firstrun">
      <div className="firstrun__hero">
        <div className="firstrun__eyebrow">BEFORE WE START</div>
        <h1 className="firstrun__title">{first_run_title(info)}</h1>
        <p className="firstrun__lede">
          Kelvara Time reads which window is in front — the app's name and the window's title, never anything inside
          it. It never types, never takes a screenshot, and never sends a keystroke anywhere.
        </p>
      </div>
      <div className="firstrun__body">
        {info === null ? (
          <p className="empty">
            Checking what <em>this computer</em> needs…
          </p>
        ) : (
          info.permissions.map((perm) => <PermissionRow key={perm.key} perm={perm} />)
        )}
        <div className="facts">
          <div className="facts__title">Before you turn tracking on</div>
          {info?.facts.map((fact) => (
            <div className="facts__item" key={fact}>
              <span className="facts__tick" aria-hidden="true">
                ✓
              </span>
              <span className="facts__text">{fact}</span>
            </div>
          ))}
        </div>
      </div>
      <div className="firstrun__footer">
        <span className="faint">Already recording, on this device only. Pause any time from the tray.</span>
        <button type="button" className="btn" onClick={onContinue}>
          Got it
        </button>
      </div>
    </div>
  );
}
