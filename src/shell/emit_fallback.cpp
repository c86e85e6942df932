// Until the shell module provides emit_all, events go nowhere. The shell's own definition
// replaces this one at link time.
#include "shell/shell.hpp"

namespace tk::shell {

__attribute__((weak)) Status emit_all(std::string_view, std::string_view) { return err("окон нет"); }

}  // namespace tk::shell
