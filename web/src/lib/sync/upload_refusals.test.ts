import { describe, expect, it } from "vitest";
import type { ActivityBlock } from "../native/records";
import { block as fixture_block } from "./activity_block.fixture";
import { new_send_state, type PageSender, PROBE_CANDIDATES, send_page, SendingStopped, type UploadAnswer } from "./upload_refusals";

const block = (id: string): ActivityBlock => fixture_block({ id });

const ids = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => `b${from + i}`);

describe("send_page", () => {
  const page = (n: number, from = 0) => Array.from({ length: n }, (_, i) => block(`b${from + i}`));

  /** A strict server: refuses whole any request holding a refused id, and answers 413 over `max` blocks. */
  function server(refused: Record<string, string>, max = Infinity, { check = () => {} } = {}) {
    const requests: string[][] = [];
    const accepted: string[] = [];
    const sender: PageSender = {
      post: async (blocks: readonly ActivityBlock[]): Promise<UploadAnswer> => {
        requests.push(blocks.map((b) => b.id));
        if (blocks.length > max) return { kind: "too-large", message: "Too large." };
        const bad = blocks.find((b) => refused[b.id] !== undefined);
        return bad ? { kind: "refused", message: refused[bad.id]! } : { kind: "accepted", excluded: null };
      },
      accepted: async (blocks: readonly ActivityBlock[]) => void accepted.push(...blocks.map((b) => b.id)),
      newest: async () => ({ allowed: [], listed: 0 }),
      check,
    };
    return { sender, requests, accepted, state: new_send_state(2000) };
  }

  it.each([
    ["the first block", ["b0"]],
    ["a block in the middle", ["b1234"]],
    ["two blocks in different halves", ["b3", "b1500"]],
    ["two neighbours", ["b700", "b701"]],
  ])("finds %s refused among 2,000 in a few requests, and sends every other block once", async (_, bad) => {
    const s = server(Object.fromEntries(bad.map((id) => [id, `No ${id}.`])));
    await send_page(page(2000), s.sender, s.state);
    expect(s.state.confirmed.map((r) => [r.block.id, r.message])).toEqual(bad.map((id) => [id, `No ${id}.`]));
    expect(s.state.pending).toEqual([]);
    expect(s.accepted.sort()).toEqual(page(2000).map((b) => b.id).filter((id) => !bad.includes(id)).sort());
    expect(new Set(s.accepted).size).toBe(s.accepted.length);
    expect(s.requests.length).toBeLessThanOrEqual(bad.length * (2 * Math.ceil(Math.log2(2000)) + 1) + 1);
  });

  it("sends smaller requests after a 413, for the rest of the run too, and refuses a block too large alone", async () => {
    const s = server({}, 300);
    await send_page(page(2000), s.sender, s.state);
    expect(s.state.pending).toEqual([]);
    expect(s.accepted).toHaveLength(2000);
    expect(s.state.size).toBeLessThanOrEqual(300);
    const sizes = s.requests.map((r) => r.length);
    expect(sizes.filter((n) => n > 300)).toEqual([2000, 1000, 500]);
    const before = s.requests.length;
    await send_page(page(600, 2000), s.sender, s.state);
    expect(s.requests.slice(before).every((r) => r.length <= 300)).toBe(true);

    const alone = server({}, 0);
    await send_page(page(1), alone.sender, alone.state);
    expect(alone.state.pending.map((r) => r.message)).toEqual(["Too large."]);
  });

  it("sends nothing more once its session has ended", async () => {
    let ended = false;
    const s = server({ b10: "Bad." }, Infinity, {
      check: () => {
        if (ended) throw new Error("ended");
      },
    });
    const post = s.sender.post;
    s.sender.post = async (blocks) => {
      const answer = await post(blocks);
      ended = s.requests.length === 2; // the sign-out comes while the second request is out
      return answer;
    };
    await expect(send_page(page(2000), s.sender, s.state)).rejects.toThrow("ended");
    expect(s.requests).toHaveLength(2);
  });
});

describe("a probe", () => {
  it("offers blocks from across the queue one at a time, looks past private newest blocks, and counts a refused one against nothing", async () => {
    const newest = [block("n0"), block("n1"), block("n2")];
    const requests: string[][] = [];
    const looks: number[] = [];
    const sender: PageSender = {
      post: async (blocks) => {
        requests.push(blocks.map((b) => b.id));
        return { kind: "refused", message: "Unknown device." };
      },
      accepted: async () => {},
      // The 64 newest are all private; a longer look finds three that may leave.
      newest: async (limit) => {
        looks.push(limit);
        return limit <= 64 ? { allowed: [], listed: limit } : { allowed: newest, listed: 100 };
      },
      check: () => {},
    };
    const state = new_send_state(2000);
    const page = Array.from({ length: 40 }, (_, i) => block(`b${i}`));
    await expect(send_page(page, sender, state)).rejects.toEqual(new SendingStopped(false));
    expect(looks).toEqual([64, 2000]);
    // 16 refusals in a row, then the newest, the oldest of the newest, the
    // middle of what the page has still to send, and the first of it.
    expect(requests).toHaveLength(16 + PROBE_CANDIDATES);
    expect(requests.slice(16)).toEqual([["n0"], ["n2"], ["b25"], ["b10"]]);
    expect(state.pending.map((r) => r.block.id)).toEqual(ids(0, 10));
    expect(state.confirmed).toEqual([]);
  });
});
