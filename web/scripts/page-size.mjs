#!/usr/bin/env node
// Reports how large the page's JavaScript and CSS are once Brotli-compressed the
// way the program embeds them, fonts left out. The HTML is counted too, since it
// carries the inline theme script. Exits with 1 above the limit.
//
//   node scripts/page-size.mjs [--dist dist] [--limit-kb 90]
import { readdirSync, readFileSync, statSync } from "node:fs";
import { extname, join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const dist = option("--dist", new URL("../dist", import.meta.url).pathname);
const limitKb = Number(option("--limit-kb", "90"));

function* files(folder) {
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) yield* files(path);
    else yield path;
  }
}

const counted = [".js", ".mjs", ".css", ".html"];
const rows = [];
for (const path of files(dist)) {
  if (!counted.includes(extname(path))) continue;
  const raw = readFileSync(path);
  const brotli = brotliCompressSync(raw, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length },
  }).length;
  rows.push({ file: relative(dist, path), raw: raw.length, brotli });
}
if (rows.length === 0) {
  console.error(`page-size: no page files under ${dist}; run npm run build first`);
  process.exit(2);
}

const kb = (bytes) => (bytes / 1024).toFixed(1);
for (const row of rows) console.log(`${row.file}: ${kb(row.raw)} KB, Brotli ${kb(row.brotli)} KB`);
const total = rows.reduce((sum, row) => sum + row.brotli, 0);
console.log(`JavaScript, CSS and HTML, Brotli, without fonts: ${kb(total)} KB (limit ${limitKb} KB)`);
process.exit(total > limitKb * 1024 ? 1 : 0);
