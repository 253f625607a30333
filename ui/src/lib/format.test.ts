import { describe, expect, it } from 'vitest';
import { folderName, formatLogTime, queueBadge } from './format';

const local = (h: number, m: number, s: number) => new Date(2026, 5, 15, h, m, s).getTime() / 1000;

describe('formatLogTime', () => {
  it.each([
    [local(14, 5, 9), '14:05:09'],
    [local(0, 30, 0), '00:30:00'],
    [local(0, 0, 0), '00:00:00'],
    [local(23, 59, 59), '23:59:59'],
    [local(12, 0, 0), '12:00:00'],
    [local(9, 1, 2) + 0.75, '09:01:02'],
    [Number.NaN, '--:--:--'],
  ])('%s -> %s', (seconds, text) => {
    expect(formatLogTime(seconds)).toBe(text);
  });
});

describe('queueBadge', () => {
  it.each([
    [0, null],
    [1, '1'],
    [9, '9'],
    [10, '9+'],
    [120, '9+'],
  ])('%i -> %s', (count, badge) => {
    expect(queueBadge(count)).toBe(badge);
  });
});

describe('folderName', () => {
  it.each([
    ['/Users/me/code/my-app', 'my-app'],
    ['/Users/me/code/my-app/', ''],
    ['plain', 'plain'],
    ['/', ''],
  ])('%s -> %j', (path, name) => {
    expect(folderName(path)).toBe(name);
  });
});
