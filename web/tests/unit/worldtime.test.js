import { describe, it, expect } from 'vitest';
import {
  UNIX_EPOCH_TICKS,
  toTicks,
  ticksToMs,
  msToTicks,
  storedDate,
  dateFieldText,
  parseLocalDateTime,
  parseDays,
  pendingWorldTime,
  dateEdit,
  daysEdit,
} from '../../src/views/overview/worldtime.js';

describe('tick arithmetic', () => {
  it('runs in UTC for these tests', () => {
    expect(new Date(0).getTimezoneOffset()).toBe(0);
  });

  it('takes a JSON number as the float\'s exact integer', () => {
    // 638400000000000123 is not a float; JSON gives the nearest one.
    const asFloat = JSON.parse('638400000000000123');
    expect(toTicks(asFloat)).toBe(638400000000000128n);
    expect(toTicks(0)).toBe(0n);
    expect(toTicks(-5)).toBe(-5n);
    expect(toTicks(NaN)).toBe(null);
    expect(toTicks(7n)).toBe(7n);
  });

  it('converts ticks to milliseconds truncating toward zero', () => {
    expect(ticksToMs(UNIX_EPOCH_TICKS)).toBe(0);
    expect(ticksToMs(UNIX_EPOCH_TICKS + 19999n)).toBe(1);
    expect(ticksToMs(UNIX_EPOCH_TICKS - 19999n)).toBe(-1);
    expect(ticksToMs(0n)).toBe(-62135596800000);
  });

  it('round-trips whole minutes exactly and the JSON number stays exact', () => {
    const ms = Date.UTC(2024, 2, 15, 13, 45);
    const ticks = msToTicks(ms);
    // 2024-03-15 13:45 UTC, counted independently from 0001-01-01.
    expect(ticks).toBe(638461071000000000n);
    expect(ticksToMs(ticks)).toBe(ms);
    const edit = dateEdit(ticks);
    expect(BigInt(edit.date_time_ticks)).toBe(ticks);
    expect(JSON.stringify(edit)).toBe('{"kind":"SetWorldTime","date_time_ticks":638461071000000000,"days_past":null}');
  });

  it('has no stored date for 0 ticks or before 1970', () => {
    expect(storedDate(0n)).toBe(null);
    expect(storedDate(UNIX_EPOCH_TICKS - 10000n)).toBe(null);
    expect(storedDate(UNIX_EPOCH_TICKS).getTime()).toBe(0);
  });

  it('writes the date field text in local time, year unpadded', () => {
    expect(dateFieldText(Date.UTC(2024, 0, 5, 7, 9, 59))).toBe('2024-01-05T07:09');
    expect(dateFieldText(ticksToMs(0n))).toBe('1-01-01T00:00');
    expect(dateFieldText(Date.UTC(1969, 11, 31, 23, 0))).toBe('1969-12-31T23:00');
    expect(dateFieldText(NaN)).toBe('');
    expect(dateFieldText(9e15)).toBe('');
  });

  it('reads datetime-local text as local time', () => {
    expect(parseLocalDateTime('2024-03-15T13:45')).toBe(Date.UTC(2024, 2, 15, 13, 45));
    expect(parseLocalDateTime('2024-03-15T13:45:30')).toBe(Date.UTC(2024, 2, 15, 13, 45, 30));
    const year50 = new Date(Date.UTC(2000, 5, 1));
    year50.setUTCFullYear(50);
    expect(parseLocalDateTime('0050-06-01T00:00')).toBe(year50.getTime());
    for (const bad of ['', 'x', '2024-02-30T00:00', '2024-13-01T00:00', '2024-01-01T24:00', '2024-01-01 10:00']) {
      expect(parseLocalDateTime(bad)).toBe(null);
    }
  });
});

describe('days', () => {
  it.each([
    ['3.7', 3],
    ['-4', 0],
    ['1e3', 1],
    ['12', 12],
    ['', null],
    ['abc', null],
  ])('parseDays(%j) = %j', (text, days) => {
    expect(parseDays(text)).toBe(days);
  });

  it('never queues a negative count', () => {
    expect(daysEdit(-1)).toEqual({ kind: 'SetWorldTime', date_time_ticks: null, days_past: 0 });
    expect(daysEdit(6.9).days_past).toBe(6);
  });
});

describe('pendingWorldTime', () => {
  it('finds the newest date and days edits independently', () => {
    const edits = [
      { kind: 'SetThingText', reference_id: 1, child: 'CustomName', value: 'x' },
      { kind: 'SetWorldTime', date_time_ticks: 1000, days_past: null },
      { kind: 'SetWorldTime', date_time_ticks: null, days_past: 5 },
      { kind: 'SetWorldTime', date_time_ticks: 2000, days_past: null },
    ];
    expect(pendingWorldTime(edits)).toEqual({ ticks: 2000n, days: 5 });
    expect(pendingWorldTime([])).toEqual({ ticks: null, days: null });
  });
});
