// The camera-state readers over any JSON reply: none throws, the picture state is unknown
// without a list of streams, a detection needs a chosen kind, and the state text is its
// heading and the state without its heat map.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rpc/readings.hpp"

using tk::rpc::VideoSignal;

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t pick = data[0];
  // Read as the program reads a reply: deeper ones never reach the readers.
  auto read = tk::rpc::read_reply(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!read) return 0;
  const nlohmann::json& reply = *read;
  bool streams = reply.contains(nlohmann::json::json_pointer("/result/state/video_streams"));
  for (const char* stream : {"sub", "main"}) {
    auto s = tk::rpc::video_signal(reply, stream);
    check(streams || s == VideoSignal::Unknown);
  }
  bool motion = pick & 1, people = pick & 2, vehicles = pick & 4;
  bool any = tk::rpc::detection_triggered(reply, motion, people, vehicles);
  check(!any || motion || people || vehicles);
  // A kind more never takes a detection away.
  check(!any || tk::rpc::detection_triggered(reply, true, true, true));
  std::uint32_t camera = pick;
  auto state = tk::rpc::readable_state(reply, camera);
  check(state.rfind("камера " + std::to_string(camera) + "\n", 0) == 0);
  // The text after the heading is the state without its heat map, as JSON that reads back.
  auto body = state.substr(state.find('\n') + 1);
  nlohmann::json::json_pointer path("/result/state");
  if (!reply.contains(path)) {
    check(body == "ответ сервера без поля state");
  } else {
    auto expected = reply.at(path);
    if (expected.is_object()) expected.erase("heatmap");
    check(nlohmann::json::parse(body, nullptr, false) == expected);
  }
  return 0;
}
