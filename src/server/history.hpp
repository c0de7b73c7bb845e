#pragma once
// The history file: loading at start-up and the JSON layouts of Record.

#include "common/error.hpp"
#include "server/record.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lm::server {

// Loads the history file. A missing file gives an empty list. A file that
// exists but cannot be loaded is kept under a new name (one line on stderr
// says where) and the list starts empty.
std::vector<Record> load_history(const std::filesystem::path& path);

// JSON forms of a Record: all sixteen members in declaration order.
std::string record_json_compact(const Record& r);
std::string history_json_pretty(const std::vector<Record>& records);

// Replaces the file at `path` with `text` so that a crash at any moment
// leaves either the old or the new complete file. False when it failed.
bool write_history_file(const std::filesystem::path& path, std::string_view text);

// The history file's text as records: an array of Record objects with every
// required member of the right kind, optional members absent or null, other
// members ignored, no member repeated. The error says what did not fit.
Expected<std::vector<Record>> parse_history(std::string_view text);
Expected<Record> record_from_json(const nlohmann::json& j);

}  // namespace lm::server
