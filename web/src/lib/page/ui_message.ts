import { rejection_text } from "../native/bridge";

/** One status line of a screen. */
export interface UiMessage {
  kind: "ok" | "error";
  text: string;
}

export const ok_message = (text: string): UiMessage => ({ kind: "ok", text });
export const error_message = (text: string): UiMessage => ({ kind: "error", text });

/**
 * The text shown for a failure: an error's message, any other value's text
 * form. A rejected command call is already its error text and passes unchanged.
 */
export function error_text(value: unknown): string {
  return rejection_text(value);
}
