#include "registers.hpp"

#include <fstream>
#include <vector>

#include "util.hpp"

namespace kalsrv {

std::optional<std::string> register_setting(const std::filesystem::path& csv,
                                            const std::string& store,
                                            const std::string& reg, Log& log) {
  std::ifstream in(csv, std::ios::binary);
  if (!in) {
    log.warn_once("caixas.csv missing", "cannot read " + csv.string() +
                                            ": every register gets an empty settings packet");
    return std::nullopt;
  }
  const std::string want_store = trim(store), want_reg = trim(reg);
  std::optional<std::string> best;
  int best_rank = -1;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      size_t semi = t.find(';', start);
      f.push_back(trim(t.substr(start, semi == std::string::npos ? std::string::npos : semi - start)));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    if (f.size() != 3 || f[0].empty() || f[1].empty() || (f[2] != "S" && f[2] != "N")) {
      log.warn_once("caixas.csv:" + t, "caixas.csv line " + std::to_string(number) +
                                           " is not store;register;S|N and is ignored: " +
                                           printable(t));
      continue;
    }
    bool store_any = f[0] == "*", reg_any = f[1] == "*";
    if ((!store_any && f[0] != want_store) || (!reg_any && f[1] != want_reg)) continue;
    int rank = (store_any ? 0 : 2) + (reg_any ? 0 : 1);
    if (rank > best_rank) {
      best_rank = rank;
      best = f[2];
    }
  }
  return best;
}

}  // namespace kalsrv
