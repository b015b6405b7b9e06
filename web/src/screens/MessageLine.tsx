import type { UiMessage } from "../lib/page/ui_message";

/** A status line; an error line is announced as an alert. Texts are shown as text, never as markup. */
export function MessageLine({ message }: { message: UiMessage | null }) {
  if (!message) return null;
  return message.kind === "error" ? (
    <p className="msg msg--error" role="alert">
      {message.text}
    </p>
  ) : (
    <p className="msg msg--ok">{message.text}</p>
  );
}
