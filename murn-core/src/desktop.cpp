/*
 * Records each desktop call instead of acting on it. Opened URIs, revealed paths, copied text and
 * messages go into public lists, while queued pick answers and a one-shot failure decide what
 * later calls return. Every call takes mu_, pick_file through pick_folder.
 */
#include "murn/desktop.h"

namespace murn {

// Expects mu_ already held; a set failure is returned once and cleared, so only the next open_uri,
// reveal or copy_text fails and records nothing.
Status RecordingDesktop::take_failure() {
  if (!failure_) return {};
  std::string text = std::move(*failure_);
  failure_.reset();
  return fail(std::move(text));
}

Status RecordingDesktop::open_uri(const std::string& uri) {
  std::lock_guard lock(mu_);
  if (auto f = take_failure(); !f) return f;
  opened.push_back(uri);
  return {};
}

Status RecordingDesktop::reveal(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  if (auto f = take_failure(); !f) return f;
  revealed.push_back(path);
  return {};
}

Status RecordingDesktop::copy_text(const std::string& text) {
  std::lock_guard lock(mu_);
  if (auto f = take_failure(); !f) return f;
  copied.push_back(text);
  return {};
}

std::optional<std::filesystem::path> RecordingDesktop::pick_folder(const std::string&, bool) {
  std::lock_guard lock(mu_);
  // Answers leave in queue order; an empty queue gives nullopt, as a queued cancel does.
  if (picks_.empty()) return std::nullopt;
  auto answer = picks_.front();
  picks_.erase(picks_.begin());
  return answer;
}

std::optional<std::filesystem::path> RecordingDesktop::pick_file(const std::string& title, const FileFilter&) {
  return pick_folder(title, false);
}

void RecordingDesktop::show_message(const std::string& title, const std::string& text) {
  std::lock_guard lock(mu_);
  messages.push_back(title + "\n" + text);
}

void RecordingDesktop::queue_pick(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mu_);
  picks_.push_back(std::move(answer));
}

void RecordingDesktop::fail_next(std::string text) {
  std::lock_guard lock(mu_);
  failure_ = std::move(text);
}

}  // namespace murn
