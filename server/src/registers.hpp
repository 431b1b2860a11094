// caixas.csv: which registers take peripheral updates (IDBAIXAPERIF).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "log.hpp"

namespace kalsrv {

// Lines "store;register;S|N"; "*" in a field matches any code. The most
// specific line wins (store and register, then store, then register, then
// "*;*"), the first of equals. Blank lines and lines starting with "#" are
// passed over; malformed lines are warned about and passed over. Read on
// every call so edits apply at once. nullopt when no line matches (or the
// file is missing).
std::optional<std::string> register_setting(const std::filesystem::path& csv, const std::string& store,
                                            const std::string& reg, Log& log);

// Every malformed line of the file.
std::vector<std::string> register_file_problems(const std::filesystem::path& csv);

}  // namespace kalsrv
