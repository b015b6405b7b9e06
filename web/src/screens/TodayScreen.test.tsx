import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import type { PulseCache } from "../lib/sync/pulse";
import type { TodaySummary } from "../lib/native/records";
import { HourRibbon, TodayScreen } from "./TodayScreen";
import type { TodayScreenProps } from "./types";

afterEach(cleanup);

const EMPTY: TodaySummary = { date: "", activeSeconds: 0, topApps: [], appCount: 0, hours: [], currentSlot: 0, queued: 0 };

const cache = (over: Partial<PulseCache> = {}): PulseCache => ({
  date: "2026-12-16",
  pulse: 72,
  totalSeconds: 7200,
  scoredSeconds: 5400,
  uncategorizedSeconds: 1800,
  hourPulse: [],
  fetchedAt: "2026-12-16T10:00:00.000Z",
  ...over,
});

function props(over: Partial<TodayScreenProps> = {}): TodayScreenProps {
  return {
    today: EMPTY,
    pulse: null,
    hourPulse: [],
    cached: null,
    cachedIsToday: false,
    greeting: { part: "Good morning", name: "" },
    pulseNote: null,
    quickStart: { running: false, busy: false, plannedMinutes: null, blocklistCount: 0, onStart: vi.fn(), onOpen: vi.fn() },
    ...over,
  };
}

const ring = () => document.querySelector<HTMLElement>(".pulse-ring")!;

it("before the first poll: no Pulse, the empty day, an axis without slots and the empty top apps", () => {
  render(<TodayScreen {...props({ pulseNote: "Sign in to see your Pulse — everything else here is local." })} />);
  expect(ring().textContent).toBe("—PULSE");
  expect(ring().style.getPropertyValue("--sweep")).toBe("0turn");
  expect(ring().style.getPropertyValue("--ring")).toBe("var(--level-none)");
  expect(screen.getByText(/^Good morning\. Nothing tracked yet today\./)).toBeTruthy();
  expect(screen.getAllByText("0m")).toHaveLength(1);
  expect(screen.getByText("—", { selector: ".metric__value" })).toBeTruthy();
  expect(screen.getByText("Sign in to see your Pulse — everything else here is local.").className).toBe("note");
  expect(document.querySelectorAll(".ribbon__slot")).toHaveLength(0);
  expect(document.querySelector(".ribbon__axis")!.textContent).toBe("12A8A4PNOW");
  expect(screen.getByText(/^No app time recorded today yet\./)).toBeTruthy();
});

it("paints the day's Pulse and lists the top apps", () => {
  const today: TodaySummary = {
    ...EMPTY,
    date: "2026-12-16",
    activeSeconds: 3660,
    appCount: 4,
    topApps: [
      { appName: "Firefox", seconds: 2400 },
      { appName: "Terminal", seconds: 1260 },
    ],
    hours: Array(24).fill(0),
    currentSlot: 10,
  };
  render(<TodayScreen {...props({ today, pulse: 72, cached: cache(), cachedIsToday: true })} />);
  expect(ring().style.getPropertyValue("--sweep")).toBe("0.72turn");
  expect(ring().style.getPropertyValue("--ring")).toBe("var(--level-1)");
  expect(ring().textContent).toBe("72PULSE");
  expect(screen.getByText("Good morning. 1h 01m across 4 apps so far, recorded on this computer.")).toBeTruthy();
  expect(screen.getByText("75%")).toBeTruthy();
  const apps = [...document.querySelectorAll(".list__row")].map((row) => row.textContent);
  expect(apps).toEqual(["Firefox40m", "Terminal21m"]);
  expect(document.querySelector(".swatch")!.getAttribute("aria-hidden")).toBe("true");
});

it("sizes, colours and titles the hour slots", () => {
  render(<HourRibbon hours={[0, 3600, 1800, 30]} hourPulse={[null, 80, null]} currentSlot={2} />);
  const slots = [...document.querySelectorAll<HTMLElement>(".ribbon__slot")];
  expect(slots.map((s) => s.style.getPropertyValue("--slot-height"))).toEqual(["2px", "24px", "12px", "2px"]);
  expect(slots.map((s) => s.style.getPropertyValue("--slot-color"))).toEqual([
    "var(--level-0)",
    "var(--level-2)",
    "var(--level-0)",
    "var(--level-0)",
  ]);
  expect(slots.map((s) => s.className)).toEqual([
    "ribbon__slot ribbon__slot--empty",
    "ribbon__slot",
    "ribbon__slot ribbon__slot--now",
    "ribbon__slot",
  ]);
  expect(slots.map((s) => s.title)).toEqual(["00:00 · 0m", "01:00 · 1h 00m · Pulse 80", "02:00 · 30m", "03:00 · 0m"]);
});

it("starts a session from the card, or opens the running one", () => {
  const onStart = vi.fn();
  const onOpen = vi.fn();
  const quick = { running: false, busy: false, plannedMinutes: 45, blocklistCount: 1, onStart, onOpen };
  const { rerender } = render(<TodayScreen {...props({ quickStart: quick })} />);
  expect(screen.getByText("Start a focus session")).toBeTruthy();
  expect(screen.getByText(/^Soft-blocks 1 rule · ends about \d\d:\d\d$/)).toBeTruthy();
  fireEvent.click(screen.getByRole("button", { name: "45 min" }));
  expect(onStart).toHaveBeenCalledOnce();

  rerender(<TodayScreen {...props({ quickStart: { ...quick, busy: true } })} />);
  expect((screen.getByRole("button", { name: "Starting…" }) as HTMLButtonElement).disabled).toBe(true);

  rerender(<TodayScreen {...props({ quickStart: { ...quick, running: true } })} />);
  expect(screen.getByText("Focus session running")).toBeTruthy();
  fireEvent.click(screen.getByRole("button", { name: "Open" }));
  expect(onOpen).toHaveBeenCalledOnce();
  expect(onStart).toHaveBeenCalledOnce();
});

it("keeps the account's name in a direction run of its own", () => {
  const name = "\u202Eevil";
  render(<TodayScreen {...props({ greeting: { part: "Good evening", name } })} />);
  const line = document.querySelector(".pulse-line")!;
  expect(line.textContent).toBe(`Good evening, ${name}. Nothing tracked yet today. Start tracking and this fills in as you work.`);
  expect(line.querySelector("bdi")?.textContent).toBe(name);
});
