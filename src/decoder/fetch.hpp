#pragma once
// What the decoder's two fetches of the camera's live stream, the picture's and the sound's,
// share: the request and the texts of the ends every connection may meet.
#include <optional>
#include <stop_token>
#include <string>

#include "api/http.hpp"
#include "runtime/runtime.hpp"

namespace tk::decoder {

// A GET of the live stream: no total time-out, ended by `st`, and given up once `stall`
// passes without a reply head or a body chunk (a server that holds the connection open
// and sends nothing would otherwise freeze the picture or the sound for good).
api::HttpRequest live_request(const std::string& url, std::stop_token st, runtime::milliseconds stall);

// The text of a connection that ended without a usable body: no answer, a refusal, silence
// for `stall`, a broken read. None when the body ended or the reader ended it.
std::optional<std::string> broken_connection(const api::HttpExchange& ex, runtime::milliseconds stall);

}  // namespace tk::decoder
