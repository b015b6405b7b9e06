// The host session's gnome-keyring as a desktop locks and unlocks it, through
// scripts/lib/keyring-control (no prompt). A search for an entry needs no
// unlocking, so a test can see what the keyring holds while it is locked.
import { execFile } from "node:child_process";
import { join } from "node:path";
import { create_http_transport, set_transport, type CommandArgs } from "../src/lib/native/bridge.ts";
import { REPO_ROOT, type Host } from "./host.ts";

/** The password of the host's unlocked keyring (host-session.sh). */
export const HOST_KEYRING_PASSWORD = "kelvara-host";

function in_session(host: Host, program: string, args: string[], input = ""): Promise<string> {
  return new Promise((done, fail) => {
    const child = execFile(program, args, { env: host.sessionEnv(), timeout: 10_000 }, (error, stdout, stderr) =>
      error ? fail(new Error(`${program}: ${stderr || error.message}`)) : done(stdout.trim()),
    );
    child.stdin!.end(input);
  });
}

const keyring_control = (host: Host, action: "lock" | "unlock" | "state" | "pid", input?: string) =>
  in_session(host, join(REPO_ROOT, "scripts/lib/keyring-control"), [action], input);

/** The process id of the host's keyring daemon. */
export async function keyring_pid(host: Host): Promise<number> {
  const pid = Number(await keyring_control(host, "pid"));
  if (!Number.isInteger(pid) || pid <= 0) throw new Error("the keyring's process was not found");
  return pid;
}

/**
 * Stops the keyring daemon `pid` at once (SIGSTOP) and lets it go on after
 * `ms` (SIGCONT), as a busy login or a slow disk holds it: it keeps its name
 * on the bus and answers later. Resolves once it runs again.
 */
export function pause_keyring(pid: number, ms: number): Promise<void> {
  process.kill(pid, "SIGSTOP");
  return new Promise((done) =>
    setTimeout(() => {
      process.kill(pid, "SIGCONT");
      done();
    }, ms),
  );
}

export async function keyring_locked(host: Host): Promise<boolean> {
  return (await keyring_control(host, "state")) === "locked";
}

export async function lock_keyring(host: Host): Promise<void> {
  await keyring_control(host, "lock");
  if (!(await keyring_locked(host))) throw new Error("the keyring did not lock");
}

export async function unlock_keyring(host: Host, password = HOST_KEYRING_PASSWORD): Promise<void> {
  await keyring_control(host, "unlock", password);
  if (await keyring_locked(host)) throw new Error("the keyring is still locked");
}

/** Whether the keyring holds an entry for the key, locked or not. */
export async function keyring_holds(host: Host, key: string): Promise<boolean> {
  const found = await in_session(host, "gdbus", [
    "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
    "--method", "org.freedesktop.Secret.Service.SearchItems", `{'account': '${key}'}`,
  ]);
  return /'\/org\/freedesktop\/secrets\/collection\//.test(found);
}

/**
 * Routes the page modules' bridge calls to the host as useHostTransport does,
 * running `before` ahead of each: a test locks the keyring there between two
 * of the page's calls. The transport's restore (useHostTransport's) undoes it.
 */
export function interpose_bridge(host: Host, before: (command: string, args: CommandArgs) => Promise<void>): void {
  const bridge = create_http_transport({ url: host.bridgeUrl, token: host.token });
  set_transport({
    invoke: async (command, args) => {
      await before(command, args);
      return bridge.invoke(command, args);
    },
    listen: (event, handler) => bridge.listen(event, handler),
  });
}
