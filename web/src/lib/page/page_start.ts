// What the page does before its root renders: keys that would reload, print,
// search or open developer tools in the web view do nothing, and the web
// view's context menu opens only in text fields.

const ANY_MODIFIERS = new Set(["F12", "F5", "F3"]);
const CTRL_SHIFT = new Set(["i", "j", "c", "r"]);
const CTRL_OR_META = new Set(["r", "p", "u", "f", "g", "s", "o", "+", "-", "=", "0"]);

type KeyFacts = Pick<KeyboardEvent, "key" | "ctrlKey" | "shiftKey" | "metaKey">;

/** Modifiers beyond those named are not looked at: Ctrl+Alt+P is blocked like Ctrl+P. */
export function is_blocked_key(event: KeyFacts): boolean {
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  if (ANY_MODIFIERS.has(key)) return true;
  if (event.ctrlKey && event.shiftKey && CTRL_SHIFT.has(key)) return true;
  return (event.ctrlKey || event.metaKey) && CTRL_OR_META.has(key);
}

/** Lower-case tag names of the target and every enclosing element; none for a non-element. */
export function ancestor_tags(target: EventTarget | null): string[] {
  const tags: string[] = [];
  if (!(target instanceof Element)) return tags;
  for (let element: Element | null = target; element; element = element.parentElement) {
    tags.push(element.tagName.toLowerCase());
  }
  return tags;
}

/** True outside text inputs and text areas: there the page suppresses the menu. */
export function allows_context_menu(tags: readonly string[]): boolean {
  return !tags.includes("input") && !tags.includes("textarea");
}

export function install_input_guards(doc: Document = document): void {
  doc.addEventListener("contextmenu", (event) => {
    if (allows_context_menu(ancestor_tags(event.target))) event.preventDefault();
  });
  // Capture phase: before any element's own key handler and the window's listeners.
  doc.addEventListener(
    "keydown",
    (event) => {
      if (!is_blocked_key(event)) return;
      event.preventDefault();
      event.stopPropagation();
    },
    true,
  );
}
