// Writes the name-character table text (murn-daemon/name_chars.txt, which the service reads too) from
// ICU's general categories.
// Run after an ICU upgrade only when the table's Unicode version is meant to change.
#include <unicode/uchar.h>

#include <cstdio>
#include <string>

namespace {

char class_of(UChar32 c) {
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
      return 'L';
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
      return 'M';
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
      return 'N';
    case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION: case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return 'P';
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return 'S';
    default:
      return 0;
  }
}

}  // namespace

int main() {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  std::printf("# Name characters: every code point that Unicode %d.%d files as a letter (L),\n", v[0], v[1]);
  std::printf("# digit (N), punctuation (P), symbol (S) or accent (M), as inclusive hex ranges.\n");
  std::printf("# Fields: first code point, last code point, class. All else is absent.\n");
  std::printf("# The background service reads the same table.\n");
  UChar32 start = -1;
  char cls = 0;
  auto flush = [&](UChar32 end) {
    if (cls) std::printf("%X %X %c\n", static_cast<unsigned>(start), static_cast<unsigned>(end), cls);
  };
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    char k = class_of(c);
    if (k != cls) {
      flush(c - 1);
      start = c;
      cls = k;
    }
  }
  flush(0x10FFFF);
  return 0;
}
