// Today's summary, the server's daily Pulse and its local cache, and the texts
// and colours made of them.

/** Today's server summary as the page keeps it under "kelvaratime.today". */
export interface PulseCache {
  date: string;
  pulse: number;
  totalSeconds: number;
  scoredSeconds: number;
  uncategorizedSeconds: number;
  /** index = hour of the day; that hour's Pulse or null */
  hourPulse: Array<number | null>;
  fetchedAt: string;
}
