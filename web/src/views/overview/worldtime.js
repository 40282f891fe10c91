// World clock arithmetic. The game stores DateTime as 100 ns steps since
// 1601-01-01 00:00 UTC (the Windows file-time epoch): the Europa save's
// 133794627166458378 is 2024-12-23 21:25 UTC. Ticks are only ever handled as
// BigInt: a float holds present-day ticks only to the nearest 16.

export const UNIX_EPOCH_TICKS = 116444736000000000n;
export const TICKS_PER_MS = 10000n;

/** Ticks as received (a JSON number, so a float) taken as that float's exact integer. */
export function toTicks(v) {
  if (typeof v === 'bigint') return v;
  if (typeof v === 'number' && Number.isFinite(v)) return BigInt(Math.trunc(v));
  if (typeof v === 'string' && /^-?\d+$/.test(v)) return BigInt(v);
  return null;
}

/** Milliseconds since the Unix epoch, truncated toward zero, as a float. */
export function ticksToMs(ticks) {
  return Number((ticks - UNIX_EPOCH_TICKS) / TICKS_PER_MS);
}

export function msToTicks(ms) {
  return UNIX_EPOCH_TICKS + BigInt(Math.trunc(ms)) * TICKS_PER_MS;
}

/** The stored date, or null when the save holds none (0 ticks, or before 1970). */
export function storedDate(ticks) {
  if (ticks === null || ticks === 0n) return null;
  const ms = ticksToMs(ticks);
  if (!Number.isFinite(ms) || ms < 0) return null;
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? null : d;
}

const pad2 = (n) => String(n).padStart(2, '0');

/** Value of a datetime-local field for these milliseconds, in local time; "" when there is no date. */
export function dateFieldText(ms) {
  if (!Number.isFinite(ms)) return '';
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '';
  return (
    `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}` +
    `T${pad2(d.getHours())}:${pad2(d.getMinutes())}`
  );
}

const LOCAL_DATE_TIME = /^(\d{4,})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?$/;

/** Reads a datetime-local value as local time; null when it is not one. */
export function parseLocalDateTime(text) {
  const m = LOCAL_DATE_TIME.exec(String(text ?? '').trim());
  if (!m) return null;
  const [y, mo, d, h, mi] = m.slice(1, 6).map(Number);
  const s = m[6] ? Number(m[6]) : 0;
  const frac = m[7] ? Number(m[7].padEnd(3, '0')) : 0;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return null;
  const date = new Date(2000, 0, 1, 0, 0, 0, 0);
  // setFullYear keeps years below 100 from being read as 19xx.
  date.setFullYear(y, mo - 1, d);
  date.setHours(h, mi, s, frac);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  const ms = date.getTime();
  return Number.isFinite(ms) ? ms : null;
}

/** A typed day count: the leading integer, never below 0; null when there is none. */
export function parseDays(text) {
  const n = Number.parseInt(String(text ?? ''), 10);
  if (Number.isNaN(n)) return null;
  return clampDays(n);
}

export function clampDays(n) {
  const t = Math.trunc(n);
  return t < 0 ? 0 : t;
}

/** Newest pending world-time values, searched from the end of the list. */
export function pendingWorldTime(edits) {
  let ticks = null;
  let days = null;
  for (let i = edits.length - 1; i >= 0; i--) {
    const e = edits[i];
    if (e.kind !== 'SetWorldTime') continue;
    if (ticks === null && e.date_time_ticks !== null && e.date_time_ticks !== undefined) {
      ticks = toTicks(e.date_time_ticks);
    }
    if (days === null && e.days_past !== null && e.days_past !== undefined) days = e.days_past;
  }
  return { ticks, days };
}

export function dateEdit(ticks) {
  return { kind: 'SetWorldTime', date_time_ticks: Number(ticks), days_past: null };
}

export function daysEdit(days) {
  return { kind: 'SetWorldTime', date_time_ticks: null, days_past: clampDays(days) };
}
