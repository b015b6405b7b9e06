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
    ["F5", ""],
    ["F5", "ctrl+shift"],
    ["F12", ""],
    ["F3", ""],
    ["r", "ctrl"],
    ["R", "ctrl+shift"],
    ["I", "ctrl+shift"],
    ["j", "ctrl+shift"],
    ["C", "ctrl+shift"],
    ["p", "ctrl"],
    ["p", "ctrl+alt"],
    ["p", "meta"],
    ["f", "ctrl"],
    ["s", "ctrl"],
    ["0", "ctrl"],
    ["=", "ctrl"],
    ["-", "ctrl"],
    ["+", "meta"],
  ])("blocks %s with %s", (k, mods) => {
    expect(is_blocked_key(key(k, mods))).toBe(true);
  });

  it.each([
    ["c", "ctrl"],
    ["v", "ctrl"],
    ["a", "ctrl"],
    ["z", "ctrl"],
    ["w", "ctrl"],
    ["i", "ctrl"],
    ["i", "shift"],
    ["p", ""],
    ["f5", ""],
    ["Enter", "ctrl"],
  ])("lets %s with %s pass", (k, mods) => {
    expect(is_blocked_key(key(k, mods))).toBe(false);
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
