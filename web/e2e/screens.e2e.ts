// The Today, Timer and Focus screens in Chromium against the real program
// (headless shell on a private X display, e2e/fixtures.ts): what the user does
// on a screen ends up in the store, and what the tracker records from real X
// windows ends up on a screen. Screens are also looked at in both themes and at
// the window's narrowest and widest sizes.
import type { Page } from "@playwright/test";
import type { ActivityBlock, FocusRule, FocusSession, FocusState, TimeEntry, TodaySummary } from "../src/lib/native/records";
import type { Host } from "../testing/host";
import { insert_blocks } from "../testing/sync_helpers";
import { eventually } from "../testing/wait";
import { expect, open_past_first_run, section_tab, test } from "./fixtures";

type Theme = "light" | "dark";

/** The application name of the active window, once the tracker has sampled one. */
function current_app(host: Host): Promise<string> {
  return eventually(async () => {
    const current = await host.invoke<{ appName: string } | null>("get_current_window");
    expect(current?.appName ?? "").not.toBe("");
    return current!.appName;
  });
}

/** Opens the page afresh, past the first-run screen, in the given theme. */
async function open_panel(page: Page, host: Host, theme: Theme = "light") {
  await page.emulateMedia({ colorScheme: theme });
  // Opening the same address again would only move to its fragment: leave first,
  // so that the page loads afresh.
  if (page.url() !== "about:blank") await page.goto("about:blank");
  await open_past_first_run(page, host);
  // The page follows the system's light or dark preference until the user picks one.
  if (theme === "dark") await expect(page.locator("html")).toHaveClass(/\bdark\b/);
  else await expect(page.locator("html")).not.toHaveClass(/\bdark\b/);
}

const tab = section_tab;

/** Neither the page nor the panel's body scrolls sideways. */
async function expect_no_sideways_scroll(page: Page) {
  const overflow = await page.evaluate(() =>
    [document.documentElement, ...document.querySelectorAll(".panel__body")].map((el) => el.scrollWidth - el.clientWidth),
  );
  for (const extra of overflow) expect(extra).toBeLessThanOrEqual(0);
}

for (const theme of ["light", "dark"] as const) {
  test(`Today lists the applications the tracker recorded from real X windows (${theme})`, async ({ page, host, shot }) => {
    // Two windows in turn: the first one's block is written when the second takes over.
    await host.openWindow("Quarterly report");
    await current_app(host);
    await host.openWindow("Travel plans");
    const block = await eventually(async () => {
      const [latest] = await host.invoke<ActivityBlock[]>("list_activity", { limit: 1 });
      expect(latest).toBeDefined();
      return latest;
    }, 20_000);

    await open_panel(page, host, theme);
    await expect(tab(page, "Today")).toHaveClass(/tab--active/);
    const apps = page.getByRole("list").filter({ has: page.locator(".list__label") });
    await expect(apps.locator(".list__label").first()).toHaveText(block.appName);
    await expect(page.getByText(/across 1 app so far, recorded on this computer\.$/)).toBeVisible();
    await expect(page.locator(".ribbon__slot")).toHaveCount(24);
    await expect(page.locator(".ribbon__slot--now")).toHaveCount(1);
    await shot(`today-${theme}`);
  });

  test(`a timer started and stopped on the Timer screen is a finished entry in the store (${theme})`, async ({ page, host, shot }) => {
    await open_panel(page, host, theme);
    await tab(page, "Timer").click();
    await expect(page.getByText(/^No projects cached yet/)).toBeVisible();
    await expect(page.getByText("No time entries yet.")).toBeVisible();

    // By keyboard: the description, then Tab to the start button and Enter.
    await page.getByLabel("What are you working on?").fill("  Quarterly report  ");
    await page.keyboard.press("Tab");
    await expect(page.getByRole("button", { name: "Start timer" })).toBeFocused();
    await page.keyboard.press("Enter");

    await expect(page.getByRole("timer")).toBeVisible();
    await expect(page.getByText("No project · Quarterly report")).toBeVisible();
    const running = await host.invoke<TimeEntry | null>("get_running_timer");
    expect(running).toMatchObject({ description: "Quarterly report", projectId: null, endTime: null });
    await expect(page.getByRole("timer")).toHaveText(/^0:0[1-9]$/);
    await shot(`timer-running-${theme}`);

    await page.getByRole("button", { name: "Stop timer" }).click();
    const line = page.getByText(/^Stopped after \d+:\d\d\. Saved locally\.$/);
    await expect(line).toBeVisible();

    const [entry] = await host.invoke<TimeEntry[]>("list_time_entries", { limit: 1 });
    expect(entry.id).toBe(running!.id);
    expect(entry.endTime).not.toBeNull();
    expect(await host.invoke("get_running_timer")).toBeNull();
    // The line gives the stored length, not the stopwatch's.
    const stored = Math.max(0, Math.round((Date.parse(entry.endTime!) - Date.parse(entry.startTime)) / 1000));
    await expect(line).toHaveText(`Stopped after 0:${String(stored).padStart(2, "0")}. Saved locally.`);
    const row = page.locator(".list__row").first();
    await expect(row).toContainText("Quarterly report");
    await expect(row.locator(".tag")).toHaveText("local");
    await shot(`timer-stopped-${theme}`);
  });

  test(`a blocklist saved as default is what the next session watches; the session ends in the store (${theme})`, async ({
    page,
    host,
    shot,
  }) => {
    await open_panel(page, host, theme);
    await tab(page, "Focus").click();
    await expect(page.getByText("No focus sessions yet.")).toBeVisible();

    // The X windows the host opens are xmessage's: the rule names that application,
    // as the tracker sees it.
    const before = await host.openWindow("Before the session");
    const app = await current_app(host);
    // Nothing on the blocklist is in front while the session starts.
    await before.close();

    // A rule added by keyboard only: kind, value, Enter.
    await page.getByLabel("New rule kind").focus();
    await page.keyboard.press("Tab");
    await expect(page.getByLabel("New rule value")).toBeFocused();
    await page.keyboard.type(` ${app} `);
    await page.keyboard.press("Enter");
    await expect(page.getByLabel("Match value")).toHaveValue(app);
    await expect(page.getByLabel("New rule value")).toHaveValue("");
    await page.getByRole("button", { name: "Save as default" }).click();
    await expect(page.getByText("Saved as your default blocklist.")).toBeVisible();
    const saved: FocusRule[] = [{ ruleType: "app", matchValue: app }];
    expect(await host.invoke("get_focus_blocklist_cmd")).toEqual(saved);

    // A fresh page starts from the saved default; the next session watches it.
    // (Opened again from its address: the page keeps the bridge's token in memory only.)
    await open_panel(page, host, theme);
    await tab(page, "Focus").click();
    await expect(page.getByLabel("Match value")).toHaveValue(app);
    await page.getByLabel("Planned length (minutes)").fill("1");
    await page.getByRole("button", { name: "Start focus" }).click();
    await expect(page.getByRole("timer")).toBeVisible();
    const state = await host.invoke<FocusState>("get_focus_state");
    expect(state.session?.blocklist).toEqual(saved);
    expect(state.session?.plannedMinutes).toBe(1);
    await expect(page.getByText(/left of 1m · 0 distractions · watching 1 rule$/)).toBeVisible();

    // The application on the blocklist takes the screen: a warning, dismissed.
    const window = await host.openWindow("During the session");
    const warning = page.getByRole("alert").filter({ hasText: "still focusing?" });
    await expect(warning).toContainText(`${app} matched “${app}” — still focusing?`, { timeout: 20_000 });
    await expect(page.getByText(/ · 1 distraction · watching 1 rule$/)).toBeVisible();
    await shot(`focus-warning-${theme}`);
    await warning.getByRole("button", { name: "Dismiss" }).click();
    await expect(warning).toHaveCount(0);
    expect((await host.invoke<FocusState>("get_focus_state")).warning).toBeNull();
    await window.close();

    await page.getByRole("button", { name: "End focus" }).click();
    await expect(page.getByText(/^Focus ended after \d+:\d\d — 1 distraction\.$/)).toBeVisible();
    await expect(page.getByRole("button", { name: "Start focus" })).toBeVisible();
    const [ended] = await host.invoke<FocusSession[]>("list_focus_sessions", { limit: 1 });
    expect(ended).toMatchObject({ id: state.session!.id, outcome: "completed", distractionCount: 1 });
    expect(ended.endedAt).not.toBeNull();
    expect((await host.invoke<FocusState>("get_focus_state")).session).toBeNull();
    await expect(page.locator(".list__row").first()).toContainText("completed");
    await shot(`focus-ended-${theme}`);
  });
}

test("a Pulse kept from another day shows as none; today's shows with its categorized share", async ({ page, host }) => {
  const { date, currentSlot } = await host.invoke<TodaySummary>("get_today_summary", { limit: 6 });
  const yesterday = new Date(Date.parse(`${date}T12:00:00Z`) - 86_400_000).toISOString().slice(0, 10);
  const keep = (day: string) =>
    page.evaluate(
      (text) => localStorage.setItem("kelvaratime.today", text),
      JSON.stringify({
        date: day,
        pulse: 72,
        totalSeconds: 7200,
        scoredSeconds: 5400,
        uncategorizedSeconds: 1800,
        hourPulse: Array.from({ length: 24 }, (_, hour) => (hour === currentSlot ? 80 : null)),
        fetchedAt: new Date().toISOString(),
      }),
    );
  const ring = page.locator(".pulse-ring");
  const categorized = page.locator(".metric").filter({ hasText: "categorized" }).locator(".metric__value");

  await open_panel(page, host);
  await keep(yesterday);
  await open_panel(page, host);
  await expect(ring).toHaveText("—PULSE");
  await expect(categorized).toHaveText("—");
  await expect(page.locator(".ribbon__slot--now")).not.toHaveAttribute("title", /Pulse/);

  await keep(date);
  await open_panel(page, host);
  await expect(ring).toHaveText("72PULSE");
  await expect(ring).toHaveAttribute("style", /--sweep: 0\.72turn; --ring: var\(--level-1\)/);
  await expect(categorized).toHaveText("75%");
  const now = page.locator(".ribbon__slot--now");
  await expect(now).toHaveAttribute("title", /^\d\d:00 · \d+m · Pulse 80$/);
  await expect(now).toHaveAttribute("style", /--slot-color: var\(--level-2\)/);
});

test("a session given up is ended as cancelled", async ({ page, host }) => {
  await open_panel(page, host);
  await tab(page, "Focus").click();
  await page.getByLabel("Planned length (minutes)").fill("");
  await page.getByRole("button", { name: "Start focus" }).click();
  await expect(page.getByText(/^No planned length — runs until you end it\. · 0 distractions · nothing blocklisted$/)).toBeVisible();
  await page.getByRole("button", { name: "Give up" }).click();
  await expect(page.getByText(/^Focus ended after \d+:\d\d — nothing on your blocklist came up\.$/)).toBeVisible();
  const [ended] = await host.invoke<FocusSession[]>("list_focus_sessions", { limit: 1 });
  expect(ended).toMatchObject({ outcome: "cancelled", plannedMinutes: null });
  expect(ended.endedAt).not.toBeNull();
});

for (const size of [
  { width: 400, height: 600 },
  { width: 560, height: 900 },
]) {
  test(`every screen fits the window at ${size.width}×${size.height}, every control with a name`, async ({ page, host, shot }) => {
    await page.setViewportSize(size);
    await host.invoke("save_focus_blocklist_cmd", {
      blocklist: [
        { ruleType: "app", matchValue: "Slack" },
        { ruleType: "domain", matchValue: "a-rather-long-site-name.example.com" },
      ],
    });
    await open_panel(page, host);
    for (const name of ["Today", "Focus", "Timer"] as const) {
      await tab(page, name).click();
      await expect(tab(page, name)).toHaveClass(/tab--active/);
      await expect_no_sideways_scroll(page);
      // What a screen reader announces for each field and button of the screen.
      const controls = await page.locator(".panel__body").locator("input, select, button").all();
      expect(controls.length).toBeGreaterThan(0);
      for (const control of controls) await expect(control).toHaveAccessibleName(/\S/);
      await shot(`${name.toLowerCase()}-${size.width}x${size.height}`);
    }
  });
}

/**
 * Whether the first two letters of `word`, found in the text under the element
 * of `selector` that holds it, are drawn left to right on one line. An outside
 * text whose right-to-left override leaks out turns its neighbours around.
 */
function reads_left_to_right(page: Page, selector: string, word: string): Promise<string> {
  return page.evaluate(
    ([selector, word]) => {
      for (const element of document.querySelectorAll(selector)) {
        const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const at = node.textContent!.indexOf(word);
          if (at < 0) continue;
          const box = (offset: number) => {
            const range = document.createRange();
            range.setStart(node!, offset);
            range.setEnd(node!, offset + 1);
            return range.getBoundingClientRect();
          };
          const [first, second] = [box(at), box(at + 1)];
          if (Math.abs(first.top - second.top) > 1) return `"${word}" breaks across lines`;
          return first.left < second.left ? "left to right" : `"${word}" is drawn right to left`;
        }
      }
      return `no "${word}" under ${selector}`;
    },
    [selector, word] as const,
  );
}

// One long unbroken run, with right-to-left controls inside, as a user, a server
// or another program may hand it over: an isolate and an override left open
// (the stray pop closes neither), so whatever follows on the line is turned
// around unless the text is kept in a run of its own.
const long_text = (head: string) =>
  `${head}${"Ω".repeat(4)}\u2067${"y".repeat(40)}\u202C\u202E${"x".repeat(90)}${"z".repeat(30)}`;

test("long texts from every source stay inside the window at 400 px on every screen", async ({ page, host, shot }) => {
  await page.setViewportSize({ width: 400, height: 700 });
  const { date } = await host.invoke<TodaySummary>("get_today_summary", { limit: 6 });
  // From the server: the account's name and e-mail, a project.
  const email = `${"ann".repeat(30)}@${"mail".repeat(15)}.example`;
  const seeded = await host.control<{ users: Array<{ token: string }> }>("/seed", {
    users: [
      {
        email,
        password: "correct horse",
        name: long_text("Ann"),
        projects: [{ id: "p-long", name: long_text("Project"), color: null, archived: false }],
      },
    ],
  });
  await host.invoke("secret_set", { key: "sync_token", value: seeded.users[0]!.token });
  await host.invoke("secret_set", { key: "device_id", value: "d".repeat(120) });
  // From other programs: application names and window titles the tracker kept.
  await host.invoke("set_debug_mode", { enabled: true });
  await insert_blocks(
    host,
    [1, 2].map((n) => ({
      id: `00000000-0000-4000-8000-00000000000${n}`,
      appName: long_text(`App${n}`),
      windowTitle: long_text(`Title${n}`),
      startTime: `${date}T00:0${n}:00+00:00`,
      endTime: `${date}T00:0${n}:30+00:00`,
      durationSeconds: 30,
    })),
  );
  // From the user: a finished and a running timer's description, a blocklist rule.
  for (const running of [false, true]) {
    await host.invoke("start_timer", { id: crypto.randomUUID(), projectId: "p-long", description: long_text("Desc") });
    if (!running) await host.invoke("stop_timer");
  }
  await host.invoke("save_focus_blocklist_cmd", { blocklist: [{ ruleType: "app", matchValue: long_text("Rule") }] });

  await open_panel(page, host);
  await page.evaluate(() => localStorage.setItem("kelvaratime.debugMode", "true"));
  await open_panel(page, host);
  await expect(page.locator(".pulse-line")).toContainText("Ann", { timeout: 15_000 });
  await expect(page.locator(".list__label").first()).toContainText("App");

  for (const name of ["Today", "Focus", "Timer", "Settings"] as const) {
    await tab(page, name).click();
    await expect(tab(page, name)).toHaveClass(/tab--active/);
    if (name === "Settings") {
      await expect(page.locator(".account__name")).toContainText("Ann");
      await expect(page.locator(".list__sub").first()).toContainText("Title");
    }
    if (name === "Timer") await expect(page.locator(".list__label").first()).toContainText("Project");
    // The texts beside an outside text keep their direction: the day sentence
    // after the account's name, the running timer's description after its project.
    if (name === "Today") expect(await reads_left_to_right(page, ".pulse-line", "recorded")).toBe("left to right");
    if (name === "Timer") expect(await reads_left_to_right(page, "p.note", "Desc")).toBe("left to right");
    await expect_no_sideways_scroll(page);
    // No element of the body reaches past the body's right edge, other than
    // the run of a text that a box within the edge cuts.
    const past = await page.evaluate(() => {
      const body = document.querySelector(".panel__body")!;
      const edge = body.getBoundingClientRect().right;
      const cut = (el: Element) => {
        for (let box = el.parentElement; box && box !== body; box = box.parentElement)
          if (getComputedStyle(box).overflowX !== "visible") return box.getBoundingClientRect().right <= edge + 0.5;
        return false;
      };
      return [...body.querySelectorAll("*")]
        .filter((el) => el.getBoundingClientRect().right > edge + 0.5 && !cut(el))
        .map((el) => `${el.tagName}.${el.className}`);
    });
    expect(past).toEqual([]);
    // A text cut with an ellipsis is cut inside its own box.
    const uncut = await page.evaluate(() =>
      [...document.querySelectorAll(".list__label, .list__sub")]
        .filter((el) => el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).textOverflow !== "ellipsis")
        .map((el) => el.className),
    );
    expect(uncut).toEqual([]);
    await page.locator(".panel__body").evaluate((el) => (el.scrollTop = 0));
    await shot(`long-texts-${name.toLowerCase()}-400`);
  }
  // The recent blocks at the end of Settings: application names and window titles.
  await page.locator(".list").last().scrollIntoViewIfNeeded();
  // Each block's application name stays above its window title.
  for (const row of await page.locator(".list").last().locator(".list__row").all()) {
    const [app, title] = [await row.locator(".list__label").boundingBox(), await row.locator(".list__sub").boundingBox()];
    expect(title!.y).toBeGreaterThanOrEqual(app!.y + app!.height - 1);
  }
  await shot("long-texts-settings-blocks-400");
});
