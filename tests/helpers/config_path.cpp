// Prints the settings path chosen for an executable at this copy's place: a copy in a
// directory of its own lets a test put the portable marker beside it.
#include <cstdio>

#include "config/config.hpp"

int main() {
  std::puts(tk::config::config_path().c_str());
  return 0;
}
