// A loopback HTTPS update feed for the end-to-end update test, serving the
// update test's variants of the program (built beside the release program:
// they take updates from a loopback feed address and trust a throwaway
// minisign key of the build folder, see CMakeLists.txt).
//
// The feed's TLS certificate comes from a certificate authority made for the
// test run; the program trusts it only inside the private mount namespace
// that the test host sets up (HostOptions.trustedCa), where that authority's
// certificate takes the place of the system's bundle. Nothing in the program
// changes for it.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:https";
import { basename, dirname, join } from "node:path";
import { program_path } from "./host.ts";

export interface UpdateTestProgram {
  program: string;
  version: string;
}

/** The update test's build: the feed address and key compiled into its programs, and the programs. */
export interface UpdateTestBuild {
  feed: string;
  secretKey: string;
  current: UpdateTestProgram;
  next: UpdateTestProgram;
}

/** The release build's update test programs (update-test/programs.json), or null when it has none. */
export function update_test_build(program = program_path()): UpdateTestBuild | null {
  const manifest = join(dirname(program), "update-test", "programs.json");
  if (!existsSync(manifest)) return null;
  const build = JSON.parse(readFileSync(manifest, "utf8")) as UpdateTestBuild;
  return existsSync(build.current.program) && existsSync(build.next.program) ? build : null;
}

export interface TestTls {
  /** The certificate authority's certificate: the bundle the program is to trust. */
  caFile: string;
  certFile: string;
  keyFile: string;
}

/** A certificate authority for this run and a server certificate it signed for 127.0.0.1 and localhost. */
export function make_test_tls(dir: string): TestTls {
  const at = (name: string) => join(dir, name);
  const openssl = (...args: string[]) => execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
  openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
    "-subj", "/CN=Kelvara update test authority", "-keyout", at("ca.key"), "-out", at("ca.pem"));
  openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-subj", "/CN=127.0.0.1", "-keyout", at("feed.key"), "-out", at("feed.csr"));
  writeFileSync(at("feed.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
  openssl("x509", "-req", "-in", at("feed.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"), "-CAcreateserial",
    "-days", "1", "-extfile", at("feed.ext"), "-out", at("feed.pem"));
  return { caFile: at("ca.pem"), certFile: at("feed.pem"), keyFile: at("feed.key") };
}

/**
 * The feed's "signature" for `file`: the base64 of a minisign signature made
 * with the build's throwaway key, its trusted comment naming `signedVersion`
 * as the release step writes it.
 */
export function sign_update(build: UpdateTestBuild, file: string, signedVersion: string): string {
  const signature = `${file}.${signedVersion}.minisig`;
  execFileSync("minisign", ["-S", "-s", build.secretKey, "-m", file, "-x", signature,
    "-t", `version:${signedVersion}\tfile:${basename(file)}`], { stdio: ["ignore", "ignore", "pipe"] });
  return readFileSync(signature).toString("base64");
}

export interface UpdateOffer {
  version: string;
  /** The file the feed's download address serves. */
  file: string;
  signature: string;
}

export interface UpdateFeed {
  /** Offers this update from now on; null: the feed answers 503. */
  offer(update: UpdateOffer | null): void;
  /** The paths asked for so far, in order. */
  requests(): string[];
  close(): Promise<void>;
}

/**
 * The feed at the address compiled into the update test's programs. The
 * update is sent in pieces of `pieceBytes` with a pause of `pieceDelayMs`
 * after each, so that a download takes a while and its progress can be seen.
 */
export async function startUpdateFeed(
  feedUrl: string,
  tls: TestTls,
  { pieceBytes = 64 * 1024, pieceDelayMs = 25 } = {},
): Promise<UpdateFeed> {
  const address = new URL(feedUrl);
  let current: UpdateOffer | null = null;
  const asked: string[] = [];
  const server: Server = createServer(
    { cert: readFileSync(tls.certFile), key: readFileSync(tls.keyFile) },
    (request, response) => {
      const path = new URL(request.url ?? "/", feedUrl).pathname;
      asked.push(path);
      const offer = current;
      const download = offer ? new URL(`kelvara-time-${offer.version}`, feedUrl) : null;
      if (path === address.pathname) {
        if (!offer) {
          response.writeHead(503).end();
          return;
        }
        const document = {
          version: offer.version,
          notes: "Faster sync",
          pub_date: new Date().toISOString(),
          platforms: { "linux-x86_64": { url: download!.href, signature: offer.signature } },
        };
        response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(document));
        return;
      }
      if (offer && path === download!.pathname) {
        const bytes = readFileSync(offer.file);
        response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": bytes.length });
        let sent = 0;
        const next = () => {
          if (response.destroyed) return;
          if (sent >= bytes.length) {
            response.end();
            return;
          }
          const piece = bytes.subarray(sent, sent + pieceBytes);
          sent += piece.length;
          response.write(piece);
          setTimeout(next, pieceDelayMs);
        };
        next();
        return;
      }
      response.writeHead(404).end();
    },
  );
  await new Promise<void>((ready, fail) => {
    server.once("error", fail);
    server.listen(Number(address.port || "443"), address.hostname, () => ready());
  });
  return {
    offer(update) {
      current = update;
    },
    requests: () => [...asked],
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}
