// The times the stage and the presenter show.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { clockText, durationText } from '../src/live/time';

test('durations: minutes and seconds, hours once there are any, never negative', () => {
  const cases: [number, string][] = [
    [0, '00:00'],
    [999, '00:00'],
    [61_000, '01:01'],
    [3_599_000, '59:59'],
    [3_600_000, '1:00:00'],
    [3_723_000, '1:02:03'],
    [-5_000, '00:00'], // a clock that runs behind the Studio's
  ];
  for (const [ms, text] of cases) assert.equal(durationText(ms), text, String(ms));
});

test('the clock is the local time in hours and minutes', () => {
  assert.equal(clockText(new Date(2026, 11, 20, 9, 5, 59)), '09:05');
  assert.equal(clockText(new Date(2026, 11, 20, 23, 59)), '23:59');
});
