// The real program for the page's host tests and browser tests: the release
// build with the headless shell in a private desktop (Xvfb with openbox, a
// D-Bus session with a gnome-keyring, throwaway HOME and XDG folders) beside
// the test sync server. host-session.sh starts and ends the processes; this
// module reads their addresses and talks to them.
//
// Inside a private network namespace (scripts/with-netns sets
// KELVARA_PRIVATE_NET=1) the sync server takes the port of the origin compiled
// into the build, so the program's own requests reach it; elsewhere it takes
// a free port.
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { create_http_transport, rejection_text, type CommandArgs } from "../src/lib/native/bridge.ts";
import { eventually } from "./wait.ts";

export type KeyringMode = "unlocked" | "locked" | "absent";

export interface HostOptions {
  /** The session's secret service: unlocked (default), locked, or none on the bus. */
  keyring?: KeyringMode;
  /** The sync server's port; default: see the module's note. */
  serverPort?: number;
  /** More environment for the session and the program. */
  env?: Record<string, string>;
  /** The program to run; default: program_path(). */
  program?: string;
  /**
   * A certificate bundle that the session trusts in place of the system's:
   * bound over it in a private mount namespace, so only this session sees it.
   */
  trustedCa?: string;
}

export interface Host {
  bridgeUrl: string;
  token: string;
  /**
   * The page's address as a browser opens it, `page` in bridge.json: the bridge
   * origin with a one-time code (never the token). Each read gives the address
   * the program wrote last, which is fresh until a page has traded its code.
   */
  readonly pageUrl: string;
  serverUrl: string;
  home: string;
  /** The private X display (":N") and session bus, for X clients a test starts. */
  display: string;
  busAddress: string;
  /** The environment of a program started inside the private desktop. */
  sessionEnv(): NodeJS.ProcessEnv;
  /** A call of the test sync server's control interface (POST with a body, GET without). */
  control<T = unknown>(path: string, body?: unknown, method?: string): Promise<T>;
  /** A command through the program's bridge; rejects with the command's error text. */
  invoke<T = unknown>(command: string, args?: CommandArgs): Promise<T>;
  /**
   * Opens an X window (xmessage) with this title on the private display and
   * makes it the active one; it is closed at stop() if not before.
   */
  openWindow(title: string): Promise<XWindow>;
  /** The program's tray (the headless shell's recording tray) as it stands. */
  tray(): TrayView;
  /** The program's log file as it stands ("" when there is none yet). */
  log(): string;
  /**
   * After the program restarted itself: waits for its new bridge and takes its
   * address and token (bridgeUrl, token and invoke follow it).
   */
  reconnect(timeoutMs?: number): Promise<void>;
  stop(): Promise<void>;
}

export interface XWindow {
  id: string;
  /** Makes it the active window again. */
  activate(): Promise<void>;
  close(): Promise<void>;
}

export interface TrayItemView {
  id: string;
  text: string;
  enabled: boolean;
  checked: boolean | null;
}

export interface TrayView {
  built: boolean;
  tooltip: string;
  menu: TrayItemView[];
}

const IDENTIFIER = "com.timekelvara.desktop";
const here = dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = resolve(here, "../..");

/** The program the host runs: KELVARA_PROGRAM, else the release build's. */
export function program_path(): string {
  return process.env.KELVARA_PROGRAM ?? join(REPO_ROOT, "build/release/kelvara-time");
}

/** The sync server origin compiled into the program's build (from its CMake cache). */
export function compiled_server_origin(program = program_path()): string {
  const cache = join(dirname(program), "CMakeCache.txt");
  const found = existsSync(cache) ? /^KELVARA_SERVER_ORIGIN:STRING=(.*)$/m.exec(readFileSync(cache, "utf8")) : null;
  return (found?.[1] ?? "http://127.0.0.1:3000").trim().replace(/\/+$/, "");
}

function default_server_port(program: string): number {
  if (process.env.KELVARA_PRIVATE_NET !== "1") return 0;
  const origin = new URL(compiled_server_origin(program));
  if (!["127.0.0.1", "localhost"].includes(origin.hostname) || origin.protocol !== "http:") return 0;
  return Number(origin.port || "80");
}

function read_text(path: string): string {
  try {
    return readFileSync(path, "utf8");
  } catch {
    return "";
  }
}

function wait_ready(child: ChildProcess, timeoutMs: number): Promise<void> {
  return new Promise((resolveReady, reject) => {
    let out = "";
    let err = "";
    const timer = setTimeout(() => finish(new Error(`the host did not start in ${timeoutMs} ms\n${err}`)), timeoutMs);
    const finish = (error?: Error) => {
      clearTimeout(timer);
      child.stdout?.removeAllListeners("data");
      child.removeListener("exit", onExit);
      if (error) reject(error);
      else resolveReady();
    };
    const onExit = (code: number | null) => finish(new Error(`the host ended (${code}) before it was ready\n${err}`));
    child.stderr?.on("data", (chunk: Buffer) => {
      err += chunk.toString();
    });
    child.stdout?.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      if (/^ready$/m.test(out)) finish();
    });
    child.on("exit", onExit);
  });
}

export async function startHost(options: HostOptions = {}): Promise<Host> {
  const program = options.program ?? program_path();
  if (!existsSync(program)) throw new Error(`${program} is missing: build the release preset first`);
  const keyring = options.keyring ?? "unlocked";
  // The build's origin, also for a copy of its program kept elsewhere.
  const serverPort = options.serverPort ?? default_server_port(program_path());
  const dir = mkdtempSync(join(tmpdir(), "kelvara-host-"));

  // A bundle to trust: the session in a mount namespace of its own, where the
  // bundle is bound over the system's.
  const trusting = options.trustedCa
    ? ["unshare", "--mount", "--propagation", "private", "--", "bash", "-c",
        'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"', "trust", options.trustedCa]
    : [];
  const [command, ...args] = [...trusting, "bash", join(here, "host-session.sh"), dir, program, keyring, String(serverPort)];
  // Its own process group, so that stop() can end whatever is left of it.
  const child = spawn(command!, args, {
    detached: true,
    stdio: ["pipe", "pipe", "pipe"],
    env: { ...process.env, ...options.env },
  });
  const windows = new Set<ChildProcess>();
  let stopped: Promise<void> | null = null;
  const stop = () =>
    (stopped ??= (async () => {
      for (const window of windows) window.kill("SIGKILL");
      const exited = new Promise<void>((done) => {
        if (child.exitCode !== null || child.signalCode !== null) done();
        else child.once("exit", () => done());
      });
      child.stdin?.end();
      const late = await Promise.race([exited.then(() => false), delay(15_000).then(() => true)]);
      try {
        process.kill(-child.pid!, late ? "SIGKILL" : "SIGTERM");
      } catch {
        // the group is gone already
      }
      if (late) await exited;
      rmSync(dir, { recursive: true, force: true });
    })());

  try {
    await wait_ready(child, 60_000);
  } catch (error) {
    await stop();
    throw error;
  }
  child.stderr?.resume();
  child.stdout?.resume();

  const bridgeFile = join(dir, "run", IDENTIFIER, "bridge.json");
  let bridge = JSON.parse(read_text(bridgeFile)) as { url: string; token: string; page: string };
  const serverUrl = read_text(join(dir, "server-url")).trim();
  const display = read_text(join(dir, "display-name")).trim();
  const busAddress = read_text(join(dir, "bus-address")).trim();
  const home = join(dir, "home");
  let transport = create_http_transport({ url: bridge.url, token: bridge.token });
  // The bridge listens before the set-up step has run; the program is ready
  // once it answers a command.
  const answering = async (timeoutMs: number) => {
    try {
      await eventually(() => transport.invoke("get_tracking_status", {}), timeoutMs, 50);
    } catch (reason) {
      throw new Error(`the program does not answer: ${rejection_text(reason)}`);
    }
  };
  try {
    await answering(30_000);
  } catch (error) {
    await stop();
    throw error;
  }
  const sessionEnv = (): NodeJS.ProcessEnv => ({
    ...process.env,
    ...options.env,
    HOME: home,
    XDG_RUNTIME_DIR: join(dir, "run"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_STATE_HOME: join(home, ".local/state"),
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"),
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: busAddress,
  });

  const xdotool = (...args: string[]) => run_output("xdotool", args, sessionEnv());

  const host: Host = {
    bridgeUrl: bridge.url,
    token: bridge.token,
    get pageUrl(): string {
      try {
        return (JSON.parse(read_text(bridgeFile)) as { page: string }).page;
      } catch {
        return bridge.page; // being rewritten: the address read last
      }
    },
    serverUrl,
    home,
    display,
    busAddress,
    sessionEnv,
    async control<T>(path: string, body?: unknown, method?: string): Promise<T> {
      const response = await fetch(`${serverUrl}/__control${path}`, {
        method: method ?? (body === undefined ? "GET" : "POST"),
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await response.text();
      if (!response.ok) throw new Error(`control ${path} answered ${response.status}: ${text}`);
      return (text === "" ? null : JSON.parse(text)) as T;
    },
    async invoke<T>(command: string, args: CommandArgs = {}): Promise<T> {
      try {
        return (await transport.invoke(command, args)) as T;
      } catch (reason) {
        // A plain text rejection would reach a test runner without a stack.
        throw new Error(rejection_text(reason));
      }
    },
    async openWindow(title: string): Promise<XWindow> {
      const client = spawn("xmessage", ["-title", title, "-geometry", "400x200+100+100", title], {
        env: sessionEnv(),
        stdio: "ignore",
      });
      windows.add(client);
      client.once("exit", () => windows.delete(client));
      let id: string;
      try {
        id = await eventually(async () => {
          // xmessage sets no _NET_WM_PID: found by its title.
          const found = (await xdotool("search", "--onlyvisible", "--name", `^${regex_escape(title)}$`).catch(() => "")).split("\n")[0]!;
          if (found === "") throw new Error(`the window "${title}" did not appear`);
          return found;
        }, 15_000, 50);
      } catch (error) {
        client.kill("SIGKILL");
        throw error;
      }
      const activate = async () => {
        await xdotool("windowactivate", "--sync", id);
      };
      await activate();
      return {
        id,
        activate,
        async close() {
          if (client.exitCode !== null || client.signalCode !== null) return;
          const gone = new Promise<void>((done) => client.once("exit", () => done()));
          client.kill("SIGTERM");
          await gone;
        },
      };
    },
    tray(): TrayView {
      const text = read_text(join(dir, "run", IDENTIFIER, "tray.json"));
      return text === "" ? { built: false, tooltip: "", menu: [] } : (JSON.parse(text) as TrayView);
    },
    log(): string {
      return read_text(join(home, ".local/state", IDENTIFIER, "logs", "kelvara-time.log"));
    },
    async reconnect(timeoutMs = 30_000) {
      const since = Date.now();
      const previous = bridge.token;
      bridge = await eventually(() => {
        let next: typeof bridge | null = null;
        try {
          next = JSON.parse(read_text(bridgeFile)) as typeof bridge;
        } catch {
          // not there, or being written
        }
        if (next === null || next.token === previous) throw new Error("the program did not start a new bridge");
        return next;
      }, timeoutMs, 50);
      transport = create_http_transport({ url: bridge.url, token: bridge.token });
      host.bridgeUrl = bridge.url;
      host.token = bridge.token;
      await answering(Math.max(0, timeoutMs - (Date.now() - since)));
    },
    stop,
  };
  return host;
}

function regex_escape(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function run_output(command: string, args: string[], env: NodeJS.ProcessEnv): Promise<string> {
  return new Promise((done, fail) =>
    execFile(command, args, { env, timeout: 10_000 }, (error, stdout) => (error ? fail(error) : done(stdout.trim()))),
  );
}

function delay(ms: number): Promise<void> {
  return new Promise((done) => setTimeout(done, ms).unref());
}
