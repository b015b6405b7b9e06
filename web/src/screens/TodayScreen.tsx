import type { CSSProperties } from "react";
import "../styles/screens.css";
import { pulse_color } from "../lib/sync/pulse";
import {
  categorized_share,
  day_sentence,
  duration_text,
  quick_start_label,
  quick_start_sub,
  ribbon_scale,
  slot_height,
  slot_title,
} from "./format";
import type { TodayScreenProps } from "./types";

// Custom properties that a screen computes and sets inline.
type Vars = CSSProperties & Record<`--${string}`, string>;

export interface HourRibbonProps {
  hours: readonly number[];
  hourPulse: ReadonlyArray<number | null>;
  currentSlot: number;
}

/** Today's activity per local hour, each slot coloured by that hour's Pulse when one is known. */
export function HourRibbon({ hours, hourPulse, currentSlot }: HourRibbonProps) {
  const scale = ribbon_scale(hours);
  return (
    <div className="ribbon-box">
      <div className="ribbon" role="list" aria-label="Activity by hour">
        {hours.map((seconds, i) => {
          const hp = hourPulse[i];
          const classes = ["ribbon__slot"];
          if (seconds === 0) classes.push("ribbon__slot--empty");
          if (i === currentSlot) classes.push("ribbon__slot--now");
          const style: Vars = {
            "--slot-height": `${slot_height(seconds, scale)}px`,
            "--slot-color": typeof hp === "number" ? pulse_color(hp) : "var(--level-0)",
          };
          const title = slot_title(i, seconds, hp);
          return (
            <div key={i} role="listitem" aria-label={title} className={classes.join(" ")} style={style} title={title} />
          );
        })}
      </div>
      <div className="ribbon__axis" aria-hidden="true">
        <span>12A</span>
        <span>8A</span>
        <span>4P</span>
        <span>NOW</span>
      </div>
    </div>
  );
}

/** The Today tab: a read-only view of today on this computer, coloured by the Pulse when known. */
export function TodayScreen({ today, pulse, hourPulse, cached, cachedIsToday, greeting, pulseNote, quickStart }: TodayScreenProps) {
  const ring: Vars = {
    "--sweep": `${(pulse ?? 0) / 100}turn`,
    "--ring": pulse == null ? "var(--level-none)" : pulse_color(pulse),
  };
  const { running, busy, plannedMinutes, blocklistCount } = quickStart;

  return (
    <div className="screen">
      <div className="pulse-row">
        <div className="pulse-ring" style={ring}>
          <div className="pulse-ring__hub">
            <span className="pulse-ring__value">{pulse == null ? "—" : pulse}</span>
            <span className="pulse-ring__label">PULSE</span>
          </div>
        </div>
        <div className="pulse-side">
          <p className="pulse-line">
            {greeting.part}
            {greeting.name !== "" && (
              <>
                , <bdi>{greeting.name}</bdi>
              </>
            )}
            . {day_sentence(today.activeSeconds, today.appCount)}
          </p>
          <div className="metric-row">
            <div className="metric">
              <div className="metric__value">{duration_text(today.activeSeconds)}</div>
              <div className="metric__label">active</div>
            </div>
            <div className="metric">
              <div className="metric__value">{categorized_share(cached, cachedIsToday)}</div>
              <div className="metric__label">categorized</div>
            </div>
          </div>
        </div>
      </div>

      {pulseNote ? <p className="note">{pulseNote}</p> : null}

      <HourRibbon hours={today.hours} hourPulse={hourPulse} currentSlot={today.currentSlot} />

      <div className="card">
        <div className="card__text">
          <p className="card__title">{running ? "Focus session running" : "Start a focus session"}</p>
          <p className="card__sub">{quick_start_sub(running, blocklistCount, plannedMinutes)}</p>
        </div>
        <button type="button" className="btn" disabled={busy} onClick={running ? quickStart.onOpen : quickStart.onStart}>
          {quick_start_label(running, busy, plannedMinutes)}
        </button>
      </div>

      <div className="row-between row-between--title">
        <h2 className="section-title">Top apps</h2>
        <span className="faint">local only</span>
      </div>
      {today.topApps.length === 0 ? (
        <p className="empty">
          No app time recorded today yet. Apps you have marked never-record never appear here, or anywhere else.
        </p>
      ) : (
        <ul className="list">
          {today.topApps.map((app) => (
            <li key={app.appName} className="list__row">
              <div className="list__main list__main--inline">
                <span className="swatch" aria-hidden="true" />
                <span className="list__label">
                  <bdi>{app.appName}</bdi>
                </span>
              </div>
              <div className="list__value">{duration_text(app.seconds)}</div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
