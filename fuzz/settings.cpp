// The settings reader: any text is read whole or refused, and a record it accepts comes back
// equal from both written forms, the file form ending on its closing brace.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

using namespace tk::config;

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = parse_config(text);
  if (!read) return 0;
  const Config& c = *read;
  std::string pretty = to_pretty_text(c);
  check(!pretty.empty() && pretty.back() == '}');
  auto again = parse_config(pretty);
  check(again.ok() && *again == c);
  auto compact = parse_config(to_compact_text(c));
  check(compact.ok() && *compact == c);
  // Writing is stable: what was written once is written the same way again.
  check(to_pretty_text(*again) == pretty);
  return 0;
}
