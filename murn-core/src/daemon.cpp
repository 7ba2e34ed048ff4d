/*
 * Talks HTTP to the local daemon on 127.0.0.1. The daemon's port is set once for the whole
 * process. perform builds and runs one curl request with the bearer token, the body or multipart
 * form and the timeout. daemon_call turns transport failures into sentences, using the wait kind's
 * sentence when there is one, and returns the status and body on any completed exchange. The
 * helpers fill in DaemonRequest, and daemon_json keeps only 2xx answers and parses them.
 */
#include "murn/daemon.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "daemon_http.h"
#include "murn/diag.h"

namespace murn {

using daemon_http::Raw;
using daemon_http::perform;

namespace {

void log_line(const std::string& line) { diag(tag::shell, line); }

}  // namespace

// ---- the port ----

namespace {
// 0 while unset; otherwise 0x10000 | port, so that every port value can be stored.
std::atomic<std::uint32_t> g_port{0};
}  // namespace

// The first call wins through the compare-exchange; every later call, even with the same port,
// only logs and leaves the stored port alone. Port 0 can be stored, since 0x10000 | 0 is not 0.
void set_port(std::uint16_t port) {
  std::uint32_t expected = 0;
  if (!g_port.compare_exchange_strong(expected, 0x10000u | port)) {
    log_line("WARNING: daemon port already set to Some(" + std::to_string(expected & 0xffffu) + "); ignoring " +
             std::to_string(port));
  }
}

std::optional<std::uint16_t> daemon_port() {
  std::uint32_t v = g_port.load();
  if (v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(v & 0xffffu);
}

// ---- the client frame ----

namespace {

// 256 MiB cap on one answer body.
constexpr std::size_t max_answer_bytes = 256u << 20;

// Returning less than the chunk size makes curl abort the transfer, so an answer over the cap
// fails instead of being cut short.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t n = size * count;
  if (body->size() + n > max_answer_bytes) return 0;
  body->append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

namespace daemon_http {

void curl_once() {
  // The function-local static runs curl_global_init once, safely across threads; a failure here is
  // not reported.
  static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)ready;
}

// Each call uses a new handle and forbids connection reuse, so no state carries over between
// requests.
Result<Raw> perform(std::uint16_t port, const std::string& token, const DaemonRequest& request) {
  curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("Failed to build HTTP client: curl_easy_init failed");
  Raw raw;
  raw.url = base_url(port) + request.path;
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, raw.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // At least 1 ms, because a curl timeout of 0 means never time out.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout.count())));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &raw.body);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add = [&](const std::string& h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
  add("Authorization: Bearer " + token);
  add("Host: 127.0.0.1:" + std::to_string(port));
  // The JSON type is set only for a plain body; a form gets its multipart type from curl.
  if (request.body && request.form.empty()) add("Content-Type: application/json");
  // The service would otherwise be waited on for a "100 Continue" it never sends.
  add("Expect:");
  // Any failed append leaves no list here, so the request is refused.
  if (!headers) return fail("Failed to build HTTP client: out of memory");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(c));
    for (const auto& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      curl_mime_data(p, part.data.data(), part.data.size());
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body || request.method == "POST" || request.method == "PATCH") {
    // POSTFIELDS does not copy the data, so the body must outlive curl_easy_perform; the static
    // empty string gives a POST or PATCH with no body a lasting pointer.
    static const std::string no_body;
    const std::string& body = request.body ? *request.body : no_body;
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  raw.code = curl_easy_perform(c);
  // The status stays 0 when no response arrived; the error buffer's text is preferred over curl's
  // generic wording.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &raw.status);
  raw.detail = errbuf[0] ? errbuf : curl_easy_strerror(raw.code);
  return raw;
}

}  // namespace daemon_http

namespace {

// Other failures count as Body when a status line arrived, as when the body cap aborted the read,
// and otherwise as Send.
TransportKind transport_kind(const Raw& raw) {
  switch (raw.code) {
    case CURLE_OPERATION_TIMEDOUT: return TransportKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST: return TransportKind::Connect;
    default: return raw.status > 0 ? TransportKind::Body : TransportKind::Send;
  }
}

std::string sending_text(const std::string& url) {
  return "Failed to reach daemon at " + url + ": error sending request for url (" + url + ")";
}

}  // namespace

std::string base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

DaemonTarget daemon_target(const DaemonState& state) {
  // A port held in the state takes precedence over the process-wide port.
  return DaemonTarget{state.port ? state.port : daemon_port(), state.token};
}

Result<DaemonAnswer> daemon_call(const DaemonTarget& target, const DaemonRequest& request) {
  if (!target.port) {
    log_line("WARNING: daemon port was never set — " + request.method + " " + request.path +
             " fails. This is a bug: runtime.json should have been read at launch.");
    // A missing port is reported as a connect failure to the wait sentence; without a sentence the
    // generic message is used.
    if (request.wait) {
      if (auto sentence = wait_failed(*request.wait, TransportKind::Connect)) return fail(*sentence);
    }
    return fail("Failed to reach daemon at http://127.0.0.1" + request.path +
                ": the background service's port was never set");
  }
  auto raw = perform(*target.port, target.token, request);
  if (!raw) return fail(raw.error());
  if (raw->code != CURLE_OK) {
    TransportKind kind = transport_kind(*raw);
    if (request.wait) {
      if (auto sentence = wait_failed(*request.wait, kind)) return fail(*sentence);
    }
    if (raw->status > 0) return fail("Failed to parse daemon response: error decoding response body");
    return fail(sending_text(raw->url));
  }
  // Any completed exchange is returned whatever its HTTP status; check_daemon_status or
  // daemon_json judges it.
  return DaemonAnswer{raw->status, std::move(raw->body), request.path};
}

Result<DaemonAnswer> daemon_call(const DaemonState& state, const DaemonRequest& request) {
  return daemon_call(daemon_target(state), request);
}

Result<DaemonAnswer> daemon_get(const DaemonState& state, std::string path, std::chrono::milliseconds timeout,
                                std::optional<WaitKind> wait) {
  DaemonRequest request;
  request.path = std::move(path);
  request.timeout = timeout;
  request.wait = wait;
  return daemon_call(state, request);
}

Result<DaemonAnswer> daemon_send_json(const DaemonState& state, std::string method, std::string path,
                                      const json& body, std::string_view what, std::chrono::milliseconds timeout,
                                      std::optional<WaitKind> wait) {
  DaemonRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.timeout = timeout;
  request.wait = wait;
  try {
    // dump can throw on text that is not valid UTF-8; that becomes a failure named with what.
    request.body = body.dump();
  } catch (const std::exception& ex) {
    return fail("Failed to serialize " + std::string(what) + " request: " + ex.what());
  }
  return daemon_call(state, request);
}

Result<DaemonAnswer> daemon_post_json(const DaemonState& state, std::string path, const json& body,
                                      std::string_view what, std::chrono::milliseconds timeout,
                                      std::optional<WaitKind> wait) {
  return daemon_send_json(state, "POST", std::move(path), body, what, timeout, wait);
}

Result<DaemonAnswer> daemon_post_form(const DaemonState& state, std::string path, std::vector<FormPart> form,
                                      std::chrono::milliseconds timeout, std::optional<WaitKind> wait) {
  DaemonRequest request;
  request.method = "POST";
  request.path = std::move(path);
  request.form = std::move(form);
  request.timeout = timeout;
  request.wait = wait;
  return daemon_call(state, request);
}

Status check_daemon_status(const DaemonAnswer& answer) {
  // Only 200 to 299 pass; a 304 or 404 answer fails with its status text and path.
  if (answer.status >= 200 && answer.status <= 299) return {};
  return fail("Daemon returned HTTP " + status_text(answer.status) + " for " + answer.path);
}

Result<json> daemon_json(const DaemonAnswer& answer) {
  if (auto ok = check_daemon_status(answer); !ok) return fail(ok.error());
  auto doc = parse_strict(answer.body);
  if (!doc) return fail("Failed to parse daemon response: " + doc.error());
  return doc;
}

// Looks the code up in the table one entry at a time; a code that is not listed, such as 418,
// gives "418 <unknown status code>".
std::string status_text(long status) {
  static const std::pair<long, const char*> table[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"}, {425, "Too Early"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"}};
  for (const auto& [code, phrase] : table) {
    if (code == status) return std::to_string(status) + " " + phrase;
  }
  return std::to_string(status) + " <unknown status code>";
}

// Keeps ASCII letters, digits and * - . _, turns a space into '+', and writes every other byte as
// %XX in uppercase hex, each UTF-8 byte on its own. For example, "a b/" becomes "a+b%2F", since
// '/' is 0x2F.
std::string form_encode(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

}  // namespace murn
