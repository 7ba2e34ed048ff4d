// A text a person reads back (a thread title, a decision's texts) as the service stores it and the
// shell commits it: runs of white space (line breaks included) become one space, the ends lose
// theirs, and characters that hide or fake text are dropped. Both sets are written out so that the
// rule does not move with the browser's Unicode version.

// The White_Space property of Unicode 15.0.
const WHITE: ReadonlyArray<[number, number]> = [
  [0x09, 0x0d], [0x20, 0x20], [0x85, 0x85], [0xa0, 0xa0], [0x1680, 0x1680], [0x2000, 0x200a], [0x2028, 0x2029],
  [0x202f, 0x202f], [0x205f, 0x205f], [0x3000, 0x3000],
];

// Controls, format characters, default-ignorable fillers, surrogates, private use and
// non-characters (besides the last two of every plane).
const HIDDEN: ReadonlyArray<[number, number]> = [
  [0x0, 0x1f], [0x7f, 0x9f], [0xad, 0xad], [0x34f, 0x34f], [0x600, 0x605], [0x61c, 0x61c], [0x6dd, 0x6dd],
  [0x70f, 0x70f], [0x890, 0x891], [0x8e2, 0x8e2], [0x115f, 0x1160], [0x17b4, 0x17b5], [0x180b, 0x180f],
  [0x200b, 0x200f], [0x2028, 0x202e], [0x2060, 0x206f], [0x3164, 0x3164], [0xd800, 0xdfff], [0xe000, 0xf8ff],
  [0xfdd0, 0xfdef], [0xfeff, 0xfeff], [0xffa0, 0xffa0], [0xfff0, 0xfffb], [0x110bd, 0x110bd], [0x110cd, 0x110cd],
  [0x13430, 0x1343f], [0x1bca0, 0x1bca3], [0x1d173, 0x1d17a], [0xe0000, 0xe0fff], [0xf0000, 0x10ffff],
];

const inRanges = (ranges: ReadonlyArray<[number, number]>, cp: number) => ranges.some(([a, b]) => cp >= a && cp <= b);

export const isPlainWhite = (cp: number): boolean => inRanges(WHITE, cp);

/** Controls (white space ones included), format, bidi and zero-width characters, fillers, surrogates,
 * private use and non-characters. */
export function isHiddenCode(cp: number): boolean {
  if ((cp & 0xfffe) === 0xfffe) return true;
  return inRanges(HIDDEN, cp);
}

export const isPlainHidden = (cp: number): boolean => !isPlainWhite(cp) && isHiddenCode(cp);

export function plain(text: string): string {
  let out = '';
  let gap = false;
  // Iterating by code point yields a lone surrogate on its own, which is dropped.
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    if (isPlainWhite(cp)) gap = true;
    else if ((cp >= 0x20 && cp < 0x7f) || !isPlainHidden(cp)) {
      if (gap && out !== '') out += ' ';
      gap = false;
      out += ch;
    }
  }
  return out;
}
