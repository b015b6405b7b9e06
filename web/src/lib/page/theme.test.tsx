import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  THEME_INIT_SCRIPT,
  THEME_STORAGE_KEY,
  ThemeToggle,
  apply_theme,
  load_theme_choice,
  resolve_theme,
  store_theme_choice,
} from "./theme";

// A controllable "(prefers-color-scheme: dark)"; jsdom has no matchMedia of its own.
function fakeSystemTheme(initiallyDark: boolean) {
  const listeners = new Set<(event: MediaQueryListEvent) => void>();
  const query = {
    matches: initiallyDark,
    media: "(prefers-color-scheme: dark)",
    addEventListener: (_: string, listener: (event: MediaQueryListEvent) => void) => listeners.add(listener),
    removeEventListener: (_: string, listener: (event: MediaQueryListEvent) => void) => listeners.delete(listener),
  };
  vi.stubGlobal(
    "matchMedia",
    vi.fn(() => query),
  );
  return {
    listeners,
    set(dark: boolean) {
      query.matches = dark;
      act(() => {
        for (const listener of [...listeners]) listener({ matches: dark } as MediaQueryListEvent);
      });
    },
  };
}

function appliedTheme() {
  const root = document.documentElement;
  return { dark: root.classList.contains("dark"), colorScheme: root.style.colorScheme };
}

function resetRoot() {
  document.documentElement.className = "";
  document.documentElement.removeAttribute("style");
}

beforeEach(() => {
  window.localStorage.clear();
  resetRoot();
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("stored choice", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["system", "system"],
    ["Dark", "system"],
    ["auto", "system"],
    ["", "system"],
    [null, "system"],
  ])("a stored %j reads as %s", (stored, expected) => {
    if (stored !== null) window.localStorage.setItem(THEME_STORAGE_KEY, stored);
    expect(load_theme_choice()).toBe(expected);
  });

  it("reads system and writes nothing when storage refuses access", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(load_theme_choice()).toBe("system");
    expect(() => store_theme_choice("dark")).not.toThrow();
  });
});

describe("resolving and applying", () => {
  it("follows the system only for the system choice, and is light without media queries", () => {
    expect(resolve_theme("system")).toBe("light");
    fakeSystemTheme(true);
    expect(resolve_theme("system")).toBe("dark");
    expect(resolve_theme("light")).toBe("light");
    expect(resolve_theme("dark")).toBe("dark");
  });

  it("sets and clears the class and the color scheme", () => {
    apply_theme("dark");
    expect(appliedTheme()).toEqual({ dark: true, colorScheme: "dark" });
    apply_theme("light");
    expect(appliedTheme()).toEqual({ dark: false, colorScheme: "light" });
  });
});

describe("pre-paint script", () => {
  const runInitScript = () => new Function(THEME_INIT_SCRIPT)();

  it.each([
    ["dark", false],
    ["light", true],
    ["system", true],
    ["system", false],
    ["auto", true],
    ["", false],
  ])("stored %j with a dark system %s: the same theme as the module", (stored, systemDark) => {
    window.localStorage.setItem(THEME_STORAGE_KEY, stored);
    fakeSystemTheme(systemDark);
    runInitScript();
    const fromScript = appliedTheme();
    resetRoot();
    apply_theme(resolve_theme(load_theme_choice()));
    expect(fromScript).toEqual(appliedTheme());
  });

  it("paints dark at once for a stored system choice on a dark system", () => {
    window.localStorage.setItem(THEME_STORAGE_KEY, "system");
    fakeSystemTheme(true);
    runInitScript();
    expect(appliedTheme()).toEqual({ dark: true, colorScheme: "dark" });
  });

  it("applies nothing when storage refuses access or media queries are missing", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    runInitScript();
    expect(appliedTheme()).toEqual({ dark: false, colorScheme: "" });
    vi.restoreAllMocks();

    window.localStorage.setItem(THEME_STORAGE_KEY, "system");
    runInitScript();
    expect(appliedTheme()).toEqual({ dark: false, colorScheme: "light" });
  });
});

describe("ThemeToggle", () => {
  it("offers the three choices in order, marks the stored one, and applies it on mount", () => {
    window.localStorage.setItem(THEME_STORAGE_KEY, "dark");
    render(<ThemeToggle />);
    const group = screen.getByRole("radiogroup", { name: "Theme" });
    expect(group.className).toBe("theme-toggle");
    const options = screen.getAllByRole("radio");
    expect(options.map((o) => o.getAttribute("aria-label"))).toEqual(["Light", "Dark", "System"]);
    expect(options.map((o) => o.getAttribute("title"))).toEqual(["Light", "Dark", "System"]);
    expect(options.map((o) => o.getAttribute("aria-checked"))).toEqual(["false", "true", "false"]);
    expect(options.every((o) => o.className === "theme-toggle__option")).toBe(true);
    expect(options.every((o) => o.querySelector("svg")?.getAttribute("aria-hidden") === "true")).toBe(true);
    expect(appliedTheme()).toEqual({ dark: true, colorScheme: "dark" });
  });

  it("applies and stores a click at once", () => {
    fakeSystemTheme(false);
    render(<ThemeToggle />);
    fireEvent.click(screen.getByRole("radio", { name: "Dark" }));
    expect(appliedTheme()).toEqual({ dark: true, colorScheme: "dark" });
    expect(window.localStorage.getItem(THEME_STORAGE_KEY)).toBe("dark");
    expect(screen.getByRole("radio", { name: "Dark" }).getAttribute("aria-checked")).toBe("true");
  });

  it.each([
    ["ArrowRight", "dark", "System"],
    ["ArrowDown", "system", "Light"],
    ["ArrowLeft", "light", "System"],
    ["ArrowUp", "dark", "Light"],
  ])("moves the choice and the focus with %s from %s", (key, stored, picked) => {
    window.localStorage.setItem(THEME_STORAGE_KEY, stored);
    render(<ThemeToggle />);
    const checked = screen.getAllByRole("radio").find((o) => o.getAttribute("aria-checked") === "true")!;
    checked.focus();
    fireEvent.keyDown(checked, { key });
    const target = screen.getByRole("radio", { name: picked });
    expect(target.getAttribute("aria-checked")).toBe("true");
    expect(document.activeElement).toBe(target);
    expect(window.localStorage.getItem(THEME_STORAGE_KEY)).toBe(picked.toLowerCase());
    // One tab stop: the checked option.
    expect(screen.getAllByRole("radio").map((o) => o.tabIndex)).toEqual(
      ["Light", "Dark", "System"].map((name) => (name === picked ? 0 : -1)),
    );
  });

  it("still applies a click when storage refuses it", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    render(<ThemeToggle />);
    fireEvent.click(screen.getByRole("radio", { name: "Dark" }));
    expect(appliedTheme()).toEqual({ dark: true, colorScheme: "dark" });
  });

  it("follows the system only while the choice is system, and stops when unmounted", () => {
    const system = fakeSystemTheme(false);
    const view = render(<ThemeToggle />);
    expect(appliedTheme().dark).toBe(false);
    system.set(true);
    expect(appliedTheme()).toEqual({ dark: true, colorScheme: "dark" });

    fireEvent.click(screen.getByRole("radio", { name: "Light" }));
    expect(system.listeners.size).toBe(0);
    system.set(true);
    expect(appliedTheme()).toEqual({ dark: false, colorScheme: "light" });

    fireEvent.click(screen.getByRole("radio", { name: "System" }));
    expect(appliedTheme().dark).toBe(true);
    expect(system.listeners.size).toBe(1);
    view.unmount();
    expect(system.listeners.size).toBe(0);
  });
});
