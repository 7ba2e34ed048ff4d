/*
 * Checks the hex colours written in scanned files against the colours a project has decided on.
 * Text is cut into #rgb or #rrggbb tokens, each parsed to an Rgb. A found colour that matches no
 * decided colour exactly but lies within near_miss_limit squared distance of one becomes a near
 * miss, and a decided colour that does not parse becomes uncheckable. build_findings fetches the
 * active decisions, and findings_from turns them into findings, or into one not-checked finding
 * when they cannot be read.
 */
#include "murn/doln.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "murn/diag.h"

namespace murn::doln {
namespace {

bool hex_digit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Expects a hex digit; OR-ing 0x20 lowers a letter, so 'C' becomes 'c' and gives 12.
int hex_value(unsigned char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Sums the squared channel differences, so (255,0,0) against (250,3,0) gives 25 + 9 = 34.
int squared_distance(const Rgb& a, const Rgb& b) {
  int sum = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    int d = int(a[i]) - int(b[i]);
    sum += d * d;
  }
  return sum;
}

}  // namespace

std::vector<std::string> extract_hex_colours(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '#') {
      ++i;
      continue;
    }
    // Identifiers ("a#fff") and character references ("&#123;") are not colours.
    bool starts_clean = true;
    // A '#' at the very start of the text always counts as a clean start.
    if (i > 0) {
      unsigned char before = text[i - 1];
      starts_clean = !(ascii_letter(before) || ascii_digit(before) || before == '_' || before == '&');
    }
    std::size_t end = i + 1;
    while (end < text.size() && hex_digit(text[end])) ++end;
    bool ends_clean = true;
    if (end < text.size()) {
      unsigned char after = text[end];
      ends_clean = !(after == '_' || after == '-' || ascii_letter(after));
    }
    // Counts the whole run of hex digits, so "#ffff" with four digits is skipped rather than read
    // as "#fff"; a letter right after the run, as in "#abcdefg", also rejects it.
    std::size_t run = end - i - 1;
    if (starts_clean && ends_clean && (run == 3 || run == 6)) out.emplace_back(text.substr(i, run + 1));
    // Jumps past the run whether or not it was kept, so no shorter colour is taken from inside it.
    i = end;
  }
  return out;
}

std::optional<Rgb> parse_hex(std::string_view text) {
  if (text.empty() || text[0] != '#') return std::nullopt;
  // A lone "#" passes this check on its empty tail but then matches neither length below.
  if (!std::all_of(text.begin() + 1, text.end(), [](char c) { return hex_digit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  Rgb rgb{};
  if (text.size() == 7) {
    for (std::size_t i = 0; i < 3; ++i) {
      rgb[i] = static_cast<std::uint8_t>(hex_value(text[1 + 2 * i]) * 16 + hex_value(text[2 + 2 * i]));
    }
    return rgb;
  }
  if (text.size() == 4) {
    // Each short digit is doubled by multiplying by 17: 'a' is 10, and 10 * 17 = 170 = 0xaa.
    for (std::size_t i = 0; i < 3; ++i) rgb[i] = static_cast<std::uint8_t>(hex_value(text[1 + i]) * 17);
    return rgb;
  }
  return std::nullopt;
}

std::vector<FoundColour> found_colours(std::span<const findings::ScannedFile> files) {
  std::vector<FoundColour> out;
  for (const auto& file : files) {
    for (auto& colour : extract_hex_colours(file.content)) out.push_back({std::string(file.path), std::move(colour)});
  }
  return out;
}

ColourCheck check_colours(std::span<const truth::DesignValue> decided, std::span<const FoundColour> found) {
  struct Decided {
    const truth::DesignValue* value;
    Rgb rgb;
  };
  ColourCheck check;
  std::vector<Decided> colours;
  for (const auto& value : decided) {
    if (value.kind != truth::DesignValueKind::colour) continue;
    if (auto rgb = parse_hex(value.value)) colours.push_back({&value, *rgb});
    else check.uncheckable.push_back({value.value, value.role});
  }
  // With no parsable decided colour, nothing found can be compared.
  if (colours.empty()) return check;

  // A shade already reported for a file and decided colour, in either written form, adds nothing.
  std::vector<std::tuple<std::string_view, Rgb, std::size_t>> seen;
  for (const auto& colour : found) {
    auto rgb = parse_hex(colour.text);
    if (!rgb) continue;
    // A colour equal to any decided colour is skipped entirely, even when it lies near another
    // decided colour.
    bool exact = std::any_of(colours.begin(), colours.end(), [&](const Decided& d) { return d.rgb == *rgb; });
    if (exact) continue;
    for (std::size_t k = 0; k < colours.size(); ++k) {
      if (squared_distance(*rgb, colours[k].rgb) > near_miss_limit) continue;
      // The key views the path inside found, which outlives seen; "#fff" and "#ffffff" in one file
      // share an Rgb and so report once per decided colour.
      auto key = std::make_tuple(std::string_view(colour.path), *rgb, k);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      check.near_misses.push_back({colour.path, colour.text, colours[k].value->value, colours[k].value->role});
    }
  }
  return check;
}

std::vector<findings::ReportedFinding> findings_from(const Result<truth::DecisionListResponse>& listing,
                                                     std::span<const findings::ScannedFile> files) {
  using findings::CouldNotCheckReason;
  std::vector<findings::ReportedFinding> out;
  if (!listing) {
    diag(tag::doln, "decisions could not be read; colours not checked: " + listing.error());
    // An unreachable listing gives a count of 0, since no node count is known.
    out.push_back({findings::ColourNotChecked{{CouldNotCheckReason::Why::decisions_unreachable, 0}}});
    return out;
  }
  if (std::size_t unreadable = listing->unreadable.size(); unreadable > 0) {
    diag(tag::doln, std::to_string(unreadable) + " decision node(s) could not be read; colours not checked");
    auto count = static_cast<std::uint32_t>(
        std::min<std::size_t>(unreadable, std::numeric_limits<std::uint32_t>::max()));
    out.push_back({findings::ColourNotChecked{{CouldNotCheckReason::Why::decisions_unreadable, count}}});
    return out;
  }
  // Design values from every decision are pooled; check_colours keeps only the colour kind.
  std::vector<truth::DesignValue> decided;
  for (const auto& decision : listing->decisions) {
    decided.insert(decided.end(), decision.design_values.begin(), decision.design_values.end());
  }
  auto found = found_colours(files);
  auto check = check_colours(decided, found);
  out.reserve(check.uncheckable.size() + check.near_misses.size());
  for (auto& u : check.uncheckable) {
    out.emplace_back().detail.emplace<findings::ColourUncheckable>(std::move(u.value), std::move(u.role));
  }
  for (auto& n : check.near_misses) {
    out.emplace_back().detail.emplace<findings::ColourNearMiss>(std::move(n.path), std::move(n.found), std::move(n.decided),
                                                                std::move(n.role));
  }
  return out;
}

std::vector<findings::ReportedFinding> build_findings(const DaemonTarget& target, std::string_view project_id,
                                                      std::span<const findings::ScannedFile> files) {
  // Only decisions in the "active" state are listed.
  auto listing = truth::list_decisions_within(target, project_id, std::string("active"), listing_timeout);
  return findings_from(listing, files);
}

}  // namespace murn::doln
