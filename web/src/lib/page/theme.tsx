// Light, dark or system appearance. The choice lives in local storage and is
// applied as the class "dark" on the root element plus the root's color-scheme;
// the stylesheet's tokens (styles/theme.css) switch on that class. The pre-paint
// script in the page's head (THEME_INIT_SCRIPT) applies the stored choice before
// the first frame; this module does the same work for the Settings toggle.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { THEME_INIT_SCRIPT, THEME_STORAGE_KEY } from "./theme_init";

export { THEME_INIT_SCRIPT, THEME_STORAGE_KEY };

export const THEME_CHOICES = ["light", "dark", "system"] as const;
export type ThemeChoice = (typeof THEME_CHOICES)[number];
export type ResolvedTheme = "light" | "dark";

export const THEME_LABELS: Record<ThemeChoice, string> = {
  light: "Light",
  dark: "Dark",
  system: "System",
};

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function is_theme_choice(value: unknown): value is ThemeChoice {
  return typeof value === "string" && (THEME_CHOICES as readonly string[]).includes(value);
}

export function load_theme_choice(): ThemeChoice {
  try {
    const stored = window.localStorage.getItem(THEME_STORAGE_KEY);
    return is_theme_choice(stored) ? stored : "system";
  } catch {
    return "system";
  }
}

export function store_theme_choice(choice: ThemeChoice): void {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, choice);
  } catch {
    // Storage refused: the choice still applies to this page.
  }
}

function dark_media_query(): MediaQueryList | null {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return null;
  try {
    return window.matchMedia(DARK_QUERY);
  } catch {
    return null;
  }
}

export function system_prefers_dark(): boolean {
  return dark_media_query()?.matches ?? false;
}

export function resolve_theme(choice: ThemeChoice): ResolvedTheme {
  if (choice === "system") return system_prefers_dark() ? "dark" : "light";
  return choice;
}

export function apply_theme(theme: ResolvedTheme): void {
  const root = document.documentElement;
  root.classList.toggle("dark", theme === "dark");
  root.style.colorScheme = theme;
}

const ARROW_STEPS: Partial<Record<string, number>> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

/** The Settings screen's "Appearance" control: light, dark or system. */
export function ThemeToggle() {
  const [choice, setChoice] = useState<ThemeChoice>(load_theme_choice);

  useEffect(() => {
    apply_theme(resolve_theme(choice));
    if (choice !== "system") return;
    const query = dark_media_query();
    if (!query) return;
    const follow = () => apply_theme(resolve_theme("system"));
    query.addEventListener("change", follow);
    return () => query.removeEventListener("change", follow);
  }, [choice]);

  const pick = (next: ThemeChoice) => {
    store_theme_choice(next);
    // Applied here as well as by the effect, so the page restyles in this very
    // event rather than after the next render.
    apply_theme(resolve_theme(next));
    setChoice(next);
  };

  // A radio group is one tab stop, on the checked option; the arrow keys move
  // the choice and the focus together, wrapping at either end.
  const options = useRef<Array<HTMLButtonElement | null>>([]);
  const on_key = (event: KeyboardEvent<HTMLDivElement>) => {
    const step = ARROW_STEPS[event.key];
    if (step === undefined) return;
    event.preventDefault();
    const count = THEME_CHOICES.length;
    const next = (THEME_CHOICES.indexOf(choice) + step + count) % count;
    pick(THEME_CHOICES[next]);
    options.current[next]?.focus();
  };

  return (
    <div className="theme-toggle" role="radiogroup" aria-label="Theme" onKeyDown={on_key}>
      {THEME_CHOICES.map((option, index) => (
        <button
          key={option}
          ref={(element) => {
            options.current[index] = element;
          }}
          type="button"
          role="radio"
          className="theme-toggle__option"
          aria-checked={choice === option}
          aria-label={THEME_LABELS[option]}
          title={THEME_LABELS[option]}
          tabIndex={choice === option ? 0 : -1}
          onClick={() => pick(option)}
        >
          <ThemeIcon choice={option} />
        </button>
      ))}
    </div>
  );
}

function ThemeIcon({ choice }: { choice: ThemeChoice }) {
  return (
    <svg
      width="15"
      height="15"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {choice === "light" && (
        <>
          <circle cx="12" cy="12" r="4" />
          <path d="M12 2v2M12 20v2M4.93 4.93l1.41 1.41M17.66 17.66l1.41 1.41M2 12h2M20 12h2M4.93 19.07l1.41-1.41M17.66 6.34l1.41-1.41" />
        </>
      )}
      {choice === "dark" && <path d="M21 12.79A9 9 0 1 1 11.21 3 7 7 0 0 0 21 12.79z" />}
      {choice === "system" && (
        <>
          <rect x="2" y="3" width="20" height="14" rx="2" />
          <path d="M8 21h8M12 17v4" />
        </>
      )}
    </svg>
  );
}
