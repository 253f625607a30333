import { describe, expect, it } from 'vitest';
import { formatFileSize, receivedDisplayName } from './receivedFiles';

describe('formatFileSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1535, '1 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [5505024, '5.3 MB'],
    [5400000, '5.1 MB'],
    [1073741824, '1024.0 MB'],
  ])('%i bytes read %j', (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });
});

describe('receivedDisplayName', () => {
  it.each([
    ['1718000000000-photo.jpg', 'photo.jpg'],
    ['1718000000000-2024-01-01.png', '2024-01-01.png'],
    ['photo.jpg', 'photo.jpg'],
    ['-photo.jpg', '-photo.jpg'],
    ['12ab-photo.jpg', '12ab-photo.jpg'],
  ])('%j is listed as %j', (name, shown) => {
    expect(receivedDisplayName(name)).toBe(shown);
  });
});
