// The design engine: colours in a build's files that nearly, but not exactly, match a colour the
// founder decided on, decided colours that cannot be read as colours, and a note when the decisions
// were out of reach. Its findings never stop a build; they join the build's other findings.
// Everything but build_findings is computation on texts and never fails.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "murn/daemon.h"
#include "murn/findings.h"
#include "murn/result.h"
#include "murn/truth.h"

namespace murn::doln {

// One colour written in a file: the file's path as the build returned it and the colour text as
// written ("#" and three or six hexadecimal digits, letter case kept).
struct FoundColour {
  std::string path;
  std::string text;
};

using Rgb = std::array<std::uint8_t, 3>;

struct NearMiss {
  std::string path;
  std::string found;    // the colour text in the file
  std::string decided;  // the decided value's text
  std::string role;
  friend bool operator==(const NearMiss&, const NearMiss&) = default;
};

// A decided colour that is not a "#" and three or six hexadecimal digits.
struct Uncheckable {
  std::string value;
  std::string role;
  friend bool operator==(const Uncheckable&, const Uncheckable&) = default;
};

struct ColourCheck {
  std::vector<NearMiss> near_misses;
  std::vector<Uncheckable> uncheckable;
};

// A squared RGB distance up to this (about 45.5) is a near miss.
inline constexpr int near_miss_limit = 2067;
inline constexpr std::chrono::milliseconds listing_timeout{5000};

// The "#rgb" and "#rrggbb" colours of a text, in text order. A "#" just after a letter, digit, "_"
// or "&", or a run followed by "_", "-" or a letter, is no colour.
std::vector<std::string> extract_hex_colours(std::string_view text);
// "#" and exactly three or six hexadecimal digits, untrimmed; none otherwise.
std::optional<Rgb> parse_hex(std::string_view text);
// The colours of each file in order, each with the file's path.
std::vector<FoundColour> found_colours(std::span<const findings::ScannedFile> files);

// Compares found colours with the decided values of kind colour (typefaces are ignored). A found
// colour equal to any decided colour is never a near miss; otherwise each decided colour within
// the limit gives one, recorded once per path, found shade and decided colour.
ColourCheck check_colours(std::span<const truth::DesignValue> decided, std::span<const FoundColour> found);

// The findings for a listing's outcome: one colour_not_checked when it failed or reports
// unreadable decisions (with a "[MURN DOLN] " line), else the uncheckable values, then the near
// misses.
std::vector<findings::ReportedFinding> findings_from(const Result<truth::DecisionListResponse>& listing,
                                                     std::span<const findings::ScannedFile> files);

// The build's entry point: lists the project's active decisions (5 seconds) and hands the outcome
// and the build's files to findings_from. Blocks for at most the listing's time-out; never fails.
std::vector<findings::ReportedFinding> build_findings(const DaemonTarget& target, std::string_view project_id,
                                                      std::span<const findings::ScannedFile> files);

}  // namespace murn::doln
