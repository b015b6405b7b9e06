// The host session's gnome-keyring as a desktop locks and unlocks it: locking
// goes through the Secret Service on the session bus (as a screen lock or an
// idle timeout does), unlocking through the daemon's control socket with the
// login password (as the login manager's PAM module does), so no prompt is
// involved. A search for an entry needs no unlocking, so a test can see what
// the keyring holds while it is locked.
import { execFile } from "node:child_process";
import { createConnection } from "node:net";
import { join } from "node:path";
import type { Host } from "./host.ts";

/** The password of the host's unlocked keyring (host-session.sh). */
export const HOST_KEYRING_PASSWORD = "kelvara-host";

function in_session(host: Host, program: string, args: string[]): Promise<string> {
  return new Promise((done, fail) => {
    const child = execFile(program, args, { env: host.sessionEnv(), timeout: 10_000 }, (error, stdout, stderr) =>
      error ? fail(new Error(`${program}: ${stderr || error.message}`)) : done(stdout.trim()),
    );
    child.stdin!.end();
  });
}

function secret_service(host: Host, path: string, method: string, ...args: string[]): Promise<string> {
  return in_session(host, "gdbus", [
    "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", path, "--method", method, ...args,
  ]);
}

async function default_collection(host: Host): Promise<string> {
  const alias = await secret_service(host, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "default");
  const path = /'(\/[^']+)'/.exec(alias)?.[1];
  if (path === undefined || path === "/") throw new Error(`the keyring has no default collection: ${alias}`);
  return path;
}

export async function keyring_locked(host: Host): Promise<boolean> {
  const reply = await secret_service(
    host,
    await default_collection(host),
    "org.freedesktop.DBus.Properties.Get",
    "org.freedesktop.Secret.Collection",
    "Locked",
  );
  return /true/.test(reply);
}

export async function lock_keyring(host: Host): Promise<void> {
  const collection = await default_collection(host);
  await secret_service(host, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock", `['${collection}']`);
  if (!(await keyring_locked(host))) throw new Error("the keyring did not lock");
}

/** Whether the keyring holds an entry for the key, locked or not. */
export async function keyring_holds(host: Host, key: string): Promise<boolean> {
  const found = await secret_service(host, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems", `{'account': '${key}'}`);
  return /'\/org\/freedesktop\/secrets\/collection\//.test(found);
}

// The control socket speaks length-prefixed packets of big-endian 32-bit
// numbers: after one credentials byte, [length, operation, password as
// length and bytes]; the answer is [length, result].
const CONTROL_UNLOCK = 1;
const CONTROL_OK = 0;

export async function unlock_keyring(host: Host, password = HOST_KEYRING_PASSWORD): Promise<void> {
  const socket = join(host.sessionEnv().XDG_RUNTIME_DIR!, "keyring", "control");
  const secret = Buffer.from(password, "utf8");
  const packet = Buffer.alloc(12 + secret.length);
  packet.writeUInt32BE(packet.length, 0);
  packet.writeUInt32BE(CONTROL_UNLOCK, 4);
  packet.writeUInt32BE(secret.length, 8);
  secret.copy(packet, 12);
  const answer = await new Promise<Buffer>((done, fail) => {
    const chunks: Buffer[] = [];
    const connection = createConnection(socket, () => connection.end(Buffer.concat([Buffer.from([0]), packet])));
    connection.setTimeout(10_000, () => connection.destroy(new Error("the keyring's control socket did not answer")));
    connection.on("data", (chunk) => chunks.push(chunk));
    connection.on("error", fail);
    connection.on("close", () => done(Buffer.concat(chunks)));
  });
  if (answer.length < 8 || answer.readUInt32BE(4) !== CONTROL_OK) {
    throw new Error(`the keyring refused to unlock (answer ${answer.toString("hex")})`);
  }
  if (await keyring_locked(host)) throw new Error("the keyring is still locked");
}
