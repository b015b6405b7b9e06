import { describe, expect, it } from "vitest";
import { allows_context_menu, ancestor_tags, install_input_guards, is_blocked_key } from "./page_start";

const key = (k: string, mods = "") => ({
  key: k,
  ctrlKey: mods.includes("ctrl"),
  shiftKey: mods.includes("shift"),
  metaKey: mods.includes("meta"),
  altKey: mods.includes("alt"),
});

describe("is_blocked_key", () => {
  it.each([
    ["F5", "", true],
    ["F5", "ctrl+shift", true],
    ["F12", "", true],
    ["F3", "", true],
    ["r", "ctrl", true],
    ["R", "ctrl+shift", true],
    ["I", "ctrl+shift", true],
    ["j", "ctrl+shift", true],
    ["C", "ctrl+shift", true],
    ["p", "ctrl", true],
    ["p", "ctrl+alt", true],
    ["p", "meta", true],
    ["f", "ctrl", true],
    ["s", "ctrl", true],
    ["0", "ctrl", true],
    ["=", "ctrl", true],
    ["-", "ctrl", true],
    ["+", "meta", true],
    ["c", "ctrl", false],
    ["v", "ctrl", false],
    ["a", "ctrl", false],
    ["z", "ctrl", false],
    ["w", "ctrl", false],
    ["i", "ctrl", false],
    ["i", "shift", false],
    ["p", "", false],
    ["f5", "", false],
    ["Enter", "ctrl", false],
  ])("%s with %s: blocked %s", (k, mods, blocked) => {
    expect(is_blocked_key(key(k, mods))).toBe(blocked);
  });
});

describe("the guards", () => {
  document.body.innerHTML = `<main><label><span id="in-label">Name</span><input id="field"></label><textarea id="area"></textarea><p id="text">x</p></main>`;
  install_input_guards(document);

  it("names the tags up to the root element", () => {
    expect(ancestor_tags(document.getElementById("in-label"))).toEqual(["span", "label", "main", "body", "html"]);
    expect(ancestor_tags(document)).toEqual([]);
    expect(ancestor_tags(null)).toEqual([]);
  });

  it.each([
    ["field", false],
    ["area", false],
    ["text", true],
    ["in-label", true],
  ])("suppresses the context menu on #%s: %s", (id, suppressed) => {
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.getElementById(id)!.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(suppressed);
    expect(allows_context_menu(ancestor_tags(document.getElementById(id)))).toBe(suppressed);
  });

  it("stops a blocked key before the page's own handlers, and lets others through", () => {
    const seen: string[] = [];
    const field = document.getElementById("field")!;
    field.addEventListener("keydown", (e) => seen.push(e.key));
    for (const [k, ctrl] of [["r", true], ["c", true]] as const) {
      field.dispatchEvent(new KeyboardEvent("keydown", { key: k, ctrlKey: ctrl, bubbles: true, cancelable: true }));
    }
    expect(seen).toEqual(["c"]);
  });
});
