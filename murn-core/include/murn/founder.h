// The founder's name and e-mail address: "founder.json" in the application-data folder, the rules
// for both, and the git identity written into a project's own settings when git names nobody.
#pragma once

#include <git2/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murn/command.h"
#include "murn/json.h"
#include "murn/result.h"

struct git_repository;

namespace murn {
struct DaemonState;
}

namespace murn::founder {

namespace fs = std::filesystem;

inline constexpr std::size_t max_name_chars = 80;
inline constexpr std::size_t max_email_chars = 254;
// Written into a project's git settings when the founder gave no address; it can never be
// delivered (reserved top-level domain) and libgit2 accepts it.
inline constexpr std::string_view placeholder_email = "founder@murn.invalid";

struct Founder {
  std::string name;
  std::string email;
  bool asked = false;
  bool operator==(const Founder&) const = default;
};

// {"name", "email", "asked"} in this order.
ordered_json to_json(const Founder& founder);

fs::path path_in(const fs::path& app_data);
// Records where the profile lives for current(), given_name() and ensure_identity().
void use_profile_at(const fs::path& path);
// Any failure to read or parse gives the default Founder. Never fails.
Founder load_from(const fs::path& path);
// nullopt until use_profile_at was called.
std::optional<Founder> current();

// The trimmed name, or the sentence that refuses it.
Result<std::string> clean_name(std::string_view name);
// The trimmed address (empty: none), or the sentence that refuses it.
Result<std::string> clean_email(std::string_view email);
// Whether git can sign with the name: a letter or digit, and libgit2 accepts it.
bool usable_name(std::string_view name);
// The saved name, trimmed, when usable.
std::optional<std::string> given_name();
// Checks both texts and replaces the file whole (mode 0600). Fails with the refusing sentence or
// "Failed to serialize founder.json: {}" / "Failed to write founder.json: {}".
Result<Founder> save_to(const fs::path& path, std::string_view name, std::string_view email);

// Makes sure git can sign commits in `repo`, writing user.name and/or user.email into the
// repository's own settings only when git has no usable value. Answers the keys written (empty
// when nothing was needed), or one text. Values are never logged.
Result<std::vector<std::string>> ensure_identity(git_repository* repo);

// Commands.
Reply founder_get(const DaemonState& state);
Reply founder_set(const DaemonState& state, const std::string& name, const std::string& email);

}  // namespace murn::founder
