#include "decoder/output.hpp"

namespace tk::decoder {

std::uint64_t Output::next_generation(bool clear_flag) {
  std::lock_guard lk(m_);
  ++generation_;
  if (clear_flag) ready_.set(false);
  return generation_;
}

bool Output::current(std::uint64_t generation) const {
  std::lock_guard lk(m_);
  return generation == generation_;
}

bool Output::publish(std::uint64_t generation, Bytes jpeg) {
  std::lock_guard lk(m_);
  if (generation != generation_) return false;
  frames_.send(std::move(jpeg));
  ready_.set(true);
  return true;
}

}  // namespace tk::decoder
