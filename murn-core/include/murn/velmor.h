// The security engine's key shapes and span finders. Every finder takes UTF-8 text and returns
// half-open byte ranges into it, in the order its detectors found them: unsorted, possibly
// overlapping. They are pure, keep no state, never fail, and run in time linear in the text.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace murn::velmor {

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct LabelledSpan {
  Span span;
  std::string_view label;  // "an AWS access key"
};

// Character classes of key bodies; only ASCII bytes ever pass.
bool upper_or_digit(unsigned char b);
bool alnum(unsigned char b);
bool alnum_underscore(unsigned char b);
bool base64(unsigned char b);
bool base64url(unsigned char b);
bool base64url_or_dot(unsigned char b);

using CharClass = bool (*)(unsigned char);

// One vendor key shape: the prefix that opens it and what may follow.
struct KeyRule {
  std::optional<std::size_t> exact_length;  // body exactly this long, not followed by a letter or digit
  std::string_view prefix;
  std::string_view label;
  CharClass body_class;
  std::size_t min_body_length;
};

// Keys that stop a build and are cut out of saved plans.
extern const std::span<const KeyRule> BUILD_KEY_RULES;
// Further shapes that only the outgoing-text check looks for.
extern const std::span<const KeyRule> MESSAGE_KEY_RULES;
// Shapes hidden when project files are read for an AI.
extern const std::span<const KeyRule> READ_ONLY_KEY_RULES;

// Rule by rule in table order, each rule's matches in text order.
std::vector<LabelledSpan> spans_for(std::string_view text, std::span<const KeyRule> rules);
// Shapes that are a key with near certainty.
std::vector<Span> certain_secret_spans(std::string_view text);
// Shapes hidden when a project file is read for an AI (Google API keys, JSON web tokens).
std::vector<Span> read_only_secret_spans(std::string_view text);
// Bodies of PEM private keys (the marker lines are not part of the spans).
std::vector<Span> private_key_body_spans(std::string_view text);

// Whether a key may begin at byte `pos` (also right after an escaped line break or white space).
bool starts_a_token(std::string_view text, std::size_t pos);
// A candidate key body that is a placeholder and must not be reported.
bool looks_like_placeholder(std::string_view body);
// A value that stands in for a secret (a variable, a template field, a reference) instead of being one.
bool is_stand_in(std::string_view value);

// Names that end in a password word ("DB_PASSWORD", "dbPwd") or a secret word ("githubToken").
bool ends_with_word(std::string_view name);
bool ends_with_secret_word(std::string_view name);

// Secrets told by their context: assignments, define(), bearer tokens, XML values, Basic credentials.
std::vector<Span> probable_secret_spans(std::string_view text);
// Unquoted secret values in the lines of .env, YAML and INI files.
std::vector<Span> config_file_spans(std::string_view text);
// The quoted value of attribute `name` in a tag's content: (offset in `tag_content`, value).
std::optional<std::pair<std::size_t, std::string_view>> xml_attribute(std::string_view tag_content,
                                                                      std::string_view name);

}  // namespace murn::velmor
