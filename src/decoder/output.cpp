/*
 * Every method defined here takes the one mutex, so a generation change falls wholly before or
 * after a publication: once next_generation returns, publish with the old number sends nothing.
 */
#include "decoder/output.hpp"

namespace tk::decoder {

std::uint64_t Output::next_generation(bool clear_flag) {
  std::lock_guard lk(m_);
  ++generation_;
  last_picture_.reset();
  if (clear_flag) ready_.set(false);
  return generation_;
}

bool Output::current(std::uint64_t generation) const {
  std::lock_guard lk(m_);
  return generation == generation_;
}

bool Output::stopped_giving(runtime::milliseconds bound) const {
  std::lock_guard lk(m_);
  // False until this generation has published a picture, since next_generation empties the time.
  return last_picture_ && runtime::Clock::now() - *last_picture_ > bound;
}

void Output::request() {
  std::lock_guard lk(m_);
  if (demand_.request()) ready_.set(false);
}

bool Output::publish(std::uint64_t generation, Bytes jpeg) {
  std::lock_guard lk(m_);
  if (generation != generation_ || demand_.closed()) return false;
  frames_.send(std::move(jpeg));
  last_picture_ = runtime::Clock::now();
  ready_.set(true);
  return true;
}

}  // namespace tk::decoder
