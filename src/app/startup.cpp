#include "app/startup.hpp"

#include "log/log.hpp"

namespace tk {

int run(int, char**) {
  log::info("старт linux 0.1.0");
  return 0;
}

}  // namespace tk
