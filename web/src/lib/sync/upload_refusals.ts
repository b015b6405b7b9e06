// How an activity upload tells the blocks a server refuses on their own from a
// server that refuses everything for a while: a device it no longer knows, a
// clock it disagrees with, a backend answering 400 while it restarts. Only the
// first kind may be set aside for good; the rest must stay queued.
//
// A refusal counts against a block only when the block was sent alone, and a
// request accepted after it shows that the server was taking blocks again. A
// bigger request refused whole, whose other blocks then went up, only shows
// where to look: its refusal may have been a passing one. The first refusal of
// a block alone makes it a suspect, offered alone once more at once: taken,
// the refusal was a passing one; refused a second time, and that refusal too
// followed by an accepted request, the block is set aside. Evidence thus
// always comes after what it judges, so an outage that ends between two
// requests sets nothing aside.
//
// Refusals in a row with no evidence in sight bring a probe: a few blocks from
// across the queue, each offered alone, until one is taken. A refused probe
// block is no evidence against it (its turn judges it); when every one is
// refused the server is taking nothing from this device, and the run ends
// with its blocks queued.
import type { ActivityBlock } from "../native/records";
import { PAGE_SIZE } from "./sync_settings";

/** The server's answer to one upload request that it did not fail outright. */
export type UploadAnswer =
  | { kind: "accepted"; excluded: number | null }
  /** 413: the request was too large; its blocks may go in smaller ones */
  | { kind: "too-large"; message: string }
  /** another 4xx that is about what was sent, not about the session or the timing */
  | { kind: "refused"; message: string };

/** At most this many upload requests per run; what is left waits for the next run. */
export const MAX_REQUESTS_PER_RUN = 1000;

/**
 * After this many refused requests in a row, with a refusal waiting for
 * evidence among them, a probe seeks it. Less than a page's first refusal and its
 * halvings would probe for a single refused block at the head of a page.
 */
export const REFUSED_IN_A_ROW_BEFORE_PROBE = 16;

/** Blocks one probe offers at most: the newest, an older one among the newest, one from the middle, the oldest. */
export const PROBE_CANDIDATES = 4;

// The sending keeps the last requests of the run for the closing probe, so
// that what it found is judged within the bound.
const SENDING_REQUESTS = MAX_REQUESTS_PER_RUN - PROBE_CANDIDATES;

/** How many of the newest queued blocks a probe looks at first, and then, when those are all private or spent, how many. */
const NEWEST_LOOK = 64;
const FURTHER_LOOK = PAGE_SIZE;

/** What sending a page needs: the request, the marks, the queue's newest blocks, and the check that the run's session goes on. */
export interface PageSender {
  post: (blocks: readonly ActivityBlock[]) => Promise<UploadAnswer>;
  /** marks blocks the server took; called once per accepted request */
  accepted: (blocks: readonly ActivityBlock[], answer: { excluded: number | null }) => Promise<void>;
  /** of the `limit` newest queued blocks, those the rules let go (newest first), and how many were listed */
  newest: (limit: number) => Promise<{ allowed: ActivityBlock[]; listed: number }>;
  /** throws once the run's session has ended: no request goes out after that */
  check: () => void;
}

export interface Refusal {
  block: ActivityBlock;
  message: string;
}

/** A refusal of one block sent alone, with no request accepted since. */
export interface PendingRefusal extends Refusal {
  /** 1 for the block's first refusal, 2 for the one after its suspect's offer */
  strike: 1 | 2;
}

/** What the pages of one run share. */
export interface SendState {
  /** the most blocks sent in one request; halved by each 413 */
  size: number;
  /** requests sent in this run */
  requests: number;
  /** requests refused (413 included) since the run's last accepted one */
  refusedInARow: number;
  /** the words of the run's last refusal */
  lastRefusal: string | null;
  /** refusals not yet followed by an accepted request: they may be refusals of this device */
  pending: PendingRefusal[];
  /** blocks refused once before an accepted request: each is offered alone once more */
  suspects: Refusal[];
  /** blocks refused twice, each time before an accepted request: the server refuses them */
  confirmed: Refusal[];
  /** blocks taken ahead of their turn; they are not sent again */
  taken: Set<string>;
  /** blocks a probe offered; no later probe offers them again */
  offered: Set<string>;
  /** the page being sent, and how many of its blocks the sending has passed */
  page: readonly ActivityBlock[];
  passed: number;
}

export function new_send_state(size: number): SendState {
  return {
    size,
    requests: 0,
    refusedInARow: 0,
    lastRefusal: null,
    pending: [],
    suspects: [],
    confirmed: [],
    taken: new Set(),
    offered: new Set(),
    page: [],
    passed: 0,
  };
}

/**
 * Ends a run's sending early: `bound` when the run used up its requests,
 * otherwise because a probe found nothing the server takes.
 */
export class SendingStopped extends Error {
  constructor(readonly bound: boolean) {
    super(bound ? "The run used up its requests." : "The server took none of the blocks offered.");
  }
}

async function request(blocks: readonly ActivityBlock[], sender: PageSender, state: SendState, limit: number): Promise<UploadAnswer> {
  if (state.requests >= limit) throw new SendingStopped(true);
  sender.check();
  state.requests += 1;
  const answer = await sender.post(blocks);
  if (answer.kind === "accepted") {
    // The server takes blocks again after those refusals: each was its block's
    // own, a first time (offer it again) or a second (set it aside).
    state.refusedInARow = 0;
    for (const { block, message, strike } of state.pending) (strike === 2 ? state.confirmed : state.suspects).push({ block, message });
    state.pending = [];
    await sender.accepted(blocks, answer);
  } else {
    state.refusedInARow += 1;
    state.lastRefusal = answer.message;
  }
  return answer;
}

/**
 * The blocks one probe offers, in order: the newest queued block, an older one
 * among the newest, one from the middle of what the page has still to send,
 * and the oldest of that. None is private, refused in this run, taken or
 * offered before. When the newest blocks give fewer than two (all private, or
 * all spent), more of the newest are looked at.
 */
async function candidates(sender: PageSender, state: SendState): Promise<ActivityBlock[]> {
  const out = new Set<string>(state.taken);
  for (const id of state.offered) out.add(id);
  for (const list of [state.pending, state.suspects, state.confirmed]) for (const r of list) out.add(r.block.id);
  const free = (blocks: readonly ActivityBlock[]) => blocks.filter((b) => !out.has(b.id));

  let newest = await sender.newest(NEWEST_LOOK);
  let near = free(newest.allowed);
  if (near.length < 2 && newest.listed === NEWEST_LOOK) {
    newest = await sender.newest(FURTHER_LOOK);
    near = free(newest.allowed);
  }
  const ahead = free(state.page.slice(state.passed));
  const picks = [near[0], near[near.length - 1], ahead[Math.floor(ahead.length / 2)], ahead[0]];
  const chosen = new Map<string, ActivityBlock>();
  for (const b of picks) if (b !== undefined && chosen.size < PROBE_CANDIDATES) chosen.set(b.id, b);
  return [...chosen.values()];
}

/**
 * Offers the candidates alone until the server takes one; a refused candidate
 * stays queued for its turn. Throws `SendingStopped` when none is taken or
 * there is none.
 */
async function probe(sender: PageSender, state: SendState, limit: number): Promise<void> {
  for (const candidate of await candidates(sender, state)) {
    state.offered.add(candidate.id);
    const answer = await request([candidate], sender, state, limit);
    if (answer.kind === "accepted") {
      state.taken.add(candidate.id);
      return;
    }
  }
  throw new SendingStopped(false);
}

/** After each request of the sending: suspects are offered again at once, and refusals in a row bring a probe. */
async function settle(sender: PageSender, state: SendState): Promise<void> {
  for (;;) {
    const suspect = state.suspects.shift();
    if (suspect !== undefined) {
      const answer = await request([suspect.block], sender, state, SENDING_REQUESTS);
      if (answer.kind !== "accepted") state.pending.push({ block: suspect.block, message: answer.message, strike: 2 });
      continue;
    }
    if (state.pending.length === 0 || state.refusedInARow < REFUSED_IN_A_ROW_BEFORE_PROBE) return;
    await probe(sender, state, SENDING_REQUESTS);
  }
}

/**
 * Sends a page, splitting it where the server refuses it: a 413 sends the page
 * again in halves (and every later request of the run at most that size);
 * another refusal halves the part until the blocks the server refuses each on
 * its own are found. When the first half of a refused part goes through whole,
 * the refusal lies in the second, which is split without being sent again, so
 * one such block among 2,000 costs a dozen or two requests. That refusal only
 * shows where to look: a single block found so is sent alone, and only its own
 * refusals count against it. A refused stretch costs two to three requests per
 * block.
 *
 * Ends early with `SendingStopped` when a probe finds nothing the server takes
 * or the run uses up its requests.
 */
export async function send_page(blocks: readonly ActivityBlock[], sender: PageSender, state: SendState): Promise<void> {
  state.page = blocks;
  state.passed = 0;
  const position = new Map(blocks.map((b, i) => [b.id, i]));

  // Answers whether every block of the part went up.
  const send = async (whole: readonly ActivityBlock[], knownRefused: boolean): Promise<boolean> => {
    const part = state.taken.size === 0 ? whole : whole.filter((b) => !state.taken.has(b.id));
    if (part.length === 0) return true;
    if (!knownRefused && part.length > 1 && state.pending.some((p) => p.strike === 1)) {
      // A first refusal waits for evidence: blocks go one at a time until the
      // server takes one, so the rest still gives a later acceptance to judge
      // the second offer by, and a refused stretch costs no halvings.
      const half = Math.ceil(part.length / 2);
      const first = await send(part.slice(0, half), false);
      return (await send(part.slice(half), false)) && first;
    }
    if (part.length > state.size) {
      // A 413 within a piece makes the size smaller still; the pieces stay as cut.
      const size = state.size;
      let all = true;
      for (let i = 0; i < part.length; i += size) all = (await send(part.slice(i, i + size), false)) && all;
      return all;
    }
    if (!knownRefused || part.length === 1) {
      const answer = await request(part, sender, state, SENDING_REQUESTS);
      if (answer.kind === "accepted" || part.length === 1) state.passed = Math.max(state.passed, position.get(part[part.length - 1]!.id)! + 1);
      if (answer.kind !== "accepted" && part.length === 1) {
        state.pending.push({ block: part[0]!, message: answer.message, strike: 1 });
      }
      await settle(sender, state);
      if (answer.kind === "accepted") return true;
      if (part.length === 1) return false;
      if (answer.kind === "too-large") {
        state.size = Math.min(state.size, Math.ceil(part.length / 2));
        return send(part, false);
      }
    }
    const half = Math.ceil(part.length / 2);
    const first = await send(part.slice(0, half), false);
    await send(part.slice(half), first);
    return false;
  };

  await send(blocks, false);
}

/**
 * Ends a run whose refusals still wait for evidence: probes for it (the
 * closing probe may use the run's last requests), offers the suspects it makes
 * while requests are left, and so on until nothing waits. Throws
 * `SendingStopped` when a probe finds nothing the server takes or the requests
 * run out; what waits then stays queued.
 */
export async function close_run(sender: PageSender, state: SendState): Promise<void> {
  while (state.pending.length > 0) {
    await probe(sender, state, MAX_REQUESTS_PER_RUN);
    await settle(sender, state);
  }
}
