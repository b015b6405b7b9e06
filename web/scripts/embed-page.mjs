#!/usr/bin/env node
// Turns the page's build output into the C++ table the program serves from:
// every file Brotli-compressed, keyed by request path, with its MIME type, plus
// the content-security-policy hash sources of the page's scripts:
//   global   - the module script files that the HTML files load (every HTML file);
//   per file - the inline scripts of each HTML file (that file only).
// The hashes are taken from the very bytes that are embedded.
//
//   node embed-page.mjs --dist <build output folder> --out <page_files.cpp>
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, extname, join, posix, relative, sep } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const MIME_TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".webp": "image/webp",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".txt": "text/plain",
};

function usage(message) {
  console.error(`embed-page: ${message}`);
  console.error("usage: embed-page.mjs --dist <folder> --out <file.cpp>");
  process.exit(2);
}

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    const value = argv[i + 1];
    if (!["--dist", "--out"].includes(key) || value === undefined) usage(`unexpected argument ${key}`);
    args[key.slice(2)] = value;
  }
  if (!args.dist || !args.out) usage("both --dist and --out are needed");
  return args;
}

function listFiles(root) {
  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const full = join(dir, name);
      if (statSync(full).isDirectory()) walk(full);
      else found.push(full);
    }
  };
  walk(root);
  return found;
}

function hashSource(bytes) {
  return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

// The scripts of one HTML text: inline bodies (exact text between the tags) and
// the paths of module scripts loaded from the page's own files.
function scriptsOf(html) {
  const inline = [];
  const modules = [];
  const tag = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
  for (const match of html.matchAll(tag)) {
    const attributes = match[1];
    const src = /\bsrc\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+))/i.exec(attributes);
    if (!src) {
      inline.push(match[2]);
      continue;
    }
    const path = src[1] ?? src[2] ?? src[3];
    if (/\btype\s*=\s*["']?module\b/i.test(attributes)) modules.push(path);
    else throw new Error(`classic script ${path}: only module scripts are expected`);
  }
  return { inline, modules };
}

function cString(text) {
  // Paths, MIME types and hash sources are plain ASCII; refuse anything else
  // rather than write an escaping bug into the program.
  if (!/^[\x20-\x7e]*$/.test(text) || /["\\]/.test(text)) throw new Error(`unexpected text ${JSON.stringify(text)}`);
  return `"${text}"`;
}

function byteArray(name, bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 20) {
    lines.push("    " + Array.from(bytes.subarray(i, i + 20), (b) => `0x${b.toString(16).padStart(2, "0")}`).join(","));
  }
  return `constexpr unsigned char ${name}[] = {\n${lines.join(",\n")}\n};\n`;
}

function compress(bytes, mime) {
  const text = mime.startsWith("text/") || mime === "application/json" || mime === "image/svg+xml";
  return brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_MODE]: mime.startsWith("font/")
        ? constants.BROTLI_MODE_FONT
        : text
          ? constants.BROTLI_MODE_TEXT
          : constants.BROTLI_MODE_GENERIC,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

function main() {
  const { dist, out } = parseArgs(process.argv.slice(2));
  const files = listFiles(dist).map((full) => {
    const path = "/" + relative(dist, full).split(sep).join(posix.sep);
    const mime = MIME_TYPES[extname(full).toLowerCase()];
    if (!mime) throw new Error(`no MIME type known for ${path}`);
    return { path, mime, bytes: readFileSync(full) };
  });
  const byPath = new Map(files.map((file) => [file.path, file]));
  if (!byPath.has("/index.html")) throw new Error(`${dist} has no index.html`);

  const globalHashes = [];
  const perFile = [];
  for (const file of files.filter((f) => f.mime === "text/html")) {
    const { inline, modules } = scriptsOf(file.bytes.toString("utf8"));
    for (const src of modules) {
      const script = byPath.get(src);
      if (!script) throw new Error(`${file.path} loads ${src}, which is not in the build output`);
      const hash = hashSource(script.bytes);
      if (!globalHashes.includes(hash)) globalHashes.push(hash);
    }
    if (inline.length > 0) {
      perFile.push({ path: file.path, hashes: inline.map((body) => hashSource(Buffer.from(body, "utf8"))) });
    }
  }

  let cpp = `// Generated by web/scripts/embed-page.mjs from the page's build output. Do not edit.
#include "config/page_files.h"

namespace kelvara {
namespace {

`;
  files.forEach((file, i) => {
    file.compressed = compress(file.bytes, file.mime);
    cpp += `// ${file.path}: ${file.bytes.length} bytes, ${file.compressed.length} compressed\n`;
    cpp += byteArray(`file_${i}`, file.compressed);
    cpp += "\n";
  });
  cpp += "constexpr PageFile files[] = {\n";
  files.forEach((file, i) => {
    cpp += `    {${cString(file.path)}, ${cString(file.mime)}, file_${i}, ${file.bytes.length}},\n`;
  });
  cpp += "};\n\n";
  // A C++ array cannot be empty: an empty list is an empty span instead.
  const list = (type, name, items) =>
    items.length === 0
      ? `constexpr std::span<const ${type}> ${name}{};\n`
      : `constexpr ${type} ${name}[] = {\n${items.map((item) => `    ${item},\n`).join("")}};\n`;
  cpp += list("std::string_view", "global_hashes", globalHashes.map(cString));
  cpp += "\n";
  perFile.forEach((entry, i) => {
    cpp += list("std::string_view", `file_hashes_${i}`, entry.hashes.map(cString));
  });
  cpp += "\n";
  cpp += list(
    "PageScriptHashes",
    "per_file_hashes",
    perFile.map((entry, i) => `{${cString(entry.path)}, file_hashes_${i}}`),
  );
  cpp += `
}  // namespace

PageFiles embedded_page_files() {
    return PageFiles{files, global_hashes, per_file_hashes};
}

}  // namespace kelvara
`;
  mkdirSync(dirname(out), { recursive: true });
  // Written only when changed, so an unchanged page does not recompile the table.
  let previous = null;
  try {
    previous = readFileSync(out, "utf8");
  } catch {
    // first run
  }
  if (previous !== cpp) writeFileSync(out, cpp);
  const total = files.reduce((sum, f) => sum + f.compressed.length, 0);
  console.log(`embed-page: ${files.length} files, ${total} bytes compressed -> ${out}`);
}

main();
