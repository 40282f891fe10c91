// Number formatting shared by the views.

const DASH = '\u2014';

function roundHalfUp(x) {
  const r = Math.round(x);
  return r === 0 ? 0 : r; // no "-0"
}

export function formatLocaleNumber(n) {
  if (typeof n !== 'number' && typeof n !== 'bigint') return String(n);
  return new Intl.NumberFormat().format(n);
}

export function formatCleanNumber(n) {
  if (!Number.isFinite(n)) return String(n);
  const whole = roundHalfUp(n);
  if (Math.abs(n - whole) < 1e-9) return String(whole);
  return String(Number(n.toPrecision(6)));
}

export function formatEnergy(joules) {
  if (joules === null || joules === undefined || !(joules > 0)) return DASH;
  if (joules >= 1_000_000) return `${(joules / 1_000_000).toFixed(2)} MJ`;
  if (joules >= 1_000) return `${(joules / 1_000).toFixed(1)} kJ`;
  return `${roundHalfUp(joules)} J`;
}

export function formatDuration(seconds) {
  if (seconds === null || seconds === undefined || !(seconds > 0)) return DASH;
  if (seconds >= 3600) return `${(seconds / 3600).toFixed(1)} h`;
  if (seconds >= 60) return `${(seconds / 60).toFixed(1)} min`;
  return `${roundHalfUp(seconds)} s`;
}

/** Takes [x, y, z] or {x, y, z}. */
export function formatPosition(pos) {
  if (pos === null || pos === undefined) return DASH;
  const xs = Array.isArray(pos) ? pos : [pos.x, pos.y, pos.z];
  return xs.map((v) => Number(v).toFixed(1)).join(', ');
}

/** The last component of a path written with "/" or "\" separators. */
export function lastPathPart(path) {
  const parts = String(path ?? '').split(/[\\/]/).filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : '';
}

/** Text of a successful save's report, without the backup name. */
export function reportText(r) {
  const parts = [];
  if (r.things_modified) parts.push(`${r.things_modified} ${r.things_modified === 1 ? 'thing' : 'things'}`);
  if (r.atmospheres_modified) parts.push(`${r.atmospheres_modified} atmos`);
  if (r.time_set) parts.push('time');
  if (r.blocks_restored) parts.push(`${formatLocaleNumber(r.blocks_restored)} blocks`);
  return parts.join(', ');
}

/** File name of a backup path: after the last "/", then after the last "\". */
export function backupFileName(path) {
  const s = String(path ?? '');
  const afterSlash = s.slice(s.lastIndexOf('/') + 1);
  return afterSlash.slice(afterSlash.lastIndexOf('\\') + 1);
}
