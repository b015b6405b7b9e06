import { useRef, useState, type FormEvent } from "react";
import "../styles/screens.css";
import { dismiss_warning } from "../lib/sync/focus_sync";
import type { FocusRule, FocusSession } from "../lib/native/records";
import { MessageLine } from "./MessageLine";
import { TextField } from "./TextField";
import { RecordValue } from "./RecordValue";
import {
  focus_note,
  format_duration,
  local_date_time,
  local_time_of_day,
  session_seconds,
  session_sub,
  shortcut_label,
} from "./format";
import type { FocusScreenProps } from "./types";

type RuleKind = FocusRule["ruleType"];

const RULE_KINDS: ReadonlyArray<{ value: RuleKind; label: string }> = [
  { value: "app", label: "App" },
  { value: "domain", label: "Site" },
];

function RuleKindOptions() {
  return (
    <>
      {RULE_KINDS.map((k) => (
        <option key={k.value} value={k.value}>
          {k.label}
        </option>
      ))}
    </>
  );
}

/** The sample in an empty value field, by the kind of rule. */
export function rule_placeholder(kind: RuleKind): string {
  return kind === "app" ? "Slack" : "news.example.com";
}

/** The remove button's accessible name. */
export function remove_label(matchValue: string): string {
  return `Remove ${matchValue.trim() === "" ? "rule" : matchValue}`;
}

function platform_name(): string {
  return typeof navigator === "undefined" ? "" : navigator.platform;
}

/**
 * Keys for the rows of a list whose items carry no identity of their own. A key
 * stays with its row through edits and removals of other rows, so a row is never
 * remounted while the user works in it (a key made of the rule's kind and position
 * would change with the kind and drop the focus from the choice just used).
 */
function useRowKeys(length: number) {
  const state = useRef({ keys: [] as number[], next: 0 });
  const { keys } = state.current;
  // The list can also be replaced from outside (the saved default arriving at
  // start): rows are then matched by position, and new rows get new keys.
  if (keys.length > length) keys.length = length;
  while (keys.length < length) keys.push(state.current.next++);
  return {
    keys,
    remove(index: number) {
      keys.splice(index, 1);
    },
  };
}

function HistoryRow({ session }: { session: FocusSession }) {
  return (
    <li className="list__row">
      <div className="list__main">
        <div className="list__label">
          {local_date_time(session.startedAt)}
          {session.outcome ? ` · ${session.outcome}` : ""}
        </div>
        <div className="list__sub">{session_sub(session)}</div>
      </div>
      <RecordValue
        length={session.endedAt != null ? format_duration(session_seconds(session)) : "running"}
        synced={session.synced}
      />
    </li>
  );
}

/** The Focus tab: start, watch and end a focus session, and edit the blocklist the next one watches. */
export function FocusScreen(props: FocusScreenProps) {
  const { focus, focusElapsed, focusBusy, blocklist, setBlocklist } = props;
  const [newRuleKind, setNewRuleKind] = useState<RuleKind>("app");
  const [newRuleValue, setNewRuleValue] = useState("");
  const rows = useRowKeys(blocklist.length);
  const shortcut = shortcut_label(platform_name());
  const session = focus.session;

  const changeRule = (index: number, change: Partial<FocusRule>) =>
    setBlocklist((list) => list.map((rule, i) => (i === index ? { ...rule, ...change } : rule)));
  const removeRule = (index: number) => {
    rows.remove(index);
    setBlocklist((list) => list.filter((_, i) => i !== index));
  };
  const addRule = (e: FormEvent) => {
    e.preventDefault();
    const value = newRuleValue.trim();
    if (value === "") return;
    setBlocklist((list) => [...list, { ruleType: newRuleKind, matchValue: value }]);
    setNewRuleValue("");
  };
  const dismiss = () => {
    // A failed dismissal leaves the warning up and says nothing.
    dismiss_warning().then(props.refreshFocus, () => undefined);
  };

  return (
    <div className="screen">
      <section className="setting">
        {session ? (
          <>
            <p className="stopwatch" role="timer" aria-label="Focus time">
              {format_duration(focusElapsed)}
            </p>
            <p className="note">{focus_note(session, focusElapsed)}</p>
            <p className="faint">
              Started {local_time_of_day(session.startedAt)}
              {focus.watching ? "" : " · the foreground watcher is not sampling, so warnings are paused"}
            </p>
            {focus.warning && (
              <p className="msg msg--error" role="alert">
                <bdi>{focus.warning.appName}</bdi> matched “<bdi>{focus.warning.matchValue}</bdi>” — still focusing?{" "}
                <button type="button" className="link" onClick={dismiss}>
                  Dismiss
                </button>
              </p>
            )}
            <div className="actions">
              <button type="button" className="btn" disabled={focusBusy} onClick={() => props.onStopFocus("completed")}>
                End focus
              </button>
              <button
                type="button"
                className="btn btn--secondary"
                disabled={focusBusy}
                onClick={() => props.onStopFocus("cancelled")}
              >
                Give up
              </button>
            </div>
            <p className="note">
              <kbd>{shortcut}</kbd> ends it from any app.
            </p>
          </>
        ) : (
          <>
            <div className="focus-start">
              <TextField
                label="Planned length (minutes)"
                type="text"
                inputMode="numeric"
                placeholder="Leave blank for open-ended"
                value={props.plannedMinutes}
                onChange={props.setPlannedMinutes}
              />
              <button type="button" className="btn" disabled={focusBusy} onClick={props.onStartFocus}>
                {focusBusy ? "Starting…" : "Start focus"}
              </button>
            </div>
            <p className="note">
              <kbd>{shortcut}</kbd> starts a session from any app. A warning is the whole mechanism — nothing on this
              computer is closed or blocked.
            </p>
          </>
        )}
      </section>

      <MessageLine message={props.focusMsg} />

      <section className="setting">
        <div className="row-between">
          <h2 className="section-title">Blocklist</h2>
          <button type="button" className="link" onClick={() => props.persistBlocklist(blocklist)}>
            Save as default
          </button>
        </div>
        <div className="blocklist">
          {blocklist.map((rule, i) => (
            <div key={rows.keys[i]} className="blocklist__row">
              <select
                aria-label="Match kind"
                value={rule.ruleType}
                onChange={(e) => changeRule(i, { ruleType: e.target.value as RuleKind })}
              >
                <RuleKindOptions />
              </select>
              <input
                type="text"
                aria-label="Match value"
                placeholder={rule_placeholder(rule.ruleType)}
                value={rule.matchValue}
                onChange={(e) => changeRule(i, { matchValue: e.target.value })}
              />
              <button type="button" className="blocklist__icon" aria-label={remove_label(rule.matchValue)} onClick={() => removeRule(i)}>
                ×
              </button>
            </div>
          ))}
          <form className="blocklist__row" onSubmit={addRule}>
            <select aria-label="New rule kind" value={newRuleKind} onChange={(e) => setNewRuleKind(e.target.value as RuleKind)}>
              <RuleKindOptions />
            </select>
            <input
              type="text"
              aria-label="New rule value"
              placeholder={rule_placeholder(newRuleKind)}
              value={newRuleValue}
              onChange={(e) => setNewRuleValue(e.target.value)}
            />
            <button
              type="submit"
              className="blocklist__icon blocklist__icon--add"
              aria-label="Add"
              disabled={newRuleValue.trim() === ""}
            >
              +
            </button>
          </form>
        </div>
        <p className="note">
          {blocklist.length === 0
            ? "A session will still time your sprint. Add a rule if you want a nudge when that app takes the screen."
            : "The saved list is what the tray and the shortcut use. A session already running keeps the list it started with."}
        </p>
      </section>

      <section className="setting">
        <h2 className="section-title">Recent sessions</h2>
        {props.focusHistory.length === 0 ? (
          <p className="note">No focus sessions yet.</p>
        ) : (
          <ul className="list">
            {props.focusHistory.map((s) => (
              <HistoryRow key={s.id} session={s} />
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
