// Timings for the browser benchmarks. A benchmark puts an array at
// globalThis.__velmoraMapProbe before the page loads; the maps then push
// { kind, ms } records into it. Without that array nothing is recorded.

export function probe(kind, ms) {
  const sink = globalThis.__velmoraMapProbe;
  if (Array.isArray(sink)) sink.push({ kind, ms });
}
