// Timings for the browser benchmarks. A benchmark puts an array at
// globalThis.__velmoraMapProbe before the page loads; the maps then push
// { kind, ms, at } records into it (at: performance.now() of the record; ms a
// duration, a count for counting kinds, a record of stages for the kept answers that
// the bridge reads, or the ways the Ores map draws in). Without that array
// nothing is recorded.

export function probe(kind, ms) {
  const sink = globalThis.__velmoraMapProbe;
  if (Array.isArray(sink)) sink.push({ kind, ms, at: performance.now() });
}

/** fn's result, its duration recorded under kind. */
export function timed(kind, fn) {
  const t0 = performance.now();
  const out = fn();
  probe(kind, performance.now() - t0);
  return out;
}
