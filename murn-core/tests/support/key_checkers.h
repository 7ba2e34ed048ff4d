// Key checkers for project-reading tests: by shapes only, with one held key, or one that cannot run.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "murn/project_read.h"
#include "murn/velmor.h"

namespace murn::testing {

inline std::uint64_t utf16_units(std::string_view text, std::size_t byte_end) {
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < byte_end && i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Certain and probable shapes, plus every occurrence of `held` when it is not empty.
inline project_read::KeyChecker shape_checker(std::string held = {}) {
  return [held](std::string_view text) {
    auto spans = velmor::certain_secret_spans(text);
    auto probable = velmor::probable_secret_spans(text);
    spans.insert(spans.end(), probable.begin(), probable.end());
    if (!held.empty()) {
      for (auto at = text.find(held); at != std::string_view::npos; at = text.find(held, at + held.size()))
        spans.push_back({at, at + held.size()});
    }
    project_read::KeyVerdict v;
    if (spans.empty()) return v;
    v.kind = project_read::KeyVerdict::Kind::key_found;
    for (const auto& s : spans) v.at.push_back({utf16_units(text, s.start), utf16_units(text, s.end)});
    std::sort(v.at.begin(), v.at.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    return v;
  };
}

inline project_read::KeyChecker broken_checker() {
  return [](std::string_view) { return project_read::KeyVerdict{project_read::KeyVerdict::Kind::could_not_check, {}}; };
}

}  // namespace murn::testing
