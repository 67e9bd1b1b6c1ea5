/*
 * Sends HTTP requests through libcurl. http_client sets up curl once per process and builds a
 * share handle whose connection, DNS and TLS-session caches are guarded by one mutex per lock
 * kind. Each send or send_for_status runs perform on a fresh easy handle, where on_header and
 * on_body fill a Transfer. perform then turns curl's result into an Outcome that tells a request
 * with no reply apart from a reply whose body broke off. send wraps that outcome in a Response;
 * send_for_status stops at the end of the final header block and returns only the status.
 */
#include "account/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>

#include "base/build_settings.hpp"
#include "base/text.hpp"

namespace talvenix::account {

namespace {

// The cast to unsigned char keeps tolower defined for bytes above 0x7F, so "content-type" matches
// "Content-Type".
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Spaces and tabs go from both ends, and CR and LF from the end as well, because curl passes each
// header line with its line ending.
std::string_view trim_http(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Keeps the result of the single curl_global_init, so a failure there fails every later
// http_client call, not only the first.
std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_OK;

// What one transfer collects from curl's callbacks.
struct Transfer {
  bool status_only = false;
  int status = 0;           // of the current header block
  bool have_reply = false;  // a final (non-1xx) header block is complete
  bool stopped = false;     // status_only stopped the transfer on purpose
  Headers headers;
  std::string body;
};

// Returning anything other than n makes curl abort the transfer; perform accepts that abort only
// when stopped is set.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new header block (after a 100 Continue, say) starts afresh.
    t.headers.clear();
    t.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // For "HTTP/2 200\r\n" the first space follows "HTTP/2", so code is "200"; a status line
      // with no space leaves the status at 0.
      auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t.status);
    }
    return n;
  }
  if (trim_http(line).empty()) {
    // A blank line ending a 1xx block does not count as a reply; after a 100 Continue and then a
    // 200, have_reply is set only at the second blank line.
    if (t.status >= 200) {
      t.have_reply = true;
      if (t.status_only) {
        t.stopped = true;
        return 0;  // ends the transfer before any of the body is read
      }
    }
    return n;
  }
  // Lines without a colon are dropped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t.headers.emplace_back(std::string(trim_http(line.substr(0, colon))),
                           std::string(trim_http(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.body.append(data, size * count);
  return size * count;
}

// If curl_slist_append fails, add keeps the old list, so the destructor still frees every line
// appended so far.
struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

Request& Request::json(const json::Value& value) {
  body_ = json::compact(value);
  return header("Content-Type", "application/json");
}

// With duplicate headers, the first one received wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers_)
    if (iequal(key, name)) return value;
  return std::nullopt;
}

// Returns the body only when it arrived whole; otherwise it returns curl's cause wrapped with
// kReadError.
Result<std::string> Response::bytes() const {
  if (body_failure_) return fail(Error(*body_failure_).with_context(kReadError));
  return body_;
}

Result<std::string> Response::text() const {
  if (body_failure_) return fail(Error(*body_failure_).with_context(kReadError));
  // Invalid UTF-8 in the body is repaired here rather than rejected.
  return text::to_valid_utf8(body_);
}

// One share handle per client: its connection cache, DNS cache and TLS sessions are shared by
// every request of the client, each request on its own easy handle. curl asks for the locks.
struct HttpClient::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::string user_agent = build::user_agent();

  ~Impl() {
    if (share) curl_share_cleanup(share);
  }

  // Receives the Impl through CURLSHOPT_USERDATA; the requested access mode is ignored, so every
  // lock kind is taken exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[data].unlock();
  }
};

Result<HttpClient> http_client() {
  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init != CURLE_OK)
    return fail(Error(curl_easy_strerror(g_curl_init)).with_context(kClientBuildFailure));
  // The Impl lives on the heap, so the pointer given as USERDATA stays valid when the HttpClient
  // holding it is moved.
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->share = curl_share_init();
  if (!impl->share) return fail(Error("out of memory").with_context(kClientBuildFailure));
  CURLSHcode rc = curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &HttpClient::Impl::lock);
  if (rc == CURLSHE_OK)
    rc = curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &HttpClient::Impl::unlock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  // Each setopt runs only while the earlier ones succeeded, so the first failing code is the one
  // reported.
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
    if (rc == CURLSHE_OK) rc = curl_share_setopt(impl->share, CURLSHOPT_SHARE, data);
  if (rc != CURLSHE_OK)
    return fail(Error(curl_share_strerror(rc)).with_context(kClientBuildFailure));
  return HttpClient(std::move(impl));
}

namespace {

struct Outcome {
  Transfer transfer;
  std::optional<Error> send_error;          // no reply at all
  std::optional<std::string> body_failure;  // a reply whose body broke off
};

Outcome perform(HttpClient::Impl& impl, CURLSH* share, const Request& request, bool status_only) {
  Outcome out;
  out.transfer.status_only = status_only;
  // Records the cause with the URL as context and drops anything the transfer collected.
  auto send_failure = [&](std::string cause) {
    out.send_error = Error(std::move(cause))
                         .with_context("error sending request for url (" + request.url() + ")");
    return std::move(out);
  };

  // Header values come partly from outside (the token): a line break would start a new header.
  for (const auto& [name, value] : request.headers())
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      return send_failure("invalid header `" + name + "`");

  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return send_failure("out of memory");
  CURL* h = easy.get();
  // curl writes a specific message here on failure; it is preferred over the generic text from
  // curl_easy_strerror.
  char error_text[CURL_ERROR_SIZE] = {0};

  SList headers;
  bool has_type = false;
  bool ok = headers.add("Accept: */*");
  for (const auto& [name, value] : request.headers()) {
    has_type = has_type || iequal(name, "Content-Type");
    // curl drops "Name:" headers; "Name;" sends the header with an empty value.
    ok = ok && headers.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No 100-continue round trip before large bodies, and no form type curl would add by itself.
  ok = ok && headers.add("Expect:");
  // An empty "Content-Type:" removes the header curl would otherwise add for POST fields.
  if (!has_type) ok = ok && headers.add("Content-Type:");
  if (!ok) return send_failure("out of memory");

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_URL, request.url().c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, impl.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  // Keeps curl from using signals, which is required when requests run on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // No time-outs; keep-alive probes end a connection whose peer is gone.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // A probe goes out after 30 s of silence and then every 15 s.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.transfer);

  const auto& body = request.body();
  if (request.method() == "GET" && !body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method() == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method().c_str());
      if (body) curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
    }
    // A POST without a body still gets an empty POSTFIELDS of size 0; without it, curl's default
    // read callback would read the body from stdin.
    if (body || request.method() == "POST") {
      static const char kEmpty[] = "";
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : kEmpty);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body ? body->size() : 0));
    }
  }

  CURLcode code = curl_easy_perform(h);
  // A write error counts as success only when on_header stopped the transfer on purpose, and even
  // then a final header block must have arrived.
  if (code == CURLE_OK || (out.transfer.stopped && code == CURLE_WRITE_ERROR)) {
    if (!out.transfer.have_reply) return send_failure("no reply");
    return out;
  }
  std::string cause = error_text[0] ? std::string(error_text) : curl_easy_strerror(code);
  // A failure after the final header block becomes body_failure, so the status and headers still
  // reach the caller; a failure before it becomes a send error.
  if (out.transfer.have_reply) {
    out.body_failure = std::move(cause);
    return out;
  }
  return send_failure(std::move(cause));
}

}  // namespace

// A broken body does not fail send; it shows up only when bytes() or text() is called.
Result<Response> HttpClient::send(const Request& request) const {
  Outcome out = perform(*impl_, impl_->share, request, false);
  if (out.send_error) return fail(std::move(*out.send_error));
  return Response(out.transfer.status, std::move(out.transfer.headers),
                  std::move(out.transfer.body), std::move(out.body_failure));
}

// Gives the status of the final header block; the body is never read.
Result<int> HttpClient::send_for_status(const Request& request) const {
  Outcome out = perform(*impl_, impl_->share, request, true);
  if (out.send_error) return fail(std::move(*out.send_error));
  return out.transfer.status;
}

}  // namespace talvenix::account
