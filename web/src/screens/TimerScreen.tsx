import { useEffect, useId } from "react";
import "../styles/screens.css";
import { MessageLine } from "./MessageLine";
import { RecordValue } from "./RecordValue";
import { TextField } from "./TextField";
import { entry_seconds, format_duration, local_time_of_day, picked_project, project_label } from "./format";
import type { TimerScreenProps } from "./types";

/** The Timer tab: a manual time entry in the user's own words, kept apart from window tracking. */
export function TimerScreen(props: TimerScreenProps) {
  const { cachedProjects, timerProjectId, setTimerProjectId, runningTimer, timerBusy } = props;
  const projectField = useId();

  // A project that a refresh dropped would still be sent with the next start while
  // the picker shows "No project"; the pick follows the cache instead.
  useEffect(() => {
    const kept = picked_project(timerProjectId, cachedProjects);
    if (kept !== timerProjectId) setTimerProjectId(kept);
  }, [timerProjectId, cachedProjects, setTimerProjectId]);

  return (
    <div className="screen">
      <p className="note">
        What you were <em>working on</em>, in your words — kept separate from the auto-tracked window history. Starts
        and stops are written straight to local storage, so this works with no connection and a running timer survives
        a restart.
      </p>

      {runningTimer ? (
        <>
          <p className="stopwatch" role="timer" aria-label="Timer">
            {format_duration(props.timerElapsed)}
          </p>
          <p className="note">
            <bdi>{project_label(runningTimer.projectId, cachedProjects)}</bdi>
            {runningTimer.description && (
              <>
                {" · "}
                <bdi>{runningTimer.description}</bdi>
              </>
            )}
          </p>
          <p className="faint">Started {local_time_of_day(runningTimer.startTime)}</p>
        </>
      ) : (
        <>
          <div className="field">
            <label className="field__label" htmlFor={projectField}>
              Project
            </label>
            <select
              id={projectField}
              value={picked_project(timerProjectId, cachedProjects)}
              onChange={(e) => setTimerProjectId(e.target.value)}
            >
              <option value="">No project</option>
              {cachedProjects.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
          </div>
          {cachedProjects.length === 0 && (
            <p className="faint">No projects cached yet — sync to pull your project list, or start a timer without one.</p>
          )}
          <TextField
            label="What are you working on?"
            type="text"
            value={props.timerDescription}
            placeholder="Optional"
            onChange={props.setTimerDescription}
          />
        </>
      )}

      <div className="actions">
        {runningTimer ? (
          <button type="button" className="btn btn--danger" disabled={timerBusy} onClick={props.onStopTimer}>
            Stop timer
          </button>
        ) : (
          <button type="button" className="btn" disabled={timerBusy} onClick={props.onStartTimer}>
            Start timer
          </button>
        )}
      </div>

      <MessageLine message={props.timerMsg} />

      <h2 className="section-title">Recent entries</h2>
      {props.timeEntries.length === 0 ? (
        <p className="empty">No time entries yet.</p>
      ) : (
        <ul className="list">
          {props.timeEntries.map((entry) => (
            <li key={entry.id} className="list__row">
              <div className="list__main">
                <div className="list__label">
                  <bdi>{project_label(entry.projectId, cachedProjects)}</bdi>
                </div>
                <div className="list__sub">
                  <bdi>{entry.description || "No description"}</bdi>
                </div>
              </div>
              <RecordValue
                length={entry.endTime != null ? format_duration(entry_seconds(entry)) : "running"}
                synced={entry.synced}
              />
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
