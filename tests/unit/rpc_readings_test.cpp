/*
 * Feeds server replies to the readers in tk::rpc and checks the value each reply must give, odd
 * shapes included: wrong types, absent keys, empty containers, broken markup. The readers of
 * stream signal, detections and state take parsed JSON, while those of session id, version and
 * whole reply take raw text. Tables hold a reply beside its expected result, and a failing row
 * prints its input. The nesting bound kMaxReplyDepth links the last test to the id and version
 * readers, whose results change once a text is nested past it.
 */
#include <gtest/gtest.h>

#include "rpc/readings.hpp"

namespace tk::rpc {
namespace {

using nlohmann::json;

// Splices raw JSON text in, so a row can give the streams any shape, an array too; text that is
// not valid JSON makes json::parse throw.
json with_streams(const char* streams) {
  return json::parse(std::string(R"({"result":{"state":{"video_streams":)") + streams + "}}}");
}

// "main" reads "video" and "sub" reads "video2"; only when that key is absent does another stream
// decide. So {"video2":"yes"} is Lost for "sub" although "video" has a signal. Without a non-empty
// object of streams the answer is Unknown, not Lost. The word "no" is matched exactly, so "NO"
// counts as Live, and "no" wins over a codec that is present.
TEST(VideoSignal, ReadsTheNamedStreamOrAnyOther) {
  struct Case {
    json reply;
    const char* stream;
    VideoSignal expected;
  } cases[] = {
      {json::object(), "sub", VideoSignal::Unknown},
      {json::parse(R"({"result":{"state":{}}})"), "sub", VideoSignal::Unknown},
      {with_streams("{}"), "sub", VideoSignal::Unknown},
      {with_streams("[]"), "sub", VideoSignal::Unknown},
      {with_streams(R"([{"signal":"yes"}])"), "sub", VideoSignal::Unknown},
      {with_streams(R"({"video":{"signal":"no"},"video2":{"signal":"yes"}})"), "main", VideoSignal::Lost},
      {with_streams(R"({"video":{"signal":"no"},"video2":{"signal":"yes"}})"), "sub", VideoSignal::Live},
      {with_streams(R"({"video2":{"codec":"h264"}})"), "main", VideoSignal::Live},
      {with_streams(R"({"video":{"signal":"yes"}})"), "SUB", VideoSignal::Live},
      {with_streams(R"({"video":{"signal":"no"},"video2":{"signal":"no"}})"), "sub", VideoSignal::Lost},
      {with_streams(R"({"video2":{"signal":"NO"}})"), "sub", VideoSignal::Live},
      {with_streams(R"({"video2":{"signal":null,"codec":null}})"), "sub", VideoSignal::Live},
      {with_streams(R"({"video2":{"signal":0}})"), "sub", VideoSignal::Lost},
      {with_streams(R"({"video2":{"signal":"no","codec":"h265"}})"), "sub", VideoSignal::Lost},
      {with_streams(R"({"video2":"yes","video":{"signal":"yes"}})"), "sub", VideoSignal::Lost},
      {with_streams(R"({"video3":1,"video4":{"codec":1}})"), "main", VideoSignal::Live},
      {with_streams(R"({"video3":1})"), "main", VideoSignal::Lost},
  };
  for (const auto& c : cases)
    EXPECT_EQ(video_signal(c.reply, c.stream), c.expected) << c.reply.dump() << " " << c.stream;
  EXPECT_EQ(to_json(VideoSignal::Live), "live");
  EXPECT_EQ(to_json(VideoSignal::Lost), "lost");
  EXPECT_EQ(to_json(VideoSignal::Unknown), "unknown");
}

// Motion needs a non-empty array: an object with a member does not count. Object types are
// compared with case, "human" for people and "transport" for vehicles, and entries of the wrong
// shape are passed over without ending the scan.
TEST(DetectionTriggered, TestsOnlyTheChosenKindsExactly) {
  auto state = [](const char* s) { return json::parse(std::string(R"({"result":{"state":)") + s + "}}"); };
  struct Case {
    json reply;
    bool motion, people, vehicles, expected;
  } cases[] = {
      {json::object(), true, true, true, false},
      {state(R"({"motion":{"motions":[{}]}})"), true, false, false, true},
      {state(R"({"motion":{"motions":[{}]}})"), false, true, true, false},
      {state(R"({"motion":{"motions":[]}})"), true, false, false, false},
      {state(R"({"motion":{"motions":{"a":1}}})"), true, false, false, false},
      {state(R"({"object_detection":{"objects":[{"type":"human"}]}})"), false, true, false, true},
      {state(R"({"object_detection":{"objects":[{"type":"Human"}]}})"), false, true, false, false},
      {state(R"({"object_detection":{"objects":[{"type":"transport"}]}})"), false, true, false, false},
      {state(R"({"object_detection":{"objects":[{"type":"transport"}]}})"), false, false, true, true},
      {state(R"({"object_detection":{"objects":["human",{"type":1},{"type":"transport"}]}})"), false, true, true,
       true},
      {state(R"({"object_detection":{"objects":{"type":"human"}}})"), false, true, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detection_triggered(c.reply, c.motion, c.people, c.vehicles), c.expected) << c.reply.dump();
}

// Keys come out in byte order, which puts "Beta" before "alpha", and Cyrillic text stays
// unescaped.
TEST(ReadableState, IndentsTheStateWithoutItsHeatmap) {
  json reply = json::parse(
      R"({"heatmap":1,"result":{"state":{"zeta":"Камера у входа","alpha":[1,{"b":null}],"heatmap":[1,2],"Beta":{}}}})");
  EXPECT_EQ(readable_state(reply, 7),
            "камера 7\n"
            "{\n"
            "  \"Beta\": {},\n"
            "  \"alpha\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null\n"
            "    }\n"
            "  ],\n"
            "  \"zeta\": \"Камера у входа\"\n"
            "}");
  // A state that is a bare string is still printed as JSON, with its quotes and escapes.
  EXPECT_EQ(readable_state(json::parse(R"({"result":{"state":"x\"y"}})"), 1), "камера 1\n\"x\\\"y\"");
  EXPECT_EQ(readable_state(json::parse(R"({"error":"no"})"), 12), "камера 12\nответ сервера без поля state");
}

// A JSON string id is returned untouched, even when empty or padded, while an element's text is
// trimmed and counts as absent if nothing remains. An id that is not a string sends the search to
// the whole text, which finds "zz" inside another member.
TEST(ParseSessionId, PrefersJsonThenTheFirstIdElement) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"id":"abc"})", "abc"},
      {R"({"id":" a b "})", " a b "},
      {R"({"id":""})", ""},
      {R"({"id":12})", std::nullopt},
      {R"({"id":12, "x":"<id>zz</id>"})", "zz"},
      {"<session><id>  s-1 \n</id></session>", "s-1"},
      {"<id>first</id><id>second</id>", "first"},
      {"<id>   </id>", std::nullopt},
      {"<id>open", std::nullopt},
      {"</id><id>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_session_id(c.text), c.expected) << c.text;
}

// The largest value is 4294967295. One more gives nothing, even with a usable element in the text,
// whereas -1 does fall back to the element and gives 7.
TEST(ParseApiVersion, PrefersJsonThenTheFirstValueElement) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {R"({"value":95})", 95u},
      {R"({"value":0})", 0u},
      {R"({"value":4294967295})", 4294967295u},
      {R"({"value":4294967296,"x":"<value>1</value>"})", std::nullopt},
      {R"({"value":"95"})", std::nullopt},
      {R"({"value":-1,"x":"<value>7</value>"})", 7u},
      {R"({"value":95.5})", std::nullopt},
      {"<version><value> +95 </value></version>", 95u},
      {"<value>95a</value>", std::nullopt},
      {"<value>95", std::nullopt},
      {"95", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_api_version(c.text), c.expected) << c.text;
}

// `depth` levels of arrays, or of objects when `open` names a member ("{\"a\":", ending in a 0).
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  // An object's innermost member needs a value to be valid JSON: depth 2 gives {"a":{"a":0}}.
  // Arrays need none, as [] is complete.
  if (open.back() == ':') out += "0";
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(ReadReply, ReadsOneValueUpToTheDepthBound) {
  // Far more than the bound of 128, and never closed, so the rows holding it inside a string fail
  // if those brackets are counted as nesting.
  std::string brackets(300, '[');
  // Arrays and objects share one count: 64 + 64 = 128 is read, 64 + 65 = 129 is not. In the wide
  // row each sibling reaches 1 + 127 = 128, so the count must drop again at closing brackets.
  struct Case {
    std::string text;
    bool read;
  } cases[] = {
      {nested(kMaxReplyDepth), true},
      {nested(kMaxReplyDepth + 1), false},
      {nested(kMaxReplyDepth, R"({"a":)", "}"), true},
      {nested(kMaxReplyDepth + 1, R"({"a":)", "}"), false},
      {std::string(64, '[') + nested(64, R"({"":)", "}") + std::string(64, ']'), true},
      {std::string(64, '[') + nested(65, R"({"":)", "}") + std::string(64, ']'), false},
      {R"({"result":{"state":{"name":")" + brackets + R"("}}})", true},   // brackets in a text
      {R"({"s":"\")" + brackets + R"(","t":"\\"})", true},             // after escaped quotes
      {"[" + nested(kMaxReplyDepth - 1) + "," + nested(kMaxReplyDepth - 1) + "]", true},  // wide
      {"\"" + nested(200) + "\"", true},
      {"<xml/>", false},
      {"{} {}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto v = read_reply(c.text);
    EXPECT_EQ(v.ok(), c.read) << c.text.substr(0, 80);
    if (v) {
      // The depth check must not alter what is read, so the value has to equal that of a plain
      // parse.
      EXPECT_EQ(*v, json::parse(c.text));
    }
  }
  // The error points at the first bracket past the bound, the 129th byte counted from 1, however
  // many follow.
  auto deep = read_reply(nested(100000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "nesting deeper than 128 levels at byte 129");
  // The id and version readers fall back to the text search, as for any text that is not JSON.
  std::string too_deep = nested(kMaxReplyDepth + 1, R"({"id":"x","a":)", "}");
  // Every level holds an "id", yet none is returned: the text is too deep to be read as JSON and
  // has no <id> element to fall back on.
  EXPECT_EQ(parse_session_id(too_deep), std::nullopt);
  EXPECT_EQ(parse_session_id(nested(kMaxReplyDepth + 1) + "<id>s1</id>"), "s1");
  // At exactly 128 levels the outermost value is still read; one level more loses it, as there is
  // no <value> element.
  EXPECT_EQ(parse_api_version(nested(kMaxReplyDepth, R"({"value":95,"a":)", "}")), 95u);
  EXPECT_EQ(parse_api_version(nested(kMaxReplyDepth + 1, R"({"value":95,"a":)", "}")), std::nullopt);
}

}  // namespace
}  // namespace tk::rpc
