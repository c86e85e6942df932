#pragma once
// The few server-connection helpers the relay's fetch task needs: the base URL, a libcurl
// handle with the program's client settings, and the user text of a client failure.
// Stand-ins until the server-connection module is in the tree; then these become thin
// calls of api::origin, api::build_client and api::report.
#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "config/config.hpp"
#include "core/result.hpp"

namespace tk::relay::link {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, CurlDeleter>;

// "{scheme}://{host}:{port}" with the host normalised (blanks, trailing slashes and
// typed "http://" / "https://" prefixes removed).
std::string origin(const config::ServerConfig& server);

// A new easy handle with the client settings every server request uses; the caller sets
// (or leaves off) the total time-out. On failure, the reported user text.
Result<Easy> build_client();

// Logs "{context}: {description}" at level "error" and returns the user text for the class
// of the failure.
std::string report(std::string_view context, CURLcode code, std::string_view description);

}  // namespace tk::relay::link
