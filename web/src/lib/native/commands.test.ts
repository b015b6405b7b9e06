import { afterEach, describe, expect, expectTypeOf, it } from "vitest";
import { set_transport } from "./bridge";
import { call, commands, type ArgsOf, type ReplyOf } from "./commands";
import type { FocusRule, FocusSession, SecretStoreState, TimeEntry, TraySnapshot } from "./records";

afterEach(() => set_transport(undefined));

function recording_transport(reply: unknown = null) {
  const calls: Array<[string, unknown]> = [];
  set_transport({
    invoke: async (command, args) => {
      calls.push([command, args]);
      return reply;
    },
    listen: async () => () => {},
  });
  return calls;
}

describe("the typed commands", () => {
  it("send the name and the arguments as given, and an empty object for none", async () => {
    const calls = recording_transport();
    await commands.start_timer({ id: "e1", projectId: null, description: "Write" });
    await commands.get_tracking_status();
    await call("list_activity", { limit: 40 });
    expect(calls).toEqual([
      ["start_timer", { id: "e1", projectId: null, description: "Write" }],
      ["get_tracking_status", {}],
      ["list_activity", { limit: 40 }],
    ]);
  });

  it("pass the command's error text on as the rejection", async () => {
    set_transport({ invoke: async () => Promise.reject("NO_RUNNING_TIMER"), listen: async () => () => {} });
    await expect(commands.stop_timer()).rejects.toBe("NO_RUNNING_TIMER");
  });

  it("type arguments and replies from the listing's kinds and reply forms", () => {
    expectTypeOf<ArgsOf<"start_focus">>().toEqualTypeOf<{
      id: string;
      blocklist?: FocusRule[] | null;
      plannedMinutes?: number | null;
      deviceId?: string | null;
    }>();
    expectTypeOf<ArgsOf<"update_tray">>().toEqualTypeOf<{ snapshot?: TraySnapshot | null }>();
    expectTypeOf<ReplyOf<"get_running_timer">>().toEqualTypeOf<TimeEntry | null>();
    expectTypeOf<ReplyOf<"list_focus_sessions">>().toEqualTypeOf<FocusSession[]>();
    expectTypeOf<ReplyOf<"secret_get">>().toEqualTypeOf<string | null>();
    expectTypeOf<ReplyOf<"replace_projects_cache">>().toEqualTypeOf<number>();
    expectTypeOf<ReplyOf<"secret_store_state">>().toEqualTypeOf<SecretStoreState>();
    // @ts-expect-error: a required argument cannot be left out
    void (() => commands.secret_set({ key: "sync_token" }));
  });
});
