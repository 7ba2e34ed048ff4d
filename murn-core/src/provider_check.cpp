/*
 * Checks an API key by sending one HTTPS GET to a provider endpoint and judging only the response
 * status. request_for builds the URL and headers for each provider. verify_api_key sends them
 * through libcurl with no redirects and a time limit, and stops reading once the first body bytes
 * arrive. A 2xx status means accepted and any other status is a refusal, while a transport failure
 * is reported as the provider not answering. Test builds can point a provider at a local origin
 * and a custom CA file through environment variables.
 */
#include "murn/daemon.h"
#include "murn/provider_check.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "murn/diag.h"
#include "murn/sentences.h"
#include "murn/text.h"
#include "test_settings.h"

#ifndef MURN_OPENAI_API_HOST
#define MURN_OPENAI_API_HOST "api.openai.com"
#endif
#ifndef MURN_GOOGLE_API_HOST
#define MURN_GOOGLE_API_HOST "generativelanguage.googleapis.com"
#endif
#ifndef MURN_DEEPSEEK_API_HOST
#define MURN_DEEPSEEK_API_HOST "api.deepseek.com"
#endif
#ifndef MURN_ANTHROPIC_API_HOST
#define MURN_ANTHROPIC_API_HOST "api.anthropic.com"
#endif
#ifndef MURN_OPENROUTER_API_HOST
#define MURN_OPENROUTER_API_HOST "openrouter.ai"
#endif

namespace murn {
namespace {

// Default limit for one check; timeout_for_build hands it to limit_for_build together with a test
// variable name.
constexpr std::chrono::milliseconds check_timeout{20000};

// Built once per check by request_for; url is the origin plus path and is what curl fetches.
struct CheckRequest {
  std::string id;    // provider id
  std::string host;  // setting
  std::string path;
  std::string url;
  std::vector<std::string> headers;
};

// The origin requests go to: https and the host setting. Test builds may send one provider's
// checks to a local server instead (MURN_TEST_PROVIDER_ORIGIN_<ID>, "https://127.0.0.1:port").
std::string origin_of(const std::string& id, const std::string& host) {
#ifdef MURN_TEST_BUILD
  // For id "openai" the variable read is MURN_TEST_PROVIDER_ORIGIN_OPENAI: the id is lowered, then
  // the whole name is upper-cased. An unset or empty variable falls back to https and the host.
  std::string name = "MURN_TEST_PROVIDER_ORIGIN_" + text::ascii_lower(id);
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (const char* origin = std::getenv(name.c_str()); origin && *origin) return origin;
#else
  (void)id;
#endif
  return "https://" + host;
}

std::optional<CheckRequest> request_for(std::string_view provider, const std::string& key) {
  CheckRequest r;
  r.id = std::string(provider);
  if (provider == "openai") {
    r.host = MURN_OPENAI_API_HOST, r.path = "/v1/models", r.headers = {"Authorization: Bearer " + key};
  } else if (provider == "google") {
    // Google takes the key in the query string, form-encoded, so it needs no header and is exempt
    // from fits_header.
    r.host = MURN_GOOGLE_API_HOST, r.path = "/v1beta/models?key=" + form_encode(key);
  } else if (provider == "deepseek") {
    r.host = MURN_DEEPSEEK_API_HOST, r.path = "/v1/models", r.headers = {"Authorization: Bearer " + key};
  } else if (provider == "anthropic") {
    r.host = MURN_ANTHROPIC_API_HOST, r.path = "/v1/models";
    r.headers = {"x-api-key: " + key, "anthropic-version: 2023-06-01"};
  } else if (provider == "openrouter") {
    r.host = MURN_OPENROUTER_API_HOST, r.path = "/api/v1/key", r.headers = {"Authorization: Bearer " + key};
  } else {
    // Unknown providers get no request; the caller turns this into the unsupported-provider
    // sentence.
    return std::nullopt;
  }
  r.url = origin_of(r.id, r.host) + r.path;
  return r;
}

// A header value may not hold control characters other than tab: a line break would end the
// header early and let the key's remainder be read as further headers.
bool fits_header(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Only common statuses have a phrase; any other status gives an empty string, which status_words
// then leaves out.
std::string reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string status_words(long status) {
  std::string words = reason_phrase(status);
  // 401 becomes "401 Unauthorized", while 418 becomes just "418".
  return words.empty() ? std::to_string(status) : std::to_string(status) + " " + words;
}

// The status is all a check needs: the first body bytes end the transfer.
size_t stop_at_body(char*, size_t size, size_t n, void* stopped) {
  // A zero-size call returns 0, which equals its length, so curl sees no error and the flag stays
  // false.
  if (size * n == 0) return 0;
  *static_cast<bool*>(stopped) = true;
  // Returning fewer bytes than offered makes curl abort with CURLE_WRITE_ERROR; the flag lets the
  // caller tell this deliberate stop from a real write error.
  return 0;
}

// Constructed as a function-local static in verify_api_key, so curl_global_init runs once, on the
// first check.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

std::chrono::milliseconds timeout_for_build() {
  return limit_for_build("MURN_TEST_KEY_CHECK_TIMEOUT_MS", check_timeout);
}

}  // namespace

std::string unreachable_message(std::string_view provider) {
  return sentences::format(sentences::keys::provider_did_not_answer, {provider_name(provider)});
}

std::optional<std::string> verify_api_key(std::string_view provider, const std::string& key) {
  // A blank key is refused without any network call.
  if (text::blank(key)) return std::string(sentences::keys::key_not_accepted);

  static CurlGlobal global;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return "could not build the verification client: curl_easy_init failed";

  auto request = request_for(provider, key);
  if (!request) {
    diag(tag::general, "Key check asked for an unknown provider: " + std::string(provider));
    return std::string(sentences::keys::unsupported_provider);
  }
  const std::string id(provider);
  // A control character would break the header line, so such a key is not sent. Google is exempt
  // because its key is form-encoded into the URL.
  if (!fits_header(key) && provider != "google") {
    diag(tag::general, "Key verification could not reach " + id + ": the key cannot be sent in a header");
    return unreachable_message(provider);
  }

  curl_slist* headers = nullptr;
  for (const auto& h : request->headers) headers = curl_slist_append(headers, h.c_str());
  // curl only borrows the header list, so this guard must keep it alive until after
  // curl_easy_perform below.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);
  char error[CURL_ERROR_SIZE] = {0};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request->url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Redirects are not followed, so a 3xx is judged as a status and, not being 2xx, counts as a
  // refusal.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_for_build().count()));
  // Keeps libcurl from using signals to enforce its time-outs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only https is allowed, the test origin included.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  bool body_stopped = false;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stop_at_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body_stopped);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
#ifdef MURN_TEST_BUILD
  if (const char* ca = std::getenv("MURN_TEST_CA_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
#endif
  CURLcode rc = curl_easy_perform(c);
  // The body stop is the expected end of a successful transfer, so it is mapped back to success.
  if (rc == CURLE_WRITE_ERROR && body_stopped) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    // The client's own text, unless it would repeat the address (and with it a Google key).
    std::string why = error[0] ? error : curl_easy_strerror(rc);
    // The message may not include the key or the URL, since the URL carries the key for Google;
    // curl's generic text for the code replaces such a message.
    if (why.find(key) != std::string::npos || why.find(request->url) != std::string::npos) {
      why = curl_easy_strerror(rc);
    }
    diag(tag::general, "Key verification could not reach " + id + ": " + why);
    return unreachable_message(provider);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Any 2xx counts as accepted; nullopt means no refusal.
  if (status >= 200 && status <= 299) {
    diag(tag::general, "Key verification for " + id + ": accepted (" + status_words(status) + ")");
    return std::nullopt;
  }
  // Any other answer, a quota refusal (429) or a failing provider (5xx) included, is a refusal:
  // the provider did answer, so the network sentence would send the founder the wrong way.
  diag(tag::general, "Key verification for " + id + ": refused (" + status_words(status) + ")");
  return std::string(sentences::keys::key_not_accepted);
}

// Turns a refusal sentence into a failed reply, and acceptance into JSON null.
Reply provider_verify_key(const std::string& provider, const std::string& key) {
  if (auto refusal = verify_api_key(provider, key)) return Failure{*refusal};
  return ordered_json(nullptr);
}

}  // namespace murn
