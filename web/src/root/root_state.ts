// What every concern of the page's root builds on: its fields as state hooks,
// the page's visibility, whether the root is still mounted, the polls and
// stopwatches that run while the page is visible, and reading a screen's
// records together.
import { useEffect, useRef, useState, useSyncExternalStore, type Dispatch, type SetStateAction } from "react";
import { seconds_since } from "../lib/notices/root_values";
import { error_message, error_text, type UiMessage } from "../lib/page/ui_message";
import { time_ms } from "../screens/format";

export const POLL_MS = 2000;
const STOPWATCH_MS = 1000;

/** Whether the document is visible; follows its visibility changes. */
export function use_page_visible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState !== "hidden");
  useEffect(() => {
    const follow = () => setVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", follow);
    follow();
    return () => document.removeEventListener("visibilitychange", follow);
  }, []);
  return visible;
}

export type Mounted = { readonly current: boolean };

/** True from the root's mount to its unmount: late answers check it and are dropped after. */
export function use_mounted(): Mounted {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

export type Setters<T> = { [K in keyof T]-?: Dispatch<SetStateAction<T[K]>> };

/** One state hook per field, in the fixed order of the record's keys. */
export function use_fields<T extends object>(initial: () => T): [T, Setters<T>] {
  const [first] = useState(initial);
  const values = {} as T;
  // One record of setters for the component's life: a new record at every render
  // would re-run every effect that depends on it at every render (the mount loads
  // among them, which would then overwrite the working blocklist in a loop).
  const setters = useRef({} as Setters<T>).current;
  for (const key of Object.keys(first) as Array<keyof T>) {
    // The set of keys never changes, so the hooks are called in the same order on every render.
    const [value, set] = useState(first[key]);
    values[key] = value;
    setters[key] = set;
  }
  return [values, setters];
}

/** Runs every period while the page is visible, first at once; stops while hidden. */
export function use_visible_interval(visible: boolean, period: number, work: () => void): void {
  const latest = useRef(work);
  latest.current = work;
  useEffect(() => {
    if (!visible) return;
    latest.current();
    const timer = setInterval(() => latest.current(), period);
    return () => clearInterval(timer);
  }, [visible, period]);
}

/** Something that happens now and then, for whoever listens: the status poll's answers. */
export interface Ticks {
  subscribe(listener: () => void): () => void;
  tick(): void;
}

export function create_ticks(): Ticks {
  const listeners = new Set<() => void>();
  return {
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    tick() {
      for (const listener of listeners) listener();
    },
  };
}

/**
 * Texts that move with the wall clock (a sync age, a greeting, an end time)
 * are worked out when the page renders and have no clock of their own. At each
 * tick `texts` is worked out again, and the caller renders only when that
 * differs from what it last rendered: an unchanged poll answer with unchanged
 * texts renders nothing.
 */
export function use_clock_texts(ticks: Ticks, texts: () => string): void {
  useSyncExternalStore(ticks.subscribe, texts);
}

/** A stopwatch over a start time: 0 without one, still while hidden, else now and every second. */
export function use_stopwatch(startedAt: string | null, visible: boolean, set: (seconds: number) => void): void {
  useEffect(() => {
    if (startedAt === null) {
      set(0);
      return;
    }
    if (!visible) return;
    const start = time_ms(startedAt);
    const tick = () => set(seconds_since(start));
    tick();
    const timer = setInterval(tick, STOPWATCH_MS);
    return () => clearInterval(timer);
  }, [startedAt, visible, set]);
}

/**
 * Reads a screen's records together and hands each to its setter; a failure of
 * any read becomes the screen's message and sets nothing.
 */
export async function show_all<T extends unknown[]>(
  reads: [...{ [K in keyof T]: Promise<T[K]> }],
  setters: { [K in keyof T]: (value: T[K]) => void },
  fail: (message: UiMessage) => void,
): Promise<void> {
  try {
    const values = await Promise.all(reads);
    values.forEach((value, i) => setters[i](value));
  } catch (error) {
    fail(error_message(error_text(error)));
  }
}
