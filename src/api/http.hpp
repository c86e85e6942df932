#pragma once
// The HTTP client of every server request: one libcurl easy handle per request, with the
// program's fixed settings (time-outs, header casing, default headers, redirects, TLS).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "api/server_error.hpp"
#include "api/trust.hpp"

namespace tk::api {

// A failed transfer as libcurl reported it.
struct TransportError {
  CURLcode code = CURLE_OK;
  std::string description;  // libcurl's own words; only ever logged
  CertificateProblem certificate = CertificateProblem::None;  // what was wrong with the certificate
};

// No reply body read whole may pass this: a list of 20,000 cameras is about 10 MB.
inline constexpr std::size_t kMaxWholeBody = 16u << 20;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value", names in title case
  std::optional<std::pair<std::string, std::string>> basic;  // login, password
  std::optional<std::string> body;  // POST body, sent as is (empty when absent)
  // Asked once the final reply's head is in; false leaves the body unread.
  std::function<bool(long status)> read_body_if;
  // Streams the body chunk by chunk instead of collecting it; false ends the transfer.
  std::function<bool(std::string_view chunk)> on_data;
  // A collected body longer than this ends the transfer at once (body_too_large).
  std::size_t body_limit = kMaxWholeBody;
  // Live streams run without the total time-out.
  bool total_timeout = true;
  // Ends the transfer when stop is requested; a request of stop wakes the transfer at once.
  std::stop_token stop;
  // Reading the body ends once this long has passed since the final reply head arrived; the
  // exchange then says body_timed_out and carries no error.
  std::optional<std::chrono::milliseconds> body_time_limit;
  // The transfer ends once this long passes without the final reply head (counted from the
  // start) or a body chunk (from the head, then from the last chunk handled); the exchange
  // then says stalled and carries no error.
  std::optional<std::chrono::milliseconds> stall_limit;
};

// What came of one request. Without a status nothing was answered; an error with a status
// means the reply began but its body could not be read.
struct HttpExchange {
  std::optional<long> status;
  std::string body;        // collected body, unless streamed or left unread
  bool body_read = false;  // the whole body arrived (collected or streamed)
  bool body_timed_out = false;  // reading ended at the request's body_time_limit
  bool stalled = false;         // ended at the request's stall_limit (status: the head came)
  bool body_too_large = false;  // the body passed the request's body_limit; nothing of it is kept
  std::optional<TransportError> error;

  bool answered() const { return status.has_value(); }
};

class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Runs one request to its end on the calling thread. Meant to be used once.
  HttpExchange send(const HttpRequest& request);

 private:
  friend ServerResult<Client> build_client();
  explicit Client(CURL* handle);
  CURL* handle_ = nullptr;
};

// A new client for one request.
ServerResult<Client> build_client();

// Logs "{context}: {description}" and sorts the failure into one of four user texts, or a
// certificate failure into its own.
ServerError report(std::string_view context, const TransportError& error);

// The reply body as UTF-8 text, each maximal invalid sequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The connect and total time-outs (10 s each). Tests shorten them; nothing else changes them.
struct ClientLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{10000};
};
ClientLimits client_limits();
void set_client_limits(ClientLimits limits);

}  // namespace tk::api
