#pragma once
// The history file: loading at start-up and the JSON layouts of Record.

#include "server/record.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace lm::server {

// Loads the history file. A missing file gives an empty list. A file that
// exists but cannot be loaded is kept under a new name (one line on stderr
// says where) and the list starts empty.
std::vector<Record> load_history(const std::filesystem::path& path);

// JSON forms of a Record: all sixteen members in declaration order.
std::string record_json_compact(const Record& r);
std::string history_json_pretty(const std::vector<Record>& records);

}  // namespace lm::server
