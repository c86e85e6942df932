// The alert clip, synthesised once: 880 Hz for 160 ms, 20 ms of silence, then about 1109 Hz
// for 240 ms. Each tone rises quickly to 80 % of full scale and dies away exponentially to
// an eighth of that, with a few milliseconds of fade at its end so it stops without a click.
#include <cmath>
#include <cstdint>

#include "sound/sound.hpp"

namespace tk::sound {

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::size_t kToneA = 7056;    // 160 ms
constexpr std::size_t kSilence = 882;   // 20 ms
constexpr std::size_t kToneB = 10584;   // 240 ms
constexpr std::size_t kSamples = kToneA + kSilence + kToneB;
static_assert(44 + 2 * kSamples == kClipSize);

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v & 0xffff));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

void tone(std::string& out, double hz, std::size_t n) {
  const double pi = std::acos(-1.0);
  const std::size_t rise = kRate * 4 / 1000;
  const std::size_t fade = kRate * 3 / 1000;
  for (std::size_t i = 0; i < n; ++i) {
    double level = 0.8 * std::exp(-std::log(8.0) * static_cast<double>(i) / static_cast<double>(n));
    if (i < rise) level *= static_cast<double>(i) / rise;
    if (n - i <= fade) level *= static_cast<double>(n - i - 1) / fade;
    double v = level * std::sin(2 * pi * hz * static_cast<double>(i) / kRate);
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767))));
  }
}

std::string synthesise() {
  std::string out;
  out.reserve(kClipSize);
  out += "RIFF";
  put_u32(out, kClipSize - 8);
  out += "WAVEfmt ";
  put_u32(out, 16);         // format chunk size
  put_u16(out, 1);          // PCM
  put_u16(out, 1);          // mono
  put_u32(out, kRate);
  put_u32(out, kRate * 2);  // bytes per second
  put_u16(out, 2);          // bytes per frame
  put_u16(out, 16);         // bits per sample
  out += "data";
  put_u32(out, 2 * kSamples);
  tone(out, 880.0, kToneA);
  out.append(2 * kSilence, '\0');
  tone(out, 1108.73, kToneB);
  return out;
}

}  // namespace

const std::string& clip() {
  static const std::string image = synthesise();
  return image;
}

}  // namespace tk::sound
