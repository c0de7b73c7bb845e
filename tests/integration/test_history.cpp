// History endpoints against the real server: submissions, listing, clearing,
// CSV, rejections, persistence across restarts and kills, concurrency, and an
// unloadable history file.

#include "support/server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Content type sent with every well-formed POST.
const std::string kJson = "Content-Type: application/json";
// Common start of every 422 body; the cases below add the field-specific part.
const std::string kPrefix422 = "Failed to deserialize the JSON body into the target type: ";
// The four fields every result needs; dropping one gives 422 "missing field".
const std::string kRequired = R"("download_mbps":100,"upload_mbps":50.5,"ping_ms":1,"jitter_ms":0.25)";

// mkdtemp makes a fresh directory from the XXXXXX template; the destructor removes it with
// everything inside.
struct TempDir {
  fs::path path;
  TempDir() {
    // Copied into a string because mkdtemp rewrites the template in place.
    std::string t = (fs::temp_directory_path() / "lm-it-history-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// The content type is sent by default; timeout_ms is shortened by the kill test so requests to a
// dead server give up quickly.
lmtest::Reply post_result(const lmtest::Server& s, const std::string& body,
                          std::vector<std::string> headers = {kJson}, long timeout_ms = 30000) {
  return lmtest::http({"POST", s.base() + "/api/result", body, std::move(headers), lmtest::Proto::http1, timeout_ms});
}

lmtest::Reply del_history(const lmtest::Server& s) {
  lmtest::Call c;
  c.method = "DELETE";
  c.url = s.base() + "/api/history";
  return lmtest::http(c);
}

// Expects 200 and parses; a body that is not JSON throws and fails the test.
json history(const lmtest::Server& s) {
  auto r = lmtest::get(s.base() + "/api/history");
  EXPECT_EQ(r.status, 200);
  return json::parse(r.body);
}

TEST(HistoryApi, SubmitListCsvClear) {
  lmtest::Server s;
  // Only the required fields; everything else takes its default.
  auto minimal = post_result(s, "{" + kRequired + "}");
  ASSERT_EQ(minimal.status, 200) << minimal.body;
  EXPECT_EQ(minimal.headers["content-type"], "application/json");
  const json m = json::parse(minimal.body);
  // The exact stored record: integers come back as doubles (100 -> 100.0), missing optional fields
  // are null, method defaults to "web" and ip is the peer address; time is taken from the reply
  // because it changes.
  EXPECT_EQ(minimal.body,
            R"({"id":1,"time":)" + m["time"].dump() +
                R"(,"device":"","segment":"","ip":"127.0.0.1","download_mbps":100.0,"upload_mbps":50.5,)"
                R"("ping_ms":1.0,"jitter_ms":0.25,"loss_pct":null,"dl_loaded_ms":null,"ul_loaded_ms":null,)"
                R"("bufferbloat_ms":null,"method":"web","user_agent":"","client":null})");

  // Separators, a newline and quotes in text fields, an unknown member "foo", and a client object
  // with a non-string language, all in one record.
  auto full = post_result(
      s, R"({"device":"pc;1","segment":"a\nb","download_mbps":93.456,"upload_mbps":5,"ping_ms":0.125,)"
         R"("jitter_ms":2.675,"loss_pct":0,"dl_loaded_ms":10,"ul_loaded_ms":null,"bufferbloat_ms":1e1,)"
         R"("method":"native","user_agent":"UA \"q\"","foo":"ignored",)"
         R"("client":{"os":"Linux","cores":8,"memory_gb":0.5,"languages":["ru-RU",5,"en"],"conn_rtt_ms":50.0}})",
      {kJson, "X-Real-IP: 10.0.0.7"});
  ASSERT_EQ(full.status, 200) << full.body;
  const json f = json::parse(full.body);
  EXPECT_EQ(f["id"], 2);
  // X-Real-IP replaces the peer address in the stored ip.
  EXPECT_EQ(f["ip"], "10.0.0.7");
  EXPECT_EQ(f.dump().find("foo"), std::string::npos);
  // Client members come back in alphabetical order, and the number 5 stays in languages.
  EXPECT_NE(full.body.find(R"("client":{"conn_rtt_ms":50.0,"cores":8,"languages":["ru-RU",5,"en"],"memory_gb":0.5,"os":"Linux"})"),
            std::string::npos)
      << full.body;

  auto list = lmtest::get(s.base() + "/api/history");
  // The list is newest first and repeats each POST reply byte for byte.
  EXPECT_EQ(list.body, "[" + full.body + "," + minimal.body + "]");

  auto csv = lmtest::get(s.base() + "/api/history.csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.headers["content-type"], "text/csv; charset=utf-8");
  EXPECT_EQ(csv.headers["content-disposition"], "attachment; filename=\"lanmetrica_history.csv\"");
  EXPECT_EQ(csv.headers["cache-control"], "no-store");
  // CSV starts with a BOM and a "sep=;" line; numbers get two decimals (93.456 -> 93.46, 0.125 ->
  // 0.12, 2.675 -> 2.67); fields holding ';', a newline or a quote are quoted with inner quotes
  // doubled; languages keeps only strings, joined by commas.
  EXPECT_EQ(csv.body,
            "\xEF\xBB\xBFsep=;\n"
            "id;time;device;segment;ip;download_mbps;upload_mbps;ping_ms;jitter_ms;loss_pct;dl_loaded_ms;"
            "ul_loaded_ms;bufferbloat_ms;method;os;browser;platform;cores;memory_gb;screen;viewport;languages;"
            "timezone;conn_effective;conn_downlink_mbps;conn_rtt_ms;user_agent\n"
            "1;" + m["time"].get<std::string>() + ";;;127.0.0.1;100.00;50.50;1.00;0.25;;;;;web;;;;;;;;;;;;;\n"
            "2;" + f["time"].get<std::string>() + ";\"pc;1\";\"a\nb\";10.0.0.7;93.46;5.00;0.12;2.67;0.00;10.00;;10.00;"
            "native;Linux;;;8;0.5;;;ru-RU,en;;;;50.0;\"UA \"\"q\"\"\"\n");

  // The file holds the same records, oldest first.
  auto file = json::parse(lmtest::read_file(s.dir() / "lanmetrica_history.json"));
  // The file is oldest first, so file[0] is id 1 while the list starts with id 2.
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["id"], 1);

  auto del = del_history(s);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  // Clearing rewrites the file as "[]" instead of deleting it.
  EXPECT_EQ(lmtest::read_file(s.dir() / "lanmetrica_history.json"), "[]");
  EXPECT_EQ(lmtest::get(s.base() + "/api/history").body, "[]");
  // After clearing, the next id starts again at 1.
  EXPECT_EQ(json::parse(post_result(s, "{" + kRequired + "}").body)["id"], 1);  // ids restart
}

TEST(HistoryApi, NoFileUntilTheFirstChangeAndClearingEmptyWritesBrackets) {
  lmtest::Server s;
  EXPECT_EQ(lmtest::get(s.base() + "/api/history").body, "[]");
  // Reading the history does not create the file.
  EXPECT_FALSE(fs::exists(s.dir() / "lanmetrica_history.json"));
  // With no records the CSV is the header alone: no "1;" row.
  EXPECT_EQ(lmtest::get(s.base() + "/api/history.csv").body.find("1;"), std::string::npos);
  EXPECT_EQ(del_history(s).status, 204);
  // Clearing an empty history still writes the file.
  EXPECT_EQ(lmtest::read_file(s.dir() / "lanmetrica_history.json"), "[]");
}

TEST(HistoryApi, RejectionsStoreNothing) {
  lmtest::Server s;
  struct Case {
    std::string body;
    std::vector<std::string> headers;
    long status;
    std::string text;  // exact, or a prefix when it ends with "…"
  } cases[] = {
      {"{" + kRequired + "}", {"Content-Type: text/plain"}, 415,
       "Expected request with `Content-Type: application/json`"},
      {"{" + kRequired + "}", {}, 415, "Expected request with `Content-Type: application/json`"},
      {"{" + kRequired, {kJson}, 400, "Failed to parse the request body as JSON: …"},
      {"", {kJson}, 400, "Failed to parse the request body as JSON: …"},
      {R"({"download_mbps":1,"upload_mbps":1,"ping_ms":1})", {kJson}, 422, kPrefix422 + "missing field `jitter_ms`"},
      {R"({"download_mbps":1,"upload_mbps":1,"ping_ms":"3","jitter_ms":1})", {kJson}, 422,
       kPrefix422 + "ping_ms: invalid type: string \"3\", expected f64"},
      {R"({"download_mbps":null,"upload_mbps":1,"ping_ms":1,"jitter_ms":1})", {kJson}, 422,
       kPrefix422 + "download_mbps: invalid type: null, expected f64"},
      {"{" + kRequired + R"(,"device":7})", {kJson}, 422,
       kPrefix422 + "device: invalid type: integer `7`, expected a string"},
      {"{" + kRequired + R"(,"ping_ms":2})", {kJson}, 422, kPrefix422 + "duplicate field `ping_ms`"},
      {"[1,2,3,4]", {kJson}, 422, kPrefix422 + "…"},
      {"{" + kRequired + ",\"pad\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}", {kJson}, 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = post_result(s, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    // "…" takes three bytes in UTF-8, so the last three bytes mark a prefix case; only the text
    // before the marker must open the body.
    if (c.text.size() >= 3 && c.text.compare(c.text.size() - 3, 3, "…") == 0)
      EXPECT_EQ(r.body.rfind(c.text.substr(0, c.text.size() - 3), 0), 0u) << r.body;
    else
      EXPECT_EQ(r.body, c.text);
  }
  // No rejected body changed the history or created the file.
  EXPECT_EQ(lmtest::get(s.base() + "/api/history").body, "[]");
  EXPECT_FALSE(fs::exists(s.dir() / "lanmetrica_history.json"));

  // A body of exactly 2 MiB passes the size check.
  std::string exact = "{" + kRequired + "}";
  // Spaces go in right after "{" so the JSON stays valid; the body grows to exactly 2 MiB (2097152
  // bytes), while the 413 case above is larger.
  exact.insert(1, std::string(2 * 1024 * 1024 - exact.size(), ' '));
  ASSERT_EQ(exact.size(), 2u * 1024 * 1024);
  EXPECT_EQ(post_result(s, exact).status, 200);
}

TEST(HistoryApi, SurvivesRestartWithIdsAsStored) {
  TempDir dir;
  const std::string data = (dir.path / "h.json").string();
  {
    // The inner scope stops this server before the file is edited.
    lmtest::Server s({"--data", data});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(post_result(s, "{" + kRequired + "}").status, 200);
  }
  // Edit the file: ids 5, 2, 41 in that order, an extra member, no client.
  json file = json::parse(lmtest::read_file(data));
  // The file is oldest first, so these ids follow the order of submission.
  file[0]["id"] = 5;
  file[1]["id"] = 2;
  file[2]["id"] = 41;
  file[1]["note"] = "extra";
  file[2].erase("client");
  // dump(2) writes pretty JSON with two-space indentation.
  std::ofstream(data, std::ios::binary) << file.dump(2);

  lmtest::Server s({"--data", data});
  auto list = history(s);
  ASSERT_EQ(list.size(), 3u);
  // The list reverses file order, not id order: 41, 2, 5.
  EXPECT_EQ(list[0]["id"], 41);
  EXPECT_EQ(list[1]["id"], 2);
  EXPECT_EQ(list[2]["id"], 5);
  EXPECT_TRUE(list[0]["client"].is_null());
  // The next id is the highest stored id plus one (41 + 1 = 42), not the count plus one.
  EXPECT_EQ(json::parse(post_result(s, "{" + kRequired + "}").body)["id"], 42);
  const std::string saved = lmtest::read_file(data);
  // Unknown members are dropped when the file is written again.
  EXPECT_EQ(saved.find("note"), std::string::npos);
  // The rewrite keeps file order, with id 5 first, and two-space indentation.
  EXPECT_EQ(saved.rfind("[\n  {\n    \"id\": 5,\n", 0), 0u);
  EXPECT_EQ(saved.back(), ']');
  // The edited but valid file loads without a warning.
  EXPECT_TRUE(s.stderr_text().empty()) << s.stderr_text();
}

TEST(HistoryApi, UnloadableFileIsKeptAsideAndTheServerStartsEmpty) {
  TempDir dir;
  const fs::path data = dir.path / "h.json";
  // "method" appears twice in the one record.
  const std::string bad = R"([{"id":1,"time":"t","device":"","segment":"","ip":"","download_mbps":1,)"
                          R"("upload_mbps":1,"ping_ms":1,"jitter_ms":1,"method":"web","user_agent":"","method":"x"}])";
  std::ofstream(data, std::ios::binary) << bad;
  lmtest::Server s({"--data", data.string()});
  EXPECT_EQ(lmtest::get(s.base() + "/api/history").body, "[]");
  fs::path kept;
  // The set-aside copy is found by its "h.json.unreadable-" prefix; what follows the prefix is not
  // checked.
  for (const auto& e : fs::directory_iterator(dir.path))
    if (e.path().filename().string().rfind("h.json.unreadable-", 0) == 0) kept = e.path();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(lmtest::read_file(kept), bad);
  EXPECT_FALSE(fs::exists(data));
  const std::string err = s.stderr_text();
  // Exactly one stderr line, and it names the set-aside path.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(kept.string()), std::string::npos) << err;
  EXPECT_EQ(post_result(s, "{" + kRequired + "}").status, 200);
  // A new h.json is written with the one record, and the set-aside copy stays as it was.
  EXPECT_EQ(json::parse(lmtest::read_file(data)).size(), 1u);
  EXPECT_EQ(lmtest::read_file(kept), bad);
}

TEST(HistoryApi, ConcurrentSubmissionsGetDistinctIdsAndAllLandInTheFile) {
  lmtest::Server s;
  // 8 threads of 5 posts each: 40 submissions.
  constexpr int kThreads = 8, kEach = 5;
  std::vector<std::thread> threads;
  std::mutex m;
  std::set<int> ids;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = post_result(s, "{" + kRequired + "}");
        // Failed posts are skipped, so a lost submission shows up as a short id set.
        if (r.status != 200) continue;
        std::lock_guard lock(m);
        ids.insert(json::parse(r.body)["id"].get<int>());
      }
    });
  for (auto& th : threads) th.join();
  // 40 distinct ids running from 1 to 40 means no id was repeated or skipped.
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), kThreads * kEach);
  auto file = json::parse(lmtest::read_file(s.dir() / "lanmetrica_history.json"));
  EXPECT_EQ(file.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Results are posted without pause while the server is killed with SIGKILL
// and started again on the same file: the file must always parse and hold
// every result whose submission was answered.
TEST(HistoryApi, KillDuringSubmissionsLosesNothingAcknowledged) {
  TempDir dir;
  const std::string data = (dir.path / "h.json").string();
  std::set<std::string> acknowledged;
  for (int cycle = 0; cycle < 3; ++cycle) {
    lmtest::Server s({"--data", data});
    std::atomic<int> acks{0};
    std::atomic<bool> stop{false};
    std::mutex m;
    std::thread poster([&] {
      // At most 2000 posts; the loop also ends on `stop` or at the first failure.
      for (int n = 0; !stop && n < 2000; ++n) {
        std::string device = "c";
        device += std::to_string(cycle);
        device += '-';
        device += std::to_string(n);
        // Device names are unique across cycles, e.g. "c1-17"; the 5 s time-out keeps a post to a
        // killed server from hanging.
        auto r = post_result(s, R"({"device":")" + device + "\"," + kRequired + "}", {kJson}, 5000);
        if (r.status != 200) break;  // the server is gone
        std::lock_guard lock(m);
        acknowledged.insert(device);
        ++acks;
      }
    });
    while (acks < 5 + 4 * cycle && poster.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Killed with posts still in flight.
    s.kill_hard();
    stop = true;
    poster.join();

    json file;
    // The file has to parse after every SIGKILL.
    ASSERT_NO_THROW(file = json::parse(lmtest::read_file(data))) << "cycle " << cycle;
    std::set<std::string> stored;
    for (const auto& r : file) stored.insert(r["device"].get<std::string>());
    // `acknowledged` grows over all cycles, so each check covers every earlier cycle's
    // acknowledged posts too.
    for (const auto& d : acknowledged) EXPECT_TRUE(stored.count(d)) << d << " lost in cycle " << cycle;
  }
  // The last start sees every record and no temporary files were left behind.
  lmtest::Server s({"--data", data});
  // At least as many as acknowledged: a record may be stored whose reply was cut off by the kill.
  EXPECT_GE(history(s).size(), acknowledged.size());
  // Only h.json may remain; any other name is a leftover temporary file.
  for (const auto& e : fs::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string(), "h.json") << "left behind: " << e.path();
}

}  // namespace
