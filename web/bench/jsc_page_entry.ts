// The page's share of one upload page (privacy match and request body for 2,000
// blocks), bundled and run by the script engine of the desktop program's web
// view, with its JIT compilers off as the program runs them. See README.
import { split_page, upload_body } from "../src/lib/sync/activity_sync";
import type { ActivityBlock, PrivacyRule } from "../src/lib/native/records";

const blocks: ActivityBlock[] = Array.from({ length: 2000 }, (_, n) => ({
  id: `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`,
  appName: `Editor ${n % 7}`,
  windowTitle: `Quarterly report ${n} — notes.txt`,
  processName: "editor",
  startTime: "2026-01-05T08:00:00+00:00",
  endTime: "2026-01-05T08:01:00+00:00",
  durationSeconds: 60,
  synced: false,
  excludedAt: null,
}));
const rules: PrivacyRule[] = Array.from({ length: 20 }, (_, i) => ({
  id: `r${i}`,
  userId: null,
  createdAt: null,
  ruleType: i % 2 === 0 ? "app" : "domain",
  matchValue: i % 2 === 0 ? `Secret tool ${i}` : `www.private-${i}.example`,
  mode: "never_sync",
}));
const text = JSON.stringify(blocks);

const rounds = 15;
const match: number[] = [];
const body: number[] = [];
const parse: number[] = [];
for (let r = 0; r < rounds; r++) {
  let t = Date.now();
  const listed = JSON.parse(text) as ActivityBlock[];
  parse.push(Date.now() - t);
  t = Date.now();
  const { send } = split_page(rules, listed);
  match.push(Date.now() - t);
  t = Date.now();
  JSON.stringify(upload_body("device", send));
  body.push(Date.now() - t);
}
const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
(globalThis as { result?: string }).result =
  `JSON.parse of the listing ${median(parse)} ms, privacy match ${median(match)} ms, request body ${median(body)} ms`;
