#pragma once
// Every endpoint of the route table. Inputs are obtained (and bad requests
// rejected) by api/routes.cpp before a handler runs.

#include "api/result_in.hpp"
#include "http/message.hpp"
#include "server/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace lm::api {

using http::Request;
using http::Response;
using server::AppState;
namespace asio = boost::asio;

struct DownloadParams {
  std::optional<std::uint64_t> bytes;
};
// Parses the raw query of /download; the error is the parser's message.
Expected<DownloadParams> parse_download_params(std::string_view query);

// Throughput (api/throughput.cpp)
Response ping();
Response download(const DownloadParams& params);
asio::awaitable<Response> upload(const AppState& state, Request& req);
Response upload_reset(const AppState& state);
Response upload_stat(const AppState& state);

// History and CSV (api/history.cpp, api/csv.cpp)
Response get_history(const AppState& state);
Response clear_history(const AppState& state);
Response add_result(const AppState& state, const Request& req, ResultIn in);
Response history_csv(const AppState& state);

// Identity and server info (api/identity.cpp)
Response info(const AppState& state);
asio::awaitable<Response> whoami(const Request& req);

// File downloads (api/files.cpp)
Response index();
Response download_exe();
Response download_cert(const AppState& state);

// WebRTC offer (api/rtc_offer.cpp): the SDP offer text in, the answer out.
asio::awaitable<Response> rtc_offer(const AppState& state, std::string offer);

}  // namespace lm::api
