#pragma once
// The route table: one static list of (path, method, handler), served on
// every listener with the same shared state.

#include "http/message.hpp"
#include "server/state.hpp"

namespace lm::api {

http::Handler make_router(server::AppState state);

}  // namespace lm::api
