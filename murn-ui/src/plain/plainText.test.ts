import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { plain } from './plainText';

// The table of cases the shell's and the service's tests read as well.
const TABLE = JSON.parse(readFileSync(resolve(__dirname, '../../../tests/fixtures/plain_text_cases.json'), 'utf8')) as {
  cases: { in: string; out: string }[];
};

describe('plain', () => {
  it.each(TABLE.cases)('cleans %j as every side does', (c) => {
    expect(plain(c.in)).toBe(c.out);
    expect(plain(plain(c.in))).toBe(c.out);
  });

  it('drops lone surrogates', () => {
    expect(plain('a\ud800b\udfff c')).toBe('ab c');
  });
});
