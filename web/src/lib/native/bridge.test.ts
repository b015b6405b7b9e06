import { afterEach, describe, expect, it, vi } from "vitest";
import {
  NO_BRIDGE_TEXT,
  create_http_transport,
  create_webkit_transport,
  detect_transport,
  invoke,
  listen,
  read_event_stream,
  set_transport,
  SESSION_TOKEN_KEY,
  USED_ADDRESS_TEXT,
  exchange_page_code,
  page_bridge,
  take_page_code,
  type Transport,
} from "./bridge";

type Emit = (event: unknown, payload: unknown) => void;

function fakeWebkitWindow(postMessage: (message: unknown) => Promise<unknown>) {
  const win = { webkit: { messageHandlers: { kelvara: { postMessage: vi.fn(postMessage) } } } };
  const transport = create_webkit_transport(win);
  const emit = (win as unknown as { __KELVARA_BRIDGE__: { emit: Emit } }).__KELVARA_BRIDGE__.emit;
  return { win, transport, emit, post: win.webkit.messageHandlers.kelvara.postMessage };
}

describe("WebKit transport", () => {
  it("sends the command as JSON text and answers the parsed reply", async () => {
    const { transport, post } = fakeWebkitWindow(async () => JSON.stringify({ id: "a", running: true }));
    await expect(transport.invoke("start_timer", { projectId: null, description: "x" })).resolves.toEqual({
      id: "a",
      running: true,
    });
    expect(JSON.parse(post.mock.calls[0][0] as string)).toEqual({
      command: "start_timer",
      args: { projectId: null, description: "x" },
    });
  });

  it.each([
    ["an error object", new Error("TIMER_ALREADY_RUNNING")],
    ["a plain text", "TIMER_ALREADY_RUNNING"],
  ])("rejects with the error text when the native side answers %s", async (_, reason) => {
    const { transport } = fakeWebkitWindow(() => Promise.reject(reason));
    await expect(transport.invoke("start_timer", {})).rejects.toBe("TIMER_ALREADY_RUNNING");
  });

  it("answers the value it gave last time when the same call's reply has not changed", async () => {
    let reply = JSON.stringify([{ id: "b1", appName: "Editor" }]);
    const { transport } = fakeWebkitWindow(async () => reply);
    const first = await transport.invoke("list_activity", { limit: 40 });
    expect(await transport.invoke("list_activity", { limit: 40 })).toBe(first);
    // Another message, or another reply, is parsed afresh.
    const other = await transport.invoke("list_activity", { limit: 5 });
    expect(other).not.toBe(first);
    expect(other).toEqual(first);
    reply = JSON.stringify([{ id: "b2", appName: "Editor" }]);
    expect(await transport.invoke("list_activity", { limit: 5 })).toEqual([{ id: "b2", appName: "Editor" }]);
  });

  it("turns an unreadable reply into an error text", async () => {
    const { transport } = fakeWebkitWindow(async () => "{not json");
    await expect(transport.invoke("get_tracking_status", {})).rejects.toBe("The reply of get_tracking_status is not JSON.");
  });

  it("hands JSON event data to the listeners of that event only, until they stop", async () => {
    const { transport, emit } = fakeWebkitWindow(async () => "null");
    const tray = vi.fn();
    const trayToo = vi.fn();
    const deepLink = vi.fn();
    const stopTray = await transport.listen("tray://command", tray);
    await transport.listen("tray://command", trayToo);
    await transport.listen("deep-link://action", deepLink);

    emit("tray://command", '"focus"');
    emit("deep-link://action", '{"kind":"startFocus","minutes":30}');
    emit("tray://command", "{broken"); // dropped, never half-delivered
    emit(42, '"focus"');
    stopTray();
    emit("tray://command", '"timer"');

    expect(tray.mock.calls).toEqual([["focus"]]);
    expect(trayToo.mock.calls).toEqual([["focus"], ["timer"]]);
    expect(deepLink.mock.calls).toEqual([[{ kind: "startFocus", minutes: 30 }]]);
  });

  it("keeps delivering when one handler throws, and its receiver cannot be replaced", async () => {
    const { win, transport, emit } = fakeWebkitWindow(async () => "null");
    const after = vi.fn();
    vi.spyOn(console, "error").mockImplementation(() => {});
    await transport.listen("window://hidden-to-tray", () => {
      throw new Error("boom");
    });
    await transport.listen("window://hidden-to-tray", after);
    emit("window://hidden-to-tray", "null");
    expect(after).toHaveBeenCalledWith(null);
    expect(() => {
      (win as Record<string, unknown>).__KELVARA_BRIDGE__ = { emit: () => {} };
    }).toThrow(TypeError);
  });
});

function sseResponse() {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      controller = c;
    },
  });
  const encoder = new TextEncoder();
  return {
    response: new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } }),
    send: (text: string) => controller.enqueue(encoder.encode(text)),
    end: () => controller.close(),
  };
}

describe("HTTP transport", () => {
  const url = "http://127.0.0.1:4567/";
  const token = "t0k3n";

  it("posts the arguments with the token and answers the JSON reply", async () => {
    const fetch = vi.fn(async () => new Response('{"count":2,"refreshedAt":null}', { status: 200 }));
    const transport = create_http_transport({ url, token, fetch });
    await expect(transport.invoke("get_privacy_status", { limit: 5 })).resolves.toEqual({ count: 2, refreshedAt: null });
    const [target, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(target).toBe("http://127.0.0.1:4567/ipc/get_privacy_status");
    expect(init.method).toBe("POST");
    expect(init.headers).toMatchObject({ Authorization: "Bearer t0k3n", "Content-Type": "application/json" });
    expect(JSON.parse(init.body as string)).toEqual({ limit: 5 });
  });

  it.each([
    [200, "", { ok: null }],
    [200, "null", { ok: null }],
    [400, '"NO_RUNNING_TIMER"', { error: "NO_RUNNING_TIMER" }],
    [400, "plain words", { error: "plain words" }],
    [401, "", { error: "The bridge refused stop_timer (HTTP 401)." }],
    [200, "<html>", { error: "The reply of stop_timer is not JSON." }],
  ])("status %i with body %j", async (status, body, expected) => {
    const transport = create_http_transport({ url, token, fetch: async () => new Response(body, { status }) });
    const outcome = await transport.invoke("stop_timer", {}).then(
      (ok) => ({ ok }),
      (error) => ({ error }),
    );
    expect(outcome).toEqual(expected);
  });

  it("rejects with the text of a network failure", async () => {
    const transport = create_http_transport({
      url,
      token,
      fetch: async () => {
        throw new TypeError("Failed to fetch");
      },
    });
    await expect(transport.invoke("quit_app", {})).rejects.toBe("Failed to fetch");
  });

  it("listens on one event stream, opened with the token, and closes it with the last listener", async () => {
    const stream = sseResponse();
    let signal: AbortSignal | undefined;
    const fetch = vi.fn(async (_: RequestInfo | URL, init?: RequestInit) => {
      signal = init?.signal ?? undefined;
      return stream.response;
    });
    const transport = create_http_transport({ url, token, fetch });
    const tray = vi.fn();
    const hidden = vi.fn();
    const stopTray = await transport.listen("tray://command", tray);
    const stopHidden = await transport.listen("window://hidden-to-tray", hidden);
    expect(fetch).toHaveBeenCalledTimes(1);
    const [target, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(target).toBe("http://127.0.0.1:4567/events");
    expect(init.headers).toMatchObject({ Authorization: "Bearer t0k3n" });

    stream.send('event: tray://command\ndata: "sync"\n\nevent: window://hidden-to-tray\ndata: null\n\n');
    await vi.waitFor(() => expect(hidden).toHaveBeenCalledWith(null));
    expect(tray).toHaveBeenCalledWith("sync");

    stopTray();
    expect(signal?.aborted).toBe(false);
    stopHidden();
    expect(signal?.aborted).toBe(true);
  });

  it("opens the stream again when it drops", async () => {
    const first = sseResponse();
    const second = sseResponse();
    const responses = [first.response, second.response];
    const fetch = vi.fn(async () => responses.shift()!);
    const transport = create_http_transport({ url, token, fetch, retryMs: 1 });
    const handler = vi.fn();
    const stop = await transport.listen("tray://command", handler);
    first.end();
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(2));
    second.send('event: tray://command\ndata: "timer"\n\n');
    await vi.waitFor(() => expect(handler).toHaveBeenCalledWith("timer"));
    stop();
  });
});

describe("read_event_stream", () => {
  it("reads events split anywhere, with CRLF, comments and multi-line data", async () => {
    const text =
      ': keep-alive\r\nevent: tray://command\r\ndata: "focus"\r\n\r\n' +
      "data: {\"a\":\ndata: 1}\n\n" +
      "event: deep-link://action\rdata: {\"kind\":\"show\"}\r\r" +
      "event: unfinished\ndata: 1\n";
    const bytes = new TextEncoder().encode(text);
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        // One byte at a time: every line and every CRLF is split somewhere.
        for (const byte of bytes) controller.enqueue(new Uint8Array([byte]));
        controller.close();
      },
    });
    const events: Array<[string, string]> = [];
    await read_event_stream(body, (event, data) => events.push([event, data]));
    expect(events).toEqual([
      ["tray://command", '"focus"'],
      ["message", '{"a":\n1}'],
      ["deep-link://action", '{"kind":"show"}'],
    ]);
  });
});

describe("invoke and listen", () => {
  afterEach(() => set_transport(undefined));

  it("go through whichever transport is set, and fail plainly when there is none", async () => {
    set_transport(null);
    await expect(invoke("get_tracking_status")).rejects.toBe(NO_BRIDGE_TEXT);
    await expect(listen("tray://command", () => {})).rejects.toBe(NO_BRIDGE_TEXT);

    const calls: Array<[string, unknown]> = [];
    const fake: Transport = {
      invoke: async (command, args) => {
        calls.push([command, args]);
        return true;
      },
      listen: async () => () => {},
    };
    set_transport(fake);
    await expect(invoke<boolean>("get_tracking_status")).resolves.toBe(true);
    expect(calls).toEqual([["get_tracking_status", {}]]);
  });

  it("prefer the WebKit handler to the HTTP test host", () => {
    expect(detect_transport({})).toBeNull();
    expect(detect_transport({ __KELVARA_HTTP_BRIDGE__: { url: "http://127.0.0.1:1" } })).toBeNull();
    expect(detect_transport({ __KELVARA_HTTP_BRIDGE__: { url: "http://127.0.0.1:1", token: "t" } })).not.toBeNull();
    const win = {
      webkit: { messageHandlers: { kelvara: { postMessage: async () => "true" } } },
      __KELVARA_HTTP_BRIDGE__: { url: "http://127.0.0.1:1", token: "t" },
    };
    detect_transport(win);
    expect(Object.getOwnPropertyDescriptor(win, "__KELVARA_BRIDGE__")).toBeDefined();
  });
});

describe("the page's one-time address", () => {
  function fakeWindow(search: string, origin = "http://127.0.0.1:4567", kept: string | null = null) {
    const replaced: string[] = [];
    const stored = new Map<string, string>(kept === null ? [] : [[SESSION_TOKEN_KEY, kept]]);
    const win = {
      location: { origin, pathname: "/", search, hash: "#tab" },
      history: { state: { kept: true }, replaceState: (_: unknown, __: string, url: string) => replaced.push(url) },
      sessionStorage: {
        getItem: (key: string) => stored.get(key) ?? null,
        setItem: (key: string, value: string) => void stored.set(key, value),
      },
    };
    return { win, replaced, stored };
  }

  it.each([
    ["?code=c0de", "c0de", ["/#tab"]],
    ["?x=1&code=c0de", "c0de", ["/?x=1#tab"]],
    ["?code=", null, ["/#tab"]],
    ["?x=1", null, []],
    ["", null, []],
  ])("%j gives the code %j and leaves the address %j", (search, code, replaced) => {
    const fake = fakeWindow(search);
    expect(take_page_code(fake.win)).toBe(code);
    expect(fake.replaced).toEqual(replaced);
  });

  it("trades a fresh code for the token and keeps it in the tab's session storage only", async () => {
    const fake = fakeWindow("?code=c0de", "http://127.0.0.1:4567", "old-token");
    const exchange = vi.fn(async () => "new-token");
    const bridge = page_bridge(fake.win, exchange);
    expect(exchange).toHaveBeenCalledWith("http://127.0.0.1:4567", "c0de");
    expect(bridge?.url).toBe("http://127.0.0.1:4567");
    await expect(bridge?.token).resolves.toBe("new-token");
    expect(fake.stored.get(SESSION_TOKEN_KEY)).toBe("new-token");
    expect(fake.replaced.join()).not.toContain("c0de");
  });

  it.each([
    ["a reload finds the tab's token", "", "http://127.0.0.1:4567", "kept", { url: "http://127.0.0.1:4567", token: "kept" }],
    ["a tab without one has no bridge", "", "http://127.0.0.1:4567", null, null],
    ["a page not served over http has none", "?code=c0de", "null", "kept", null],
  ])("%s", (_, search, origin, kept, bridge) => {
    const exchange = vi.fn(async () => "never");
    expect(page_bridge(fakeWindow(search, origin, kept).win, exchange)).toEqual(bridge);
    expect(exchange).not.toHaveBeenCalled();
  });

  it("keeps nothing when the code is refused, and calls fail with the refusal", async () => {
    const fake = fakeWindow("?code=used");
    const bridge = page_bridge(fake.win, async () => Promise.reject(USED_ADDRESS_TEXT));
    expect(fake.stored.size).toBe(0);
    const transport = create_http_transport({ ...bridge!, fetch: vi.fn() });
    await expect(transport.invoke("get_tracking_status", {})).rejects.toBe(USED_ADDRESS_TEXT);
  });

  it.each([
    [new Response(JSON.stringify({ token: "t0k" }), { status: 200 }), "t0k"],
    [new Response('"this page address has been used already"', { status: 403 }), USED_ADDRESS_TEXT],
    [new Response("{}", { status: 200 }), "The bridge's answer to the page address is not valid."],
    [new Response("", { status: 503 }), "The bridge refused the page address (HTTP 503)."],
  ])("an exchange answered %#", async (response, outcome) => {
    const fetch = vi.fn(async () => response);
    const exchanged = exchange_page_code("http://127.0.0.1:4567", "c0de", fetch as unknown as typeof globalThis.fetch);
    if (response.status === 200 && outcome === "t0k") await expect(exchanged).resolves.toBe(outcome);
    else await expect(exchanged).rejects.toBe(outcome);
    expect(fetch).toHaveBeenCalledWith("http://127.0.0.1:4567/page-token", {
      method: "POST",
      headers: { "Kelvara-Page-Code": "c0de" },
    });
  });

  it("is taken when the module loads, removed from the address and used for calls to the page's origin", async () => {
    window.history.replaceState(null, "", "/?code=c0de");
    const fetch = vi.spyOn(globalThis, "fetch").mockImplementation(async (target) =>
      String(target).endsWith("/page-token")
        ? new Response(JSON.stringify({ token: "s3cret" }), { status: 200 })
        : new Response("true", { status: 200 }),
    );
    try {
      vi.resetModules();
      const fresh = await import("./bridge");
      expect(window.location.search).toBe("");
      await expect(fresh.invoke("is_tracking_paused")).resolves.toBe(true);
      const [target, init] = fetch.mock.calls[1] as unknown as [string, RequestInit];
      expect(target).toBe(`${window.location.origin}/ipc/is_tracking_paused`);
      expect(init.headers).toMatchObject({ Authorization: "Bearer s3cret" });
      expect(window.location.href).not.toContain("s3cret");
      expect(window.sessionStorage.getItem(SESSION_TOKEN_KEY)).toBe("s3cret");
      expect(JSON.stringify(window.localStorage)).not.toContain("s3cret");

      // A reload: no code in the address, the tab's token still there.
      vi.resetModules();
      const reloaded = await import("./bridge");
      await expect(reloaded.invoke("is_tracking_paused")).resolves.toBe(true);
      expect(fetch.mock.calls.filter(([target]) => String(target).endsWith("/page-token"))).toHaveLength(1);
    } finally {
      fetch.mockRestore();
      window.sessionStorage.clear();
    }
  });
});
