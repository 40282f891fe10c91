// Small helpers of the browser benchmarks.

export function median(values) {
  if (values.length === 0) return NaN;
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

export const fixed = (v, digits = 2) => (Number.isFinite(v) ? v.toFixed(digits) : String(v));
