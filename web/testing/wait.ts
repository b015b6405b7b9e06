// Waiting for a condition that the program reaches in its own time (the
// tracker samples every 2 s) instead of sleeping a fixed time.

/** Retries `check` until it stops throwing; throws its last failure after `timeoutMs`. */
export async function eventually<T>(check: () => Promise<T> | T, timeoutMs = 15_000, intervalMs = 200): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() >= deadline) throw error;
    }
    await new Promise((done) => setTimeout(done, intervalMs));
  }
}
