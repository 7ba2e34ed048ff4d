/*
 * Performs one HTTP or HTTPS GET through libcurl and returns the status code and body, or a
 * failure text. collect appends each received chunk to a Sink whose cap is the request's max_body.
 * A chunk that would pass the cap sets the over flag and aborts the transfer, and http_get reports
 * that before any libcurl error. Redirects are not followed, and the timeout, extra headers and
 * optional CA file all come from the request.
 */
#include "murn/http.h"

#include <curl/curl.h>

#include <memory>

namespace murn {
namespace {

struct Sink {
  std::string body;
  std::size_t cap;
  bool over = false;
};

// libcurl treats any return other than size * n as a write error and stops the transfer. Example:
// with a cap of 10, 6 bytes held and a 5-byte chunk, 11 > 10, so nothing is appended and 0 is
// returned.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body.size() + len > sink->cap) {
    sink->over = true;
    return 0;  // aborts the transfer: never read more than the cap
  }
  sink->body.append(data, len);
  return len;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

Result<HttpResponse> http_get(const HttpRequest& request) {
  // A function-local static, so curl_global_init runs once, on the first call, under C++'s
  // thread-safe static initialisation.
  static CurlGlobal global;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("could not create an HTTP client");
  Sink sink{{}, request.max_body};
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which matters when several threads call
  // this at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  CURLcode rc = curl_easy_perform(c);
  // Checked before rc because the aborted write also leaves rc as a write error, and the size
  // message says why.
  if (sink.over) return fail("the answer is larger than " + std::to_string(request.max_body) + " bytes");
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  HttpResponse out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(sink.body);
  return out;
}

}  // namespace murn
