// The history store: reading the file, its layouts, loading and saving.

#include "server/history.hpp"
#include "server/state.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using lm::server::Record;
using nlohmann::json;

// A record file member list in file order; `extra` is spliced in before "}".
std::string record_text(std::uint64_t id, const std::string& extra = "", const std::string& drop = "") {
  // The record holds an integer upload_mbps, a null dl_loaded_ms and an object client, so readers
  // are tested on each kind.
  json j = {{"id", id},           {"time", "2025-03-07 14:05:09"}, {"device", "pc"},
            {"segment", "lan"},   {"ip", "10.0.0.2"},              {"download_mbps", 93.5},
            {"upload_mbps", 40},  {"ping_ms", 1.25},               {"jitter_ms", 0.5},
            {"loss_pct", 0.0},    {"dl_loaded_ms", nullptr},       {"ul_loaded_ms", 3.0},
            {"bufferbloat_ms", 2}, {"method", "web"},              {"user_agent", "ua"},
            {"client", {{"os", "Linux"}}}};
  // drop removes one member, which gives a record that is missing it.
  if (!drop.empty()) j.erase(drop);
  std::string text = j.dump();
  // extra is spliced into the dumped text just before the closing brace, with a comma. This is how
  // duplicate keys get in, which a json object itself cannot hold.
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}

TEST(HistoryParse, AcceptsWhatTheRulesAllow) {
  auto r = lm::server::parse_history("[" + record_text(5) + "," + record_text(2) + "]");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  // The ids must stay in file order as 5 then 2.
  EXPECT_EQ((*r)[0].id, 5u);  // ids as stored, not renumbered
  EXPECT_EQ((*r)[1].id, 2u);
  // The integer 40 in the file reads back as 40.0.
  EXPECT_EQ((*r)[0].upload_mbps, 40.0);
  EXPECT_EQ((*r)[0].loss_pct, 0.0);
  EXPECT_FALSE((*r)[0].dl_loaded_ms.has_value());
  EXPECT_EQ((*r)[0].client, json({{"os", "Linux"}}));

  EXPECT_TRUE(lm::server::parse_history("[]").ok());
  // Whitespace around an empty array is accepted.
  EXPECT_TRUE(lm::server::parse_history(" [ ] \n").ok());
}

TEST(HistoryParse, OptionalMembersAbsentReadAsNullAndExtraMembersAreDropped) {
  // Record 7 gets an unknown "note" member and drops client. Removing loss_pct as well shows that
  // an absent optional member reads as null.
  json j = json::parse(record_text(7, R"("note":"hello")", "client"));
  j.erase("loss_pct");
  auto r = lm::server::parse_history("[" + j.dump() + "]");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE((*r)[0].loss_pct.has_value());
  EXPECT_TRUE((*r)[0].client.is_null());
  // Writing back drops "note" and writes both missing members as explicit nulls.
  const std::string written = lm::server::history_json_pretty(*r);
  EXPECT_EQ(written.find("note"), std::string::npos);
  EXPECT_NE(written.find("\"loss_pct\": null"), std::string::npos);
  EXPECT_NE(written.find("\"client\": null"), std::string::npos);
}

TEST(HistoryParse, RefusesWhatTheRulesForbid) {
  // good is a valid record, so each case breaks exactly one rule. A single bad record, including
  // the second one, makes the whole file fail.
  const std::string good = record_text(1);
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {"[" + good + "," + record_text(2, "", "ip") + "]", "second record without ip"},
      {"[" + record_text(1, "", "id") + "]", "no id"},
      {"[" + record_text(1, "", "method") + "]", "no method"},
      {"[" + record_text(1, "", "jitter_ms") + "]", "no jitter_ms"},
      {"[" + record_text(1, R"("id":2)") + "]", "id twice"},
      {"[" + record_text(1, R"("note":1,"note":2)") + "]", "unknown member twice"},
      {R"([{"id":1,"time":"t","device":"","segment":"","ip":"","download_mbps":1,"upload_mbps":1,"ping_ms":1,"jitter_ms":1,"method":"web","user_agent":"","client":{"a":1,"a":2}}])",
       "member twice inside client"},
      {R"([{"id":-1,"time":"t","device":"","segment":"","ip":"","download_mbps":1,"upload_mbps":1,"ping_ms":1,"jitter_ms":1,"method":"web","user_agent":""}])",
       "negative id"},
      {R"([{"id":1.0,"time":"t","device":"","segment":"","ip":"","download_mbps":1,"upload_mbps":1,"ping_ms":1,"jitter_ms":1,"method":"web","user_agent":""}])",
       "fractional id"},
      {R"([{"id":1,"time":5,"device":"","segment":"","ip":"","download_mbps":1,"upload_mbps":1,"ping_ms":1,"jitter_ms":1,"method":"web","user_agent":""}])",
       "time as number"},
      {R"([{"id":1,"time":"t","device":"","segment":"","ip":"","download_mbps":"1","upload_mbps":1,"ping_ms":1,"jitter_ms":1,"method":"web","user_agent":""}])",
       "download as string"},
      {R"([{"id":1,"time":"t","device":"","segment":"","ip":"","download_mbps":null,"upload_mbps":1,"ping_ms":1,"jitter_ms":1,"method":"web","user_agent":""}])",
       "required number null"},
      {R"([{"id":1,"time":"t","device":"","segment":"","ip":"","download_mbps":1,"upload_mbps":1,"ping_ms":1,"jitter_ms":1,"loss_pct":"x","method":"web","user_agent":""}])",
       "optional number as string"},
      {"[1]", "element not an object"},
      {"{}", "not an array"},
      {"", "empty file"},
      {"[" + good, "truncated"},
      {"[" + good + "]]", "trailing garbage"},
  };
  // Every case must fail to parse. why is streamed into the failure message so the failing case
  // can be identified.
  for (const auto& c : cases) EXPECT_FALSE(lm::server::parse_history(c.text).ok()) << c.why;
}

TEST(HistoryLayout, PrettyByteForByte) {
  Record r;
  r.id = 3;
  r.time = "2025-03-07 14:05:09";
  r.device = "Ноутбук \"A\"";
  r.segment = "";
  r.ip = "::1";
  r.download_mbps = 93.456;
  r.upload_mbps = 5;
  r.ping_ms = 0.5;
  // 1e21 must be written as "1e21", while the whole number 5 above must be written as "5.0".
  r.jitter_ms = 1e21;
  r.loss_pct = 0.0;
  r.bufferbloat_ms = 12.25;
  r.method = "native";
  r.user_agent = "ua\n";
  r.client = json::parse(R"({"os":"Linux","cores":8,"memory_gb":0.5,"languages":["ru-RU","en"],"x":{},"y":[],"z":{"b":8.0,"a":-1}})");
  // The layout uses two-space indentation and record members in a fixed order. Non-ASCII text is
  // written raw, while quotes and newlines are escaped. Inside client, keys come out sorted (z's b
  // and a become a then b), 8 stays an integer, 8.0 stays "8.0", and an empty object or array
  // stays on one line.
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"id\": 3,\n"
      "    \"time\": \"2025-03-07 14:05:09\",\n"
      "    \"device\": \"Ноутбук \\\"A\\\"\",\n"
      "    \"segment\": \"\",\n"
      "    \"ip\": \"::1\",\n"
      "    \"download_mbps\": 93.456,\n"
      "    \"upload_mbps\": 5.0,\n"
      "    \"ping_ms\": 0.5,\n"
      "    \"jitter_ms\": 1e21,\n"
      "    \"loss_pct\": 0.0,\n"
      "    \"dl_loaded_ms\": null,\n"
      "    \"ul_loaded_ms\": null,\n"
      "    \"bufferbloat_ms\": 12.25,\n"
      "    \"method\": \"native\",\n"
      "    \"user_agent\": \"ua\\n\",\n"
      "    \"client\": {\n"
      "      \"cores\": 8,\n"
      "      \"languages\": [\n"
      "        \"ru-RU\",\n"
      "        \"en\"\n"
      "      ],\n"
      "      \"memory_gb\": 0.5,\n"
      "      \"os\": \"Linux\",\n"
      "      \"x\": {},\n"
      "      \"y\": [],\n"
      "      \"z\": {\n"
      "        \"a\": -1,\n"
      "        \"b\": 8.0\n"
      "      }\n"
      "    }\n"
      "  },\n"
      "  {\n";
  // A default-constructed second record checks the tail: user_agent is empty, client is null, and
  // the closing "]" has no newline after it.
  Record second;
  second.id = 4;
  const std::string text = lm::server::history_json_pretty({r, second});
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  const std::string tail = "    \"user_agent\": \"\",\n    \"client\": null\n  }\n]";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // An empty history is written as "[]", with no line breaks.
  EXPECT_EQ(lm::server::history_json_pretty({}), "[]");

  // What was written reads back to the same records and the same text.
  auto back = lm::server::parse_history(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // Writing, parsing and writing again must give back identical text.
  EXPECT_EQ(lm::server::history_json_pretty(*back), text);
}

TEST(HistoryLayout, CompactInDeclarationOrder) {
  Record r;
  r.id = 42;
  r.time = "t";
  r.download_mbps = 1;
  r.loss_pct = 2.5;
  r.client = json::parse(R"({"os":"a","cores":8})");
  // The compact form has no spaces and keeps the same member order. Unset strings are "", the
  // default method is "web", and unset numbers are 0.0 or null, with bufferbloat_ms null.
  EXPECT_EQ(lm::server::record_json_compact(r),
            R"({"id":42,"time":"t","device":"","segment":"","ip":"","download_mbps":1.0,"upload_mbps":0.0,)"
            R"("ping_ms":0.0,"jitter_ms":0.0,"loss_pct":2.5,"dl_loaded_ms":null,"ul_loaded_ms":null,)"
            R"("bufferbloat_ms":null,"method":"web","user_agent":"","client":{"cores":8,"os":"a"}})");
}

// TempDir creates a unique directory per test and removes it with all its contents on destruction.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "lm-history-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside t's own buffer, so path receives the name it created.
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line reads it.
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(HistoryLoad, MissingFileIsAnEmptyHistoryAndNothingIsCreated) {
  TempDir dir;
  testing::internal::CaptureStderr();
  // A missing file must load as empty, print nothing, and leave the directory empty.
  EXPECT_TRUE(lm::server::load_history(dir.path / "h.json").empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(HistoryLoad, GoodFileLoadsInFileOrder) {
  TempDir dir;
  spit(dir.path / "h.json", "[" + record_text(9) + "," + record_text(2) + "]");
  auto records = lm::server::load_history(dir.path / "h.json");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, 9u);
  EXPECT_EQ(records[1].id, 2u);
}

TEST(HistoryLoad, UnloadableFileIsKeptAsideWithOneLine) {
  TempDir dir;
  const fs::path file = dir.path / "h.json";
  const std::string bad = "[" + record_text(1) + "," + record_text(2, "", "ip") + "]";
  spit(file, bad);
  testing::internal::CaptureStderr();
  // The refused file is renamed, not deleted. It keeps its bytes under the name h.json.unreadable-
  // plus a suffix, and exactly one stderr line must name its new path.
  EXPECT_TRUE(lm::server::load_history(file).empty());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(file));
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(dir.path)) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].filename().string().rfind("h.json.unreadable-", 0), 0u) << kept[0];
  EXPECT_EQ(slurp(kept[0]), bad);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(kept[0].string()), std::string::npos) << err;
}

TEST(HistoryLoad, RemovesTemporaryFilesOfDeadSavesOnly) {
  TempDir dir;
  // Temporary files are named "." + file name + ".tmp-<pid>-<n>". Loading removes only those that
  // belong to this history file and whose pid is not a live process.
  const fs::path dead = dir.path / ".h.json.tmp-2147483646-0";  // no such process
  // The current process is alive, so this file must survive.
  const fs::path live = dir.path / (".h.json.tmp-" + std::to_string(::getpid()) + "-0");
  const fs::path other = dir.path / ".other.json.tmp-2147483646-0";
  // The leftover temporaries each hold just "[" and are only kept or removed; the history file
  // itself is "[]".
  for (const auto& p : {dead, live, other}) spit(p, "[");
  spit(dir.path / "h.json", "[]");
  EXPECT_TRUE(lm::server::load_history(dir.path / "h.json").empty());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(dir.path / "h.json"));
}

TEST(HistorySave, WritesThePrettyTextAndLeavesNoTemporaryFile) {
  TempDir dir;
  lm::server::AppState state;
  state.history_path = std::make_shared<const fs::path>(dir.path / "h.json");
  // Saving an empty history writes "[]". After each save only h.json remains in the directory,
  // with no temporary file left.
  state.save();
  EXPECT_EQ(slurp(dir.path / "h.json"), "[]");
  Record r;
  r.id = 41;
  state.history->records.push_back(r);
  state.save();
  // The saved file must be exactly the pretty text of the current records.
  EXPECT_EQ(slurp(dir.path / "h.json"), lm::server::history_json_pretty(state.history->records));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1);
}

TEST(HistorySave, FailureIsSilentAndChangesNothing) {
  TempDir dir;
  lm::server::AppState state;
  // The parent folder does not exist, so the save fails.
  state.history_path = std::make_shared<const fs::path>(dir.path / "missing-folder" / "h.json");
  state.history->records.push_back(Record{});
  testing::internal::CaptureStderr();
  state.save();
  // A failed save prints nothing, keeps the records in memory, and does not create the missing
  // folder.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(state.history->records.size(), 1u);
  EXPECT_FALSE(fs::exists(dir.path / "missing-folder"));
}

TEST(HistorySave, ConcurrentSavesLeaveACompleteFile) {
  TempDir dir;
  lm::server::AppState state;
  state.history_path = std::make_shared<const fs::path>(dir.path / "h.json");
  std::vector<std::thread> threads;
  // Four threads each push ten records under history->mutex and call save() after releasing the
  // lock. The file left behind must parse, hold all 40 records, and be the directory's only entry.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&state, t] {
      for (int i = 0; i < 10; ++i) {
        {
          std::lock_guard lock(state.history->mutex);
          Record r;
          r.id = static_cast<std::uint64_t>(t * 100 + i);
          state.history->records.push_back(r);
        }
        state.save();
      }
    });
  for (auto& th : threads) th.join();
  auto back = lm::server::parse_history(slurp(dir.path / "h.json"));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->size(), 40u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1);
}

}  // namespace
