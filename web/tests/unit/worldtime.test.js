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

// These tests run in UTC and again in two other zones (scripts/test-web.sh): one
// with a half-hour offset and one west of UTC, both with daylight-saving time, so a
// mix-up of local and UTC time in the date field cannot pass.
const ZONE = process.env.TZ || 'UTC';

// Local field texts of UTC instants, worked out from each zone's rules: Adelaide is
// UTC+9:30, +10:30 from the first Sunday of October to the first Sunday of April;
// New York is UTC−5, −4 from the second Sunday of March to the first Sunday of
// November. The instants around 2024-03-10 07:00 UTC and 2024-10-05 16:30 UTC are New
// York's and Adelaide's clock changes.
const ZONES = {
  UTC: {
    offsets: [0, 0],
    fields: [
      '2024-12-23T21:25',
      '2024-07-01T12:00',
      '2024-03-10T06:30',
      '2024-03-10T07:30',
      '2024-10-05T16:00',
      '2024-10-05T17:00',
    ],
  },
  'Australia/Adelaide': {
    offsets: [-630, -570],
    fields: [
      '2024-12-24T07:55',
      '2024-07-01T21:30',
      '2024-03-10T17:00',
      '2024-03-10T18:00',
      '2024-10-06T01:30',
      '2024-10-06T03:30',
    ],
  },
  'America/New_York': {
    offsets: [300, 240],
    fields: [
      '2024-12-23T16:25',
      '2024-07-01T08:00',
      '2024-03-10T01:30',
      '2024-03-10T03:30',
      '2024-10-05T12:00',
      '2024-10-05T13:00',
    ],
  },
};
const INSTANTS = [
  Date.UTC(2024, 11, 23, 21, 25),
  Date.UTC(2024, 6, 1, 12, 0),
  Date.UTC(2024, 2, 10, 6, 30),
  Date.UTC(2024, 2, 10, 7, 30),
  Date.UTC(2024, 9, 5, 16, 0),
  Date.UTC(2024, 9, 5, 17, 0),
];

describe(`tick arithmetic (${ZONE})`, () => {
  const zone = ZONES[ZONE];

  it('runs in the zone it is named for', () => {
    expect(zone, `no expectations for the zone ${ZONE}`).toBeDefined();
    expect([new Date(Date.UTC(2024, 0, 15)).getTimezoneOffset(), new Date(Date.UTC(2024, 6, 15)).getTimezoneOffset()]).toEqual(
      zone.offsets,
    );
  });

  it("takes a JSON number as the float's exact integer", () => {
    // 133794627166458378 (the Europa save's DateTime) is not a float; JSON gives the nearest one.
    const asFloat = JSON.parse('133794627166458378');
    expect(toTicks(asFloat)).toBe(133794627166458384n);
    expect(toTicks(0)).toBe(0n);
    expect(toTicks(-5)).toBe(-5n);
    expect(toTicks(NaN)).toBe(null);
    expect(toTicks(7n)).toBe(7n);
  });

  it('counts from 1601-01-01 UTC, truncating toward zero', () => {
    expect(ticksToMs(UNIX_EPOCH_TICKS)).toBe(0);
    expect(ticksToMs(UNIX_EPOCH_TICKS + 19999n)).toBe(1);
    expect(ticksToMs(UNIX_EPOCH_TICKS - 19999n)).toBe(-1);
    expect(ticksToMs(0n)).toBe(Date.UTC(1601, 0, 1));
    // The Europa save: 2024-12-23 21:25:16.645 UTC.
    expect(ticksToMs(133794627166458378n)).toBe(Date.UTC(2024, 11, 23, 21, 25, 16, 645));
  });

  it('round-trips whole minutes exactly and the JSON number stays exact', () => {
    const ms = Date.UTC(2024, 11, 23, 21, 25);
    const ticks = msToTicks(ms);
    // 2024-12-23 21:25 UTC, counted independently from 1601-01-01.
    expect(ticks).toBe(133794627000000000n);
    expect(ticksToMs(ticks)).toBe(ms);
    const edit = dateEdit(ticks);
    expect(BigInt(edit.date_time_ticks)).toBe(ticks);
    expect(JSON.stringify(edit)).toBe('{"kind":"SetWorldTime","date_time_ticks":133794627000000000,"days_past":null}');
  });

  it('has no stored date for 0 ticks or before 1970', () => {
    expect(storedDate(0n)).toBe(null);
    expect(storedDate(UNIX_EPOCH_TICKS - 10000n)).toBe(null);
    expect(storedDate(UNIX_EPOCH_TICKS).getTime()).toBe(0);
    expect(storedDate(133794627166458378n).getTime()).toBe(Date.UTC(2024, 11, 23, 21, 25, 16, 645));
  });

  it('shows each instant at the local time of the zone, and reads the text back to that instant', () => {
    INSTANTS.forEach((ms, i) => {
      const text = zone.fields[i];
      expect(dateFieldText(ms + 59999), `field text of ${new Date(ms).toISOString()}`).toBe(text);
      expect(parseLocalDateTime(text), `instant of ${text}`).toBe(ms);
    });
    // The Europa save's stored ticks show as its date, whatever the zone.
    expect(dateFieldText(ticksToMs(toTicks(JSON.parse('133794627166458378'))))).toBe(zone.fields[0]);
    // A date picked in the local zone is sent as the ticks of that instant in UTC.
    expect(msToTicks(parseLocalDateTime(zone.fields[0]))).toBe(133794627000000000n);
  });

  it('writes the field text with the year unpadded and nothing for no date', () => {
    if (ZONE === 'UTC') {
      expect(dateFieldText(Date.UTC(2024, 0, 5, 7, 9, 59))).toBe('2024-01-05T07:09');
      expect(dateFieldText(ticksToMs(0n))).toBe('1601-01-01T00:00');
      expect(dateFieldText(Date.UTC(1969, 11, 31, 23, 0))).toBe('1969-12-31T23:00');
    }
    expect(dateFieldText(NaN)).toBe('');
    expect(dateFieldText(9e15)).toBe('');
  });

  it('refuses text that is not a local date-time', () => {
    expect(parseLocalDateTime('2024-03-15T13:45:30') - parseLocalDateTime('2024-03-15T13:45')).toBe(30000);
    const year50 = new Date(2000, 5, 1);
    year50.setFullYear(50);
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
