#include "rtc/engine.hpp"

#include "rtc/channels.hpp"
#include "rtc/limits.hpp"
#include "rtc/stack/sctp.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace lm::rtc {
namespace asio = boost::asio;
namespace {

struct Engine {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::map<std::uint64_t, std::shared_ptr<Peer>> peers;
  asio::steady_timer tick_timer{ctx};
  bool ticking = false;
  Clock::time_point last_timers{};    // usrsctp's timers advanced up to here
  Clock::time_point last_liveness{};
  Clock::time_point idle_since{};
  std::vector<sctp::Event> events;  // reported by usrsctp, not yet handled
};

Engine& engine();

void sctp_output(std::uintptr_t key, const std::uint8_t* data, std::size_t size) {
  if (auto peer = find_peer_by_key(key)) send_sctp_packet(*peer, data, size);
}

// Handles every event reported since the last run, then sends the echoes of
// each peer in one go.
void handle_events() {
  auto events = std::move(engine().events);
  engine().events.clear();
  std::vector<std::shared_ptr<Peer>> touched;
  for (auto& event : events) {
    auto peer = find_peer_by_key(event.key);
    if (!peer) continue;  // already gone
    handle_sctp_event(*peer, std::move(event));
    if (std::find(touched.begin(), touched.end(), peer) == touched.end()) touched.push_back(peer);
  }
  for (auto& peer : touched) flush_echoes(*peer);
}

// Called inside usrsctp: queue the event and return; the queue is handled
// once the current input (one packet, possibly many messages) is through.
void sctp_receiver(sctp::Event event) {
  auto& e = engine();
  if (e.events.empty()) asio::post(e.ctx, handle_events);
  e.events.push_back(std::move(event));
}

void tick();

void schedule_tick() {
  auto& e = engine();
  e.tick_timer.expires_after(limits::tick);
  e.tick_timer.async_wait([](const boost::system::error_code& ec) {
    if (!ec) tick();
  });
}

void start_ticking() {
  auto& e = engine();
  if (e.ticking) return;
  e.ticking = true;
  e.last_timers = e.last_liveness = Clock::now();
  schedule_tick();
}

void tick() {
  auto& e = engine();
  const auto now = Clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - e.last_timers);
  if (elapsed.count() > 0) {
    e.last_timers += elapsed;
    sctp::handle_timers(static_cast<std::uint32_t>(elapsed.count()));
  }
  // Copies: handlers below may end peers and so change the map.
  std::vector<std::shared_ptr<Peer>> live;
  live.reserve(e.peers.size());
  for (auto& [id, p] : e.peers) live.push_back(p);
  for (auto& p : live) handle_dtls_timeout(*p);
  if (now - e.last_liveness >= limits::liveness_check) {
    e.last_liveness = now;
    for (auto& p : live) check_liveness(*p, now);
  }
  if (e.peers.empty()) {
    if (e.idle_since == Clock::time_point{}) e.idle_since = now;
    if (now - e.idle_since >= limits::idle_tick_stop) {
      e.ticking = false;
      return;
    }
  } else {
    e.idle_since = {};
  }
  schedule_tick();
}

Engine& engine() {
  static Engine* e = [] {
    auto* made = new Engine;  // lives as long as the process; its thread is never joined
    std::thread([made] {
      sctp::init(sctp_output, sctp_receiver);
      made->ctx.run();
    }).detach();
    return made;
  }();
  return *e;
}

std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  return (*end == '\0' && ms > 0) ? std::chrono::milliseconds(ms) : fallback;
}

}  // namespace

asio::io_context& rtc_context() { return engine().ctx; }

const Timers& timers() {
  static const Timers t{env_ms("LM_RTC_SILENCE_MS", limits::silence_disconnect),
                        limits::consent_failed,
                        env_ms("LM_RTC_CONNECT_MS", limits::connect_deadline)};
  return t;
}

void register_peer(const std::shared_ptr<Peer>& peer) {
  engine().peers[peer->id] = peer;
  start_ticking();
}

void unregister_peer(std::uint64_t id) { engine().peers.erase(id); }

std::shared_ptr<Peer> find_peer_by_key(std::uintptr_t key) {
  auto& peers = engine().peers;
  const auto it = peers.find(static_cast<std::uint64_t>(key - 1));
  return it == peers.end() ? nullptr : it->second;
}

}  // namespace lm::rtc
