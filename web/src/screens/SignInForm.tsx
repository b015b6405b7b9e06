import { type FormEvent, useState } from "react";
import "../styles/screens.css";
import { TextField } from "./TextField";
import {
  type Account,
  MIN_PASSWORD_LENGTH,
  type SignInMode,
  sign_in_or_sign_up,
  validate_credentials,
} from "../lib/sync/account";
import { error_text } from "../lib/page/ui_message";

export interface SignInFormProps {
  apiUrl: string;
  onSignedIn: (token: string, account: Account | null) => void;
  /** the settings are not loaded yet, or a sign-out is under way: a sign-in now would be overwritten */
  unavailable?: boolean;
}

/**
 * Signs in or creates an account. It stores nothing itself: the token goes to
 * the caller. The e-mail input keeps the web view's own address check, so a
 * malformed address never reaches the form's submit.
 */
export function SignInForm({ apiUrl, onSignedIn, unavailable = false }: SignInFormProps) {
  const [mode, setMode] = useState<SignInMode>("sign-in");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [working, setBusy] = useState(false);
  const busy = working || unavailable;
  const [error, setError] = useState<string | null>(null);
  const signUp = mode === "sign-up";

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (busy) return;
    const problem = validate_credentials(email, password, mode);
    if (problem !== null) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const result = await sign_in_or_sign_up(apiUrl, email, password, mode);
      setPassword("");
      onSignedIn(result.token, result.account);
    } catch (failure) {
      setError(error_text(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="card card--plain stack" onSubmit={(e) => void submit(e)}>
      <div>
        <h3 className="card__title">{signUp ? "Create an account" : "Sign in"}</h3>
        <p className="card__sub">
          Optional. Tracking, timers and focus sessions all work on this computer with no account and no connection —
          signing in adds sync, your dashboard and your privacy rules.
        </p>
      </div>
      <TextField
        label="Email"
        type="email"
        autoComplete="username"
        placeholder="you@example.com"
        value={email}
        disabled={busy}
        onChange={setEmail}
      />
      <TextField
        label={<>Password{signUp ? ` · at least ${MIN_PASSWORD_LENGTH} characters` : ""}</>}
        type="password"
        autoComplete={signUp ? "new-password" : "current-password"}
        value={password}
        disabled={busy}
        onChange={setPassword}
      />
      {error !== null && (
        <p className="msg msg--error" role="alert">
          {error}
        </p>
      )}
      <div className="actions">
        <button type="submit" className="btn" disabled={busy}>
          {working ? (
            <>
              <span className="spinner" aria-hidden="true" />
              {signUp ? "Creating account…" : "Signing in…"}
            </>
          ) : signUp ? (
            "Create account"
          ) : (
            "Sign in"
          )}
        </button>
        <button
          type="button"
          className="link"
          disabled={busy}
          onClick={() => {
            setMode(signUp ? "sign-in" : "sign-up");
            setError(null);
          }}
        >
          {signUp ? "I already have an account" : "I do not have an account yet"}
        </button>
      </div>
    </form>
  );
}
