#pragma once
// The page files compiled into the program, served from memory.
#include <string_view>
#include <vector>

namespace tk::shell {

struct PageAsset {
  std::string_view path;   // request path, e.g. "/index.html", "/assets/index-<hash>.js"
  std::string_view bytes;
};

const std::vector<PageAsset>& page_assets();

}  // namespace tk::shell
