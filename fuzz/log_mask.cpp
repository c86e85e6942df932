// The log masking: credentials planted among any text never come out, every key that is
// masked is followed by the mask, and valid UTF-8 stays valid.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/unicode.hpp"
#include "log/log.hpp"

static void check(bool ok) {
  if (!ok) std::abort();
}

static std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every occurrence of the key is followed at once by the mask.
static bool all_masked(std::string_view text, std::string_view key) {
  for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    if (text.substr(at + key.size(), 3) != "\xE2\x80\xA6") return false;
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto masked = tk::log::mask_secrets(in);
  check(all_masked(masked, "authorization="));
  check(all_masked(masked, "session="));
  if (tk::text::valid_utf8(in)) check(tk::text::valid_utf8(masked));

  // The same text split in two around a URL with user information and two secret parameters:
  // a blank on each side ends whatever the surrounding text left open.
  std::string_view head = in.substr(0, in.size() / 2), tail = in.substr(in.size() / 2);
  const char* secrets[] = {"Pw9x7Zq", "Tk4r2Vb", "Ss3m8Lc"};
  std::string line = std::string(head) + " https://user:" + secrets[0] + "@cam.example:9786/rpc?authorization=Basic%20" +
                     secrets[1] + "&x=1&session=" + secrets[2] + " " + std::string(tail);
  auto out = tk::log::mask_secrets(line);
  for (const char* s : secrets) check(count(out, s) <= count(head, s) + count(tail, s));
  check(out.find(" https://\xE2\x80\xA6@cam.example:9786/rpc?") != std::string::npos);
  return 0;
}
