#pragma once
#include <string_view>

namespace lm::web {
// The single-page application, embedded at build time from web/index.html.
std::string_view page();
}
