// The pre-paint theme script. It stands inline in the page's head so that a
// dark-theme user never sees a white frame while the page's module script loads;
// the build puts this exact text into index.html and the program allows it by the
// SHA-256 hash of these bytes. Kept free of imports so the build configuration
// can read it.
//
// It repeats, in old-style script, what load_theme_choice, resolve_theme and
// apply_theme of the theme module do, so the two never disagree about a stored
// choice. Any failure (storage disabled or refusing access) leaves the page light.
export const THEME_STORAGE_KEY = "kelvaratime.theme";

export const THEME_INIT_SCRIPT = `
(function () {
  try {
    var choice = window.localStorage.getItem("${THEME_STORAGE_KEY}");
    if (choice !== "light" && choice !== "dark" && choice !== "system") choice = "system";
    var dark = choice === "dark" || (choice === "system" &&
      typeof window.matchMedia === "function" &&
      window.matchMedia("(prefers-color-scheme: dark)").matches);
    var root = document.documentElement;
    root.classList.toggle("dark", dark);
    root.style.colorScheme = dark ? "dark" : "light";
  } catch (e) {}
})();
`;
