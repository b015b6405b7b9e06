// What the page knows about updates of the program.
import type { UpdateOffer } from "./commands";

export type UpdateState =
  | { status: "idle" }
  | { status: "checking" }
  | { status: "available"; version: string; update: UpdateOffer }
  | { status: "check-failed"; message: string }
  | { status: "downloading"; percent: number | null }
  | { status: "ready" }
  | { status: "error"; message: string };

export const IDLE_UPDATE: UpdateState = { status: "idle" };
