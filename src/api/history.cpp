// The history endpoints: list, clear and add a result.

#include "api/client_ip.hpp"
#include "api/handlers.hpp"
#include "common/local_time.hpp"
#include "server/history.hpp"

#include <algorithm>

namespace lm::api {

Response get_history(const AppState& state) {
  std::string body = "[";
  {
    // The answer is written before the lock is released.
    std::lock_guard lock(state.history->mutex);
    const auto& records = state.history->records;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it != records.rbegin()) body += ',';
      body += server::record_json_compact(*it);
    }
  }
  body += ']';
  return Response::json(std::move(body));
}

Response clear_history(const AppState& state) {
  {
    std::lock_guard lock(state.history->mutex);
    state.history->records.clear();
  }
  state.save();
  return Response::empty(204);
}

Response add_result(const AppState& state, const Request& req, ResultIn in) {
  server::Record r;
  r.device = std::move(in.device).value_or("");
  r.segment = std::move(in.segment).value_or("");
  r.ip = client_ip(req).to_string();
  r.download_mbps = in.download_mbps;
  r.upload_mbps = in.upload_mbps;
  r.ping_ms = in.ping_ms;
  r.jitter_ms = in.jitter_ms;
  r.loss_pct = in.loss_pct;
  r.dl_loaded_ms = in.dl_loaded_ms;
  r.ul_loaded_ms = in.ul_loaded_ms;
  r.bufferbloat_ms = in.bufferbloat_ms;
  r.method = std::move(in.method).value_or("web");
  r.user_agent = std::move(in.user_agent).value_or("");
  r.client = std::move(in.client);
  std::string answer;
  {
    // The id is computed and the record pushed under one hold of the lock,
    // so submissions arriving together get distinct ids.
    std::lock_guard lock(state.history->mutex);
    std::uint64_t largest = 0;
    for (const auto& old : state.history->records) largest = std::max(largest, old.id);
    r.id = largest + 1;
    r.time = now_string();
    answer = server::record_json_compact(r);
    state.history->records.push_back(std::move(r));
  }
  state.save();
  return Response::json(std::move(answer));
}

}  // namespace lm::api
