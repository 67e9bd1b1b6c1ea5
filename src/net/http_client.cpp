#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/build_settings.hpp"
#include "base/text.hpp"
#include "net/http_text.hpp"
#include "platform/shared_library.hpp"

namespace talvenix::net {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_http(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl is opened when the first client is made, not linked: the window starts without it
// and the thirty libraries it pulls in, and its symbols stay out of the ones every library loaded
// later is resolved against.
#define TALVENIX_CURL_FUNCTIONS(X) \
  X(easy_cleanup)                  \
  X(easy_getinfo)                  \
  X(easy_init)                     \
  X(easy_perform)                  \
  X(easy_reset)                    \
  X(easy_setopt)                   \
  X(easy_strerror)                 \
  X(global_init)                   \
  X(share_cleanup)                 \
  X(share_init)                    \
  X(share_setopt)                  \
  X(share_strerror)                \
  X(slist_append)                  \
  X(slist_free_all)

struct Library {
#define TALVENIX_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  TALVENIX_CURL_FUNCTIONS(TALVENIX_CURL_MEMBER)
#undef TALVENIX_CURL_MEMBER
};

Library g_library;
std::once_flag g_curl_once;
std::optional<std::string> g_curl_failure;  // why libcurl cannot be used, once tried

// Opens libcurl and sets it up, once; the cause when it cannot be loaded or set up.
std::optional<std::string> load_library() {
  std::call_once(g_curl_once, [] {
    auto opened = platform::SharedLibrary::open(platform::kCurlLibrary);
    if (!opened) {
      g_curl_failure = opened.error().full();
      return;
    }
#define TALVENIX_CURL_RESOLVE(name)                                             \
  if (auto found = opened->function<decltype(&::curl_##name)>("curl_" #name)) { \
    g_library.name = *found;                                                    \
  } else {                                                                      \
    g_curl_failure = found.error().full();                                      \
    return;                                                                     \
  }
    TALVENIX_CURL_FUNCTIONS(TALVENIX_CURL_RESOLVE)
#undef TALVENIX_CURL_RESOLVE
    if (CURLcode code = g_library.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
      g_curl_failure = g_library.easy_strerror(code);
  });
  return g_curl_failure;
}

// Only reached once a client has been made, which needs the library.
const Library& libcurl() {
  return g_library;
}

enum class Reading { whole, status_only, only_on_success };

// What one transfer collects from curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  Reading reading = Reading::whole;
  int status = 0;           // of the current header block
  bool have_reply = false;  // a final (non-1xx) header block of the backend is complete
  bool stopped = false;     // the transfer was ended on purpose after the headers
  std::size_t limit = kReplyLimit;
  bool too_large = false;  // the body passed the limit
  Headers headers;
  std::string body;
};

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
      auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t.status);
    }
    return n;
  }
  if (trim_http(line).empty()) {
    if (t.status >= 200) {
      // Only the backend's own reply counts: a proxy's CONNECT reply (kept from this callback
      // anyway) never sets the response code.
      long backend_status = 0;
      libcurl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &backend_status);
      if (backend_status != t.status) {
        t.headers.clear();
        t.status = 0;
        return n;
      }
      t.have_reply = true;
      bool ok = t.status <= 299;
      if (t.reading == Reading::status_only || (t.reading == Reading::only_on_success && !ok)) {
        t.stopped = true;
        return 0;  // ends the transfer before any of the body is read
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t.headers.emplace_back(std::string(trim_http(line.substr(0, colon))),
                           std::string(trim_http(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (n > t.limit - t.body.size()) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, n);
  return n;
}

// A streamed body as curl reads it; the first failure of the source is kept for the caller.
struct BodyReader {
  BodySource* source = nullptr;
  std::uint64_t left = 0;
  std::optional<Error> failure;

  Result<void> start() {
    left = source->size();
    return source->start();
  }
};

std::size_t on_read_body(char* out, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<BodyReader*>(user);
  std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, r.left));
  if (room == 0) return 0;
  auto got = r.source->read(std::span(out, room));
  if (got && *got == 0) got = fail("the request body ended early");
  if (!got) {
    r.failure = std::move(got.error());
    return CURL_READFUNC_ABORT;
  }
  r.left -= *got;
  return *got;
}

// curl sends a body again from its start on a fresh connection; no other position is needed.
int on_seek_body(void* user, curl_off_t offset, int origin) {
  auto& r = *static_cast<BodyReader*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (auto started = r.start(); !started) {
    r.failure = std::move(started.error());
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

// A development build's test settings, read when a client is built.
std::optional<std::string> dev_setting(const char* name) {
  if (!build::dev_overrides_enabled()) return std::nullopt;
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { libcurl().slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = libcurl().slist_append(list, line.c_str());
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

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers_)
    if (iequal(key, name)) return value;
  return std::nullopt;
}

Result<std::string> Response::bytes() const {
  if (body_failure_) return fail(Error(*body_failure_).with_context(kReadError));
  return body_;
}

Result<std::string> Response::text() const {
  if (body_failure_) return fail(Error(*body_failure_).with_context(kReadError));
  return text::to_valid_utf8(body_);
}

// One share handle per client, for its DNS cache and TLS sessions, and a pool of transfer
// handles. Each handle keeps its own connections and is used by one request at a time, so no
// connection cache is ever used by two threads at once (libcurl does not support that).
struct HttpClient::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::string user_agent = build::user_agent();
  std::optional<std::string> ca_file;
  long stall_seconds = kStallLimit.count();

  std::mutex pool_mutex;
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* h : idle)
      libcurl().easy_cleanup(h);
    if (share) libcurl().share_cleanup(share);
  }

  // An idle handle with its kept connections, or a new one; nullptr when curl has no memory.
  CURL* take() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return libcurl().easy_init();
  }
  void give_back(CURL* h) {
    std::lock_guard lock(pool_mutex);
    idle.push_back(h);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[data].unlock();
  }
};

Result<HttpClient> http_client() {
  auto build_failure = [](std::string cause) {
    return fail(Error(std::move(cause))
                    .with_context(kClientBuildFailure)
                    .with_kind(ErrorKind::client_build));
  };
  if (auto failure = load_library()) return build_failure(*failure);
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->ca_file = dev_setting("TALVENIX_TEST_CA_FILE");
  if (impl->ca_file && !std::ifstream(*impl->ca_file, std::ios::binary).good())
    return build_failure("CA file " + *impl->ca_file + " cannot be read");
  if (auto stall = dev_setting("TALVENIX_TEST_STALL_SECONDS")) {
    long seconds = 0;
    auto [end, ec] = std::from_chars(stall->data(), stall->data() + stall->size(), seconds);
    if (ec == std::errc() && end == stall->data() + stall->size() && seconds > 0)
      impl->stall_seconds = seconds;
  }
  impl->share = libcurl().share_init();
  if (!impl->share) return build_failure("out of memory");
  CURLSHcode rc = libcurl().share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &HttpClient::Impl::lock);
  if (rc == CURLSHE_OK)
    rc = libcurl().share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &HttpClient::Impl::unlock);
  if (rc == CURLSHE_OK) rc = libcurl().share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  for (auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
    if (rc == CURLSHE_OK) rc = libcurl().share_setopt(impl->share, CURLSHOPT_SHARE, data);
  if (rc != CURLSHE_OK) return build_failure(libcurl().share_strerror(rc));
  return HttpClient(std::move(impl));
}

namespace {

struct Outcome {
  Transfer transfer;
  std::optional<Error> send_error;    // no reply at all
  std::optional<Error> body_failure;  // a reply whose body broke off
};

// --- header checks ------------------------------------------------------------------------

// The first header that cannot be sent as it is, or nullopt. Header values come partly from
// outside (the token): a line break would start a new header, and a NUL byte would cut the value
// short.
std::optional<std::string> unsendable_header(const Request& request) {
  static constexpr std::string_view not_in_value("\r\n\0", 3);
  static constexpr std::string_view not_in_name("\r\n:\0", 4);
  for (const auto& [name, value] : request.headers())
    if (name.find_first_of(not_in_name) != std::string::npos ||
        value.find_first_of(not_in_value) != std::string::npos)
      return name.substr(0, name.find('\0'));
  return std::nullopt;
}

// The header lines curl sends: the request's own, the client's Accept unless the request has
// one, and none that curl would add by itself. False when curl has no memory.
bool header_lines(const Request& request, SList& lines) {
  bool has_type = false;
  const bool has_accept =
      std::any_of(request.headers().begin(), request.headers().end(),
                  [](const auto& header) { return iequal(header.first, "Accept"); });
  bool ok = has_accept || lines.add("Accept: */*");
  for (const auto& [name, value] : request.headers()) {
    has_type = has_type || iequal(name, "Content-Type");
    // curl drops "Name:" headers; "Name;" sends the header with an empty value.
    ok = ok && lines.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No 100-continue round trip before large bodies, and no form type curl would add by itself.
  ok = ok && lines.add("Expect:");
  if (!has_type) ok = ok && lines.add("Content-Type:");
  return ok;
}

// --- the handle pool ----------------------------------------------------------------------

// A transfer handle of the client's pool, reset for one request; it goes back to the pool with
// its connections however the transfer ends, with nothing of this request left set on it.
class PooledHandle {
 public:
  explicit PooledHandle(HttpClient::Impl& impl) : impl_(impl), handle_(impl.take()) {
    if (handle_) libcurl().easy_reset(handle_);  // keeps the live connections and caches
  }
  ~PooledHandle() {
    if (!handle_) return;
    libcurl().easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
    libcurl().easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    impl_.give_back(handle_);
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  CURL* get() const { return handle_; }  // nullptr when curl has no memory

 private:
  HttpClient::Impl& impl_;
  CURL* handle_;
};

// --- options ------------------------------------------------------------------------------

// Where the request goes, who it says it is, what it trusts, and how long it may take.
void set_transfer_options(CURL* h, const HttpClient::Impl& impl, const Request& request,
                          const SList& headers, Transfer& transfer, char* error_text) {
  const Bounds& bounds = request.bounds();
  libcurl().easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  libcurl().easy_setopt(h, CURLOPT_SHARE, impl.share);
  libcurl().easy_setopt(h, CURLOPT_URL, request.url().c_str());
  const char* protocols = bounds.https_only ? "https" : "http,https";
  libcurl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  if (bounds.redirects > 0) {
    libcurl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    libcurl().easy_setopt(h, CURLOPT_MAXREDIRS, bounds.redirects);
    libcurl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  }
  libcurl().easy_setopt(h, CURLOPT_USERAGENT, impl.user_agent.c_str());
  libcurl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  libcurl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (impl.ca_file) {
    libcurl().easy_setopt(h, CURLOPT_CAINFO, impl.ca_file->c_str());
    libcurl().easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // A proxy's reply to CONNECT is the proxy's business, never the caller's.
  libcurl().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // No time-outs; keep-alive probes end a connection whose peer is gone, and a transfer in which
  // nothing moves for the stall limit ends.
  libcurl().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  libcurl().easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  libcurl().easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  libcurl().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  libcurl().easy_setopt(
      h, CURLOPT_LOW_SPEED_TIME,
      bounds.stall_limit ? static_cast<long>(bounds.stall_limit->count()) : impl.stall_seconds);
  if (bounds.connect_limit)
    libcurl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                          static_cast<long>(bounds.connect_limit->count()));
  if (bounds.time_limit)
    libcurl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(bounds.time_limit->count()));
  // A body announced as longer than the request's own limit is refused before it comes.
  if (bounds.reply_limit)
    libcurl().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                          static_cast<curl_off_t>(*bounds.reply_limit));
  libcurl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  libcurl().easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  libcurl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  libcurl().easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
}

// --- body modes ---------------------------------------------------------------------------

// A streamed body: read as it is sent, from its start again on a fresh connection. Fails (and
// nothing is sent) when the source cannot start.
Result<void> set_streamed_body(CURL* h, const Request& request, BodyReader& reader) {
  reader.source = request.body_source().get();
  if (auto started = reader.start(); !started) return started;
  libcurl().easy_setopt(h, CURLOPT_POST, 1L);
  if (request.method() != "POST")
    libcurl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method().c_str());
  libcurl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reader.left));
  libcurl().easy_setopt(h, CURLOPT_READFUNCTION, on_read_body);
  libcurl().easy_setopt(h, CURLOPT_READDATA, &reader);
  libcurl().easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek_body);
  libcurl().easy_setopt(h, CURLOPT_SEEKDATA, &reader);
  return {};
}

// A GET without a body, or a body held in memory (a POST without one sends an empty body).
void set_held_body(CURL* h, const Request& request) {
  const auto& body = request.body();
  if (request.method() == "GET" && !body) {
    libcurl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (request.method() == "POST") {
    libcurl().easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    libcurl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method().c_str());
    if (body) libcurl().easy_setopt(h, CURLOPT_UPLOAD, 0L);
  }
  if (body || request.method() == "POST") {
    static const char empty_body[] = "";
    libcurl().easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : empty_body);
    libcurl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(body ? body->size() : 0));
  }
}

// --- error classification -----------------------------------------------------------------

// Sorts how the transfer ended: a reply (whole, or with a body that broke off or was too large),
// or a failed send (no reply, a time-out, a stall).
class Classifier {
 public:
  Classifier(Outcome& out, const Request& request) : out_(out), request_(request) {}

  Outcome send_failure(std::string cause, ErrorKind kind = ErrorKind::failure) {
    out_.send_error = Error(std::move(cause))
                          .with_context("error sending request for url (" + request_.url() + ")")
                          .with_kind(kind);
    return std::move(out_);
  }
  Outcome unreadable_body(Error cause) {
    out_.send_error = std::move(cause).with_kind(ErrorKind::unreadable_body);
    return std::move(out_);
  }

  // `started` is when curl was given the transfer; `error_text` is curl's error buffer.
  Outcome ended(CURLcode code, const char* error_text,
                std::chrono::steady_clock::time_point started) {
    const Transfer& transfer = out_.transfer;
    if (code == CURLE_OK || (transfer.stopped && code == CURLE_WRITE_ERROR)) {
      if (!transfer.have_reply) return send_failure("no reply");
      return std::move(out_);
    }
    std::string cause = error_text[0] ? std::string(error_text) : libcurl().easy_strerror(code);
    // A stalled request is a failed send even when its headers arrived: it may be tried again.
    if (code == CURLE_OPERATION_TIMEDOUT) return timed_out(std::move(cause), started);
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      Error too_large("reply body larger than " + size_text(transfer.limit));
      if (!transfer.have_reply) return send_failure(too_large.root(), ErrorKind::too_large);
      out_.body_failure = std::move(too_large).with_kind(ErrorKind::too_large);
      return std::move(out_);
    }
    if (transfer.have_reply) {
      out_.body_failure = Error(std::move(cause));
      return std::move(out_);
    }
    return send_failure(std::move(cause));
  }

 private:
  // The request's time limit, or a stall. Measured here, around curl's own clock, which counts
  // whole milliseconds and may end the request a little before this one says the limit is
  // reached.
  Outcome timed_out(std::string cause, std::chrono::steady_clock::time_point started) {
    constexpr auto kClockSlack = std::chrono::milliseconds(10);
    const auto& limit = request_.bounds().time_limit;
    const bool past_limit =
        limit && std::chrono::steady_clock::now() - started >= *limit - kClockSlack;
    return send_failure(std::move(cause), past_limit ? ErrorKind::time_limit : ErrorKind::failure);
  }

  Outcome& out_;
  const Request& request_;
};

// --- one request --------------------------------------------------------------------------

Outcome perform(HttpClient::Impl& impl, const Request& request, Reading reading) {
  Outcome out;
  out.transfer.reading = reading;
  if (request.bounds().reply_limit) out.transfer.limit = *request.bounds().reply_limit;
  Classifier classify(out, request);

  if (auto name = unsendable_header(request))
    return classify.send_failure("invalid header `" + *name + "`");

  PooledHandle handle(impl);
  if (!handle.get()) return classify.send_failure("out of memory");
  CURL* h = handle.get();
  out.transfer.easy = h;
  char error_text[CURL_ERROR_SIZE] = {0};

  SList headers;
  if (!header_lines(request, headers)) return classify.send_failure("out of memory");
  set_transfer_options(h, impl, request, headers, out.transfer, error_text);

  BodyReader reader;
  if (request.body_source()) {
    if (auto set = set_streamed_body(h, request, reader); !set)
      return classify.unreadable_body(std::move(set.error()));
  } else {
    set_held_body(h, request);
  }

  const auto started = std::chrono::steady_clock::now();
  CURLcode code = libcurl().easy_perform(h);
  if (reader.failure) return classify.unreadable_body(std::move(*reader.failure));
  return classify.ended(code, error_text, started);
}

}  // namespace

Result<Response> HttpClient::send(const Request& request, ReadBody read) const {
  Outcome out = perform(*impl_, request,
                        read == ReadBody::always ? Reading::whole : Reading::only_on_success);
  if (out.send_error) return fail(std::move(*out.send_error));
  if (out.transfer.stopped) out.body_failure = Error("the body of a failed reply is not read");
  return Response(out.transfer.status, std::move(out.transfer.headers),
                  std::move(out.transfer.body), std::move(out.body_failure));
}

Result<int> HttpClient::send_for_status(const Request& request) const {
  Outcome out = perform(*impl_, request, Reading::status_only);
  if (out.send_error) return fail(std::move(*out.send_error));
  return out.transfer.status;
}

}  // namespace talvenix::net
