// The page the shell tests load in every window: it records events and exposes two helpers.
#include <vector>

#include "shell/assets.hpp"

namespace harness {

// Holds the test page as text in memory: the HTML loads a stylesheet and a module script, and
// test_assets pairs each with the path it is requested by. The script collects dispatched events
// in a list and offers calls that return parsed replies.
const char* const index_html = R"(<!doctype html>
<html lang="ru"><head><meta charset="UTF-8"><title>test</title>
<link rel="stylesheet" href="/assets/t.css">
<script type="module" src="/assets/t.js"></script>
</head><body><div id="root"></div></body></html>)";

// The flag __moduleRan is set last, so once it is true the helpers above it exist.
const char* const test_js = R"(
window.__events = [];
window.__TIVRA_KELM__ = { dispatch(name, payload) { window.__events.push([name, payload === undefined ? null : payload]); } };
// Messages go as their JSON text and replies come as the envelope's JSON text, which the page
// parses, as the page's bridge does.
window.post = (channel, message) => window.webkit.messageHandlers[channel].postMessage(JSON.stringify(message)).then((r) => {
  if (typeof r !== 'string') throw new Error('the reply is a ' + typeof r + ', not text');
  return JSON.parse(r);
});
window.invoke = (cmd, args) => window.post('invoke', { cmd, args });
window.op = (op, args) => window.post('shell', { op, args });
window.__presses = 0;
addEventListener('mousedown', () => window.__presses++);
window.__moduleRan = true;
)";

// An unusual width, so a test can tell that the stylesheet was applied.
const char* const test_css = "#root { width: 7px; }";

std::vector<tk::shell::PageAsset> test_assets() {
  return {{"/index.html", index_html}, {"/assets/t.js", test_js}, {"/assets/t.css", test_css}};
}

}  // namespace harness
