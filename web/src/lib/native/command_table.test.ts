import { expect, it } from "vitest";
import { COMMANDS } from "./commands";
import listing from "./command_table.json";

// Commands of the native table that the page never calls, so the typed module
// leaves them out on purpose.
const NOT_CALLED_BY_THE_PAGE = [
  "get_current_window",
  "get_idle_seconds",
  "list_focus_distractions_cmd",
  "get_timezone",
  "set_debug_mode",
];

const page_form = (entry: { reply: string; args: readonly string[] }) => ({
  args: entry.args.map((arg) => {
    const [, key, optional, kind] = /^(\w+)(\?)?: (.+)$/.exec(arg) ?? [];
    return { key, kind, required: optional === undefined };
  }),
  reply: entry.reply,
});

it("the typed commands have the native table's names, argument keys, kinds and reply forms", () => {
  const native = new Map(listing.commands.map((c) => [c.name, { args: c.args, reply: c.reply }]));
  for (const [name, entry] of Object.entries(COMMANDS)) {
    expect(native.get(name), `${name} is not in the native table`).toBeDefined();
    expect(page_form(entry), name).toEqual(native.get(name));
  }
  const untyped = [...native.keys()].filter((name) => !(name in COMMANDS));
  expect(untyped).toEqual(NOT_CALLED_BY_THE_PAGE);
});
