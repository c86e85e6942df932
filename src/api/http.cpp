/*
 * Runs one HTTP request over a libcurl easy handle and gathers the outcome in an HttpExchange.
 * build_client hands out a Client that owns the handle; send sets the options, and perform drives
 * the transfer while on_header, on_body and on_progress are called back on the same thread with a
 * Transfer that lives on send's stack. The callbacks end a transfer early by returning a short
 * count, which libcurl reports as a write error, and flags in Transfer let send tell such a chosen
 * end from a real failure. report then sorts a TransportError into user text.
 */
#include "api/http.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include <malloc.h>

#include <glib.h>
#include <fmt/format.h>

#include "core/unicode.hpp"
#include "log/log.hpp"

namespace tk::api {

namespace {

// Atomic, so that a change from another thread is no data race. send reads both while setting its
// options, so a running transfer keeps the limits it began with.
std::atomic<long> g_connect_ms{10000};
std::atomic<long> g_total_ms{10000};

// What the callbacks share with send and perform during one transfer. The pointers own nothing:
// the request and the exchange must outlive the transfer.
struct Transfer {
  CURL* handle;
  const HttpRequest* request;
  HttpExchange* exchange;
  bool location_seen = false;  // the current reply head carries a Location header
  bool left_unread = false;    // we ended the transfer after the head on purpose
  bool stream_ended = false;   // the streaming reader asked to stop
  bool too_large = false;      // the collected body passed its bound
  std::optional<std::chrono::steady_clock::time_point> head_at;  // the final head arrived
  std::chrono::steady_clock::time_point active_at;  // the start, the final head, the last chunk
};

// The length test comes first because a string_view need not end in a null character, and the
// comparison could read past a shorter line.
bool starts_with_ci(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  return g_ascii_strncasecmp(line.data(), prefix.data(), prefix.size()) == 0;
}

// libcurl passes one complete header line per call, the blank line that closes a head included.
// Returning n means go on; a smaller count ends the transfer with CURLE_WRITE_ERROR.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  // A status line opens a new head, so a Location from an earlier one must not count for it. With
  // a 302 that is followed to a 200, the flag goes true, then false, and only the 200 becomes the
  // exchange's status.
  if (starts_with_ci(line, "HTTP/")) {
    t->location_seen = false;
    return n;
  }
  if (starts_with_ci(line, "Location:")) {
    t->location_seen = true;
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;

  // The end of one reply head: informational replies and followed redirects come before
  // the final one.
  long code = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return n;
  // A 3xx reply without Location, such as a 304, is not followed and so counts as final.
  if (code >= 300 && code < 400 && t->location_seen) return n;
  t->exchange->status = code;
  t->head_at = t->active_at = std::chrono::steady_clock::now();
  if (t->request->read_body_if && !t->request->read_body_if(code)) {
    t->left_unread = true;
    return 0;  // ends the transfer
  }
  // Stays negative when the reply declares no length; on_body then does the counting alone.
  // Streams are exempt, since nothing of them is collected.
  curl_off_t declared = -1;
  curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (!t->request->on_data && declared > static_cast<curl_off_t>(t->request->body_limit)) {
    t->too_large = t->exchange->body_too_large = true;
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->request->on_data) {
    if (!t->request->on_data(std::string_view(data, n))) {
      t->stream_ended = true;
      return 0;
    }
  } else if (t->exchange->body.size() + n > t->request->body_limit) {
    // The size is tested before appending, so the body never grows past its limit: with 60 bytes
    // held and a limit of 100, a chunk of 40 is kept and one of 41 ends the transfer.
    t->too_large = t->exchange->body_too_large = true;
    std::string().swap(t->exchange->body);  // the memory goes now, not when the caller is done
    return 0;
  } else {
    t->exchange->body.append(data, n);
  }
  // After the handler: time it spent waiting on its own side is no stall of the server.
  t->active_at = std::chrono::steady_clock::now();
  return n;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, the same code perform sets
// when its own loop sees the stop first.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->stop.stop_requested() ? 1 : 0;
}

// Runs the transfer through a multi handle, as curl_easy_perform does inside, so that a stop
// request and the body's time limit take effect at once instead of at libcurl's next idle
// tick (about once a second).
CURLcode perform(CURL* h, const HttpRequest& request, Transfer& t) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, h);
  // Still CURLE_OK when a body or stall limit breaks the loop; the flag set in the exchange is
  // then the only sign of it.
  CURLcode rc = CURLE_OK;
  t.active_at = std::chrono::steady_clock::now();
  {
    // The scope ends before the multi handle is cleaned up. The destructor of stop_callback waits
    // for a callback running on another thread, so the wake-up cannot reach a freed handle. If
    // stop was requested already, the callback runs right here.
    std::stop_callback wake(request.stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        rc = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
        break;
      }
      if (request.stop.stop_requested()) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // The longest sleep when no limit is nearer; socket activity, libcurl's own timers or the
      // wake-up end it sooner.
      int wait_ms = 1000;
      if (request.body_time_limit && t.head_at) {
        // Rounded up, so that a rest below one millisecond is not taken for zero: with 0.4 ms left
        // the loop sleeps 1 ms instead of ending the body early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*t.head_at + *request.body_time_limit -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          t.exchange->body_timed_out = true;
          break;
        }
        if (left.count() < wait_ms) wait_ms = static_cast<int>(left.count());
      }
      if (request.stall_limit) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(t.active_at + *request.stall_limit -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          t.exchange->stalled = true;
          break;
        }
        if (left.count() < wait_ms) wait_ms = static_cast<int>(left.count());
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }
  // The easy handle must leave the multi handle before that is cleaned up. It stays usable, and
  // send still asks it for the status and the verify result.
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);
  return rc;
}

}  // namespace

Client::Client(CURL* handle) : handle_(handle) {}
Client::Client(Client&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
Client& Client::operator=(Client&& o) noexcept {
  // Without this test a self-move would free the handle and then keep the dangling pointer.
  if (this != &o) {
    if (handle_) curl_easy_cleanup(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}
Client::~Client() {
  if (handle_) curl_easy_cleanup(handle_);
}

ServerResult<Client> build_client() {
  // The global set-up runs once per process, however many threads arrive together. Its result is
  // kept, so a failed set-up fails every later call too.
  static std::once_flag once;
  static CURLcode init_code = CURLE_OK;
  std::call_once(once, [] { init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_code != CURLE_OK)
    return report("HTTP-клиент не собрался", {init_code, curl_easy_strerror(init_code)});
  CURL* h = curl_easy_init();
  if (!h) return report("HTTP-клиент не собрался", {CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT)});
  return Client(h);
}

HttpExchange Client::send(const HttpRequest& request) {
  HttpExchange ex;
  Transfer t{handle_, &request, &ex};
  // libcurl writes here during the transfer. The handle outlives this buffer, so the pointer is
  // withdrawn before send returns.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = handle_;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // HTTP/1.1 keeps header names as written (title case); HTTP/2 would lower-case them.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, g_connect_ms.load());
  // Zero means no limit to libcurl.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.total_timeout ? g_total_ms.load() : 0L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // A redirect to another protocol (ftp, file, …) would carry the request where no server is.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  apply_trust(h, request.url);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default, and without them on_progress would never run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  if (request.basic) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, request.basic->first.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.basic->second.c_str());
  }

  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& line : request.headers) {
    headers = curl_slist_append(headers, line.c_str());
    if (starts_with_ci(line, "Content-Type:")) has_content_type = true;
  }
  if (request.method == "POST") {
    static const std::string no_body;
    const std::string& body = request.body ? *request.body : no_body;  // outlives the transfer
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl keeps this pointer, not a copy, which is why body refers to the caller's string or
    // to a static one. The size is given separately, so null characters in the body are sent too.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    // libcurl would add a form content type and, for larger bodies, an Expect header.
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    // A name with nothing after its colon tells libcurl to leave that header out.
    headers = curl_slist_append(headers, "Expect:");
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = perform(h, request, t);
  // Freed only after the transfer, because libcurl does not copy the list.
  curl_slist_free_all(headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (rc == CURLE_WRITE_ERROR && (t.left_unread || t.stream_ended || t.too_large)) rc = CURLE_OK;
  // Hands back what the allocator can of the freed body; a worker's arena may keep its top.
  if (t.too_large) ::malloc_trim(0);
  // Comes before rc is looked at: a stall leaves CURLE_OK, and the code below would fill in a
  // status, possibly 0, as though the server had answered.
  if (ex.stalled) return ex;
  if (rc == CURLE_OK) {
    ex.body_read = !t.left_unread && !t.stream_ended && !t.too_large && !ex.body_timed_out;
    if (!ex.status) {
      // A reply without a head we could see (HTTP/0.9 or the like); take what curl has.
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      ex.status = code;
    }
    return ex;
  }
  // The buffer can stay empty, and then libcurl's general text for the code is used.
  ex.error = TransportError{rc, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))};
  ex.error->certificate = certificate_problem(h, rc, ex.error->description, request.url);
  return ex;
}

// The certificate verdict goes before the code, so CURLE_PEER_FAILED_VERIFICATION reaches the
// switch only when the caller left the verdict at None.
ServerError report(std::string_view context, const TransportError& error) {
  log::error(fmt::format("{}: {}", context, error.description));
  if (error.certificate != CertificateProblem::None) {
    ServerError e = ServerError::message(certificate_text(error.certificate));
    e.certificate = true;
    return e;
  }
  switch (error.code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ServerError::message("Сервер не отвечает");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return ServerError::message("Не удалось соединиться с сервером — проверьте адрес и порт");
    case CURLE_URL_MALFORMAT:
    case CURLE_FAILED_INIT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return ServerError::message("Некорректный адрес сервера");
    default:
      return ServerError::message("Сбой связи с сервером");
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Relies on utf8_step giving a len of at least 1 for valid and invalid steps alike; a zero would
  // loop forever.
  for (std::size_t i = 0; i < bytes.size();) {
    text::Utf8Step step = text::utf8_step(bytes, i);
    if (step.valid) out.append(bytes.substr(i, step.len));
    else out.append("\uFFFD");
    i += step.len;
  }
  return out;
}

ClientLimits client_limits() {
  return {std::chrono::milliseconds(g_connect_ms.load()), std::chrono::milliseconds(g_total_ms.load())};
}

void set_client_limits(ClientLimits limits) {
  g_connect_ms = static_cast<long>(limits.connect.count());
  g_total_ms = static_cast<long>(limits.total.count());
}

}  // namespace tk::api
