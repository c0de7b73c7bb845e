// Submitting, listing and clearing through the handlers, without sockets.

#include "api/handlers.hpp"
#include "server/history.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets a fresh temporary directory for the history file, and a request from a fixed peer
// whose IP add_result records.
struct HistoryHandlers : testing::Test {
  fs::path dir;
  lm::server::AppState state;
  lm::http::Request req;
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "lm-api-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the directory, so the string buffer must be
    // writable.
    dir = ::mkdtemp(t.data());
    state.history_path = std::make_shared<const fs::path>(dir / "h.json");
    req.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.9.8.7"), 5555);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Reads the file byte for byte, so it can be compared with the exact serialised text.
  std::string file() const {
    std::ifstream in(dir / "h.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Only the four required members are set; everything else stays at its default.
  lm::api::ResultIn minimal() const {
    lm::api::ResultIn in;
    in.download_mbps = 1;
    in.upload_mbps = 2;
    in.ping_ms = 3;
    in.jitter_ms = 4;
    return in;
  }
};

TEST_F(HistoryHandlers, AddFillsIdTimeIpAndDefaults) {
  auto r = lm::api::add_result(state, req, minimal());
  EXPECT_EQ(r.status, 200u);
  const json answer = json::parse(r.body);
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["ip"], "10.9.8.7");
  // An absent method becomes web and an absent device becomes the empty string, while absent loss
  // and client stay null.
  EXPECT_EQ(answer["method"], "web");
  EXPECT_EQ(answer["device"], "");
  EXPECT_TRUE(answer["client"].is_null());
  EXPECT_TRUE(answer["loss_pct"].is_null());
  // The answer is the compact JSON of the stored record, and the file holds every record
  // pretty-printed.
  EXPECT_EQ(r.body, lm::server::record_json_compact(state.history->records.at(0)));
  EXPECT_EQ(file(), lm::server::history_json_pretty(state.history->records));
}

TEST_F(HistoryHandlers, NextIdFollowsTheLargestAndRestartsAfterClear) {
  lm::server::Record old;
  old.id = 41;
  state.history->records.push_back(old);
  // The new id is one more than the largest id already stored: 41 gives 42.
  EXPECT_EQ(json::parse(lm::api::add_result(state, req, minimal()).body)["id"], 42);
  EXPECT_EQ(json::parse(lm::api::get_history(state).body)[0]["id"], 42);
  auto cleared = lm::api::clear_history(state);
  EXPECT_EQ(cleared.status, 204u);
  EXPECT_EQ(cleared.body, "");
  // Clearing writes an empty array to the file, so the next id starts again at 1.
  EXPECT_EQ(file(), "[]");
  EXPECT_EQ(lm::api::get_history(state).body, "[]");
  EXPECT_EQ(json::parse(lm::api::add_result(state, req, minimal()).body)["id"], 1);
}

// Records are stored as 5, 2, 9. The JSON listing reverses storage order (9, 2, 5), while the CSV
// rows come out by ascending id (2, 5, 9).
TEST_F(HistoryHandlers, ListingIsNewestFirst) {
  for (std::uint64_t id : {5, 2, 9}) {
    lm::server::Record r;
    r.id = id;
    state.history->records.push_back(r);
  }
  const json list = json::parse(lm::api::get_history(state).body);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], 9);
  EXPECT_EQ(list[1]["id"], 2);
  EXPECT_EQ(list[2]["id"], 5);
  auto csv = lm::api::history_csv(state);
  EXPECT_LT(csv.body.find("\n2;"), csv.body.find("\n5;"));
  EXPECT_LT(csv.body.find("\n5;"), csv.body.find("\n9;"));
}

// Four threads share one state object.
TEST_F(HistoryHandlers, ConcurrentSubmissionsGetDistinctIdsAndAllReachTheFile) {
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) lm::api::add_result(state, req, minimal());
    });
  for (auto& th : threads) th.join();
  auto back = lm::server::parse_history(file());
  ASSERT_TRUE(back.ok()) << back.error();
  std::set<std::uint64_t> ids;
  for (const auto& r : *back) ids.insert(r.id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  // Forty distinct ids whose largest is 40 must be exactly 1 to 40, so no id was skipped or
  // reused.
  EXPECT_EQ(*ids.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
}

}  // namespace
