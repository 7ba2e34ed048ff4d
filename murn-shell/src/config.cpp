/*
 * Builds the compiled application configuration and parses its version string.
 * build_context_on_big_stack runs generated_context on its own thread with an 8 MiB stack, waits
 * for it, and turns an exception from the builder into a failed Result.
 */
#include "config.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "murn/diag.h"
#include "murn/files.h"

namespace murn::shell {

namespace {

constexpr std::string_view app_version = MURN_VERSION;
constexpr std::string_view maker_line = "Quorvane <help@quorvane.example>";
constexpr std::size_t context_stack_bytes = 8u << 20;

// Rejects empty text and leading zeros ("0" passes, "01" fails); from_chars must consume every
// character without overflow, so "3x" and "-1" fail.
bool parse_number(std::string_view s, unsigned& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string Version::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + suffix;
}

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  // "2.0.0-beta.1+exp" splits into core "2.0.0" and suffix "-beta.1+exp"; a lone "-" or "+" is
  // refused.
  auto cut = text.find_first_of("-+");
  std::string_view core = text.substr(0, cut);
  if (cut != std::string_view::npos) {
    v.suffix = std::string(text.substr(cut));
    if (v.suffix.size() < 2) return std::nullopt;
  }
  auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

// With a 30-pixel bar, 1200×800 (least 900×600) becomes 1200×830 (least 900×630); a negative bar
// height counts as zero.
WindowSizes window_sizes(const WindowConfig& wc, int bar_height) {
  int bar = std::max(bar_height, 0);
  return {wc.width, wc.height + bar, wc.min_width, wc.min_height + bar};
}

AppContext generated_context() {
  AppContext ctx;
  ctx.product_name = "MURN";
  auto version = parse_version(app_version);
  if (!version) throw std::runtime_error("the compiled version " + std::string(app_version) + " does not parse");
  ctx.version = *version;
  ctx.bundle_id = std::string(bundle_id);
  ctx.package.authors = std::string(maker_line);
  ctx.dev_server_url = "http://localhost:3000";
  if (!ctx.assets.get("/index.html")) throw std::runtime_error("the embedded interface has no /index.html");
  return ctx;
}

Result<AppContext> build_context_on_big_stack() {
  struct Job {
    std::optional<AppContext> ctx;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_stack_bytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->ctx = generated_context();
        } catch (const std::exception& e) {
          j->error = e.what();
        } catch (...) {
          j->error = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    diag(tag::shell, "unable to create thread with 8MiB stack");
    std::abort();
  }
  // Joining before reading makes the thread's writes to job visible here.
  pthread_join(thread, nullptr);
  if (!job.ctx) return fail(job.error);
  return std::move(*job.ctx);
}

}  // namespace murn::shell
