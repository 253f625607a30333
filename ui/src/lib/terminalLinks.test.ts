import { describe, expect, it } from 'vitest';
import { findBareLinks, linkPattern, linkTarget } from './terminalLinks';

function firstMatch(text: string): string | null {
  const m = linkPattern.exec(text);
  return m ? m[0] : null;
}

describe('linkPattern', () => {
  it.each([
    ['see https://example.com/a?b=c.', 'https://example.com/a?b=c'],
    ['(http://localhost:3000/path)', 'http://localhost:3000/path'],
    ['"https://x.io/a,b",', 'https://x.io/a,b'],
    ['https://x.io/*', 'https://x.io/*'],
    ['https://x.io/a~', 'https://x.io/a'],
    ['open README.md now', 'README.md'],
    ['example.com/docs/intro.', 'example.com/docs/intro'],
    ['my-site.dev', 'my-site.dev'],
    ['HTTPS://EXAMPLE.COM', 'EXAMPLE.COM'],
    ['plain words only', null],
    ['a.b', null],
    ['version.1234567', 'version.123456'],
  ])('in %j finds %j', (text, expected) => {
    expect(firstMatch(text)).toBe(expected);
  });
});

describe('findBareLinks', () => {
  it('finds bare names but no name inside a full address', () => {
    expect(findBareLinks('see https://example.com/x and docs.rs/tokio or README.md')).toEqual([
      { index: 30, text: 'docs.rs/tokio' },
      { index: 47, text: 'README.md' },
    ]);
  });
});

describe('linkTarget', () => {
  it.each([
    ['README.md', 'https://README.md'],
    ['example.com/a', 'https://example.com/a'],
    ['http://localhost:3000', 'http://localhost:3000'],
    ['https://x.io', 'https://x.io'],
  ])('%j opens %j', (text, target) => {
    expect(linkTarget(text)).toBe(target);
  });
});
