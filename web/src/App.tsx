import { useEffect, useState } from "react";
import { invoke, rejection_text } from "./lib/bridge";

type BridgeStatus = { kind: "pending" } | { kind: "ok"; tracking: boolean } | { kind: "error"; text: string };

// The page's root for now: the product name and one round trip over the bridge.
export function App() {
  const [status, setStatus] = useState<BridgeStatus>({ kind: "pending" });

  useEffect(() => {
    let live = true;
    invoke<boolean>("get_tracking_status").then(
      (tracking) => live && setStatus({ kind: "ok", tracking: tracking === true }),
      (reason) => live && setStatus({ kind: "error", text: rejection_text(reason) }),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="app">
      <h1 className="app__title">Kelvara Time</h1>
      {status.kind === "pending" && <p className="app__note">Connecting…</p>}
      {status.kind === "ok" && <p className="app__note">Tracking is {status.tracking ? "on" : "off"}.</p>}
      {status.kind === "error" && (
        <p className="msg msg--error" role="alert">
          {status.text}
        </p>
      )}
    </main>
  );
}
