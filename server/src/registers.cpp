/*
 * Reads the semicolon-separated register settings afresh on each call. Both public functions send
 * every line through split_line() and well_formed(): register_file_problems() collects the
 * malformed lines, while register_setting() logs each distinct one once and keeps the best match
 * for a store and register. No state is held between calls apart from the log's memory of what it
 * has warned about.
 */
#include "registers.hpp"

#include <fstream>
#include <vector>

#include "util.hpp"

namespace kalsrv {

namespace {

// Splits a caixas.csv line into its fields; false for a comment or blank.
bool split_line(std::string line, int number, std::vector<std::string>& f, std::string& text) {
    // A UTF-8 byte order mark can only open the file; left in place it would become part of the
    // first store code or hide a "#".
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    text = trim(line);
    f.clear();
    if (text.empty() || text[0] == '#') return false;
    size_t start = 0;
    for (;;) {
        size_t semi = text.find(';', start);
        // The last field runs to the end of the text, so "1;2;S;" gives four fields, the last one
        // empty, and is malformed.
        f.push_back(trim(text.substr(start, semi == std::string::npos ? std::string::npos : semi - start)));
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    return true;
}

bool well_formed(const std::vector<std::string>& f) {
    return f.size() == 3 && !f[0].empty() && !f[1].empty() && (f[2] == "S" || f[2] == "N");
}

std::string bad_line(int number, const std::string& text) {
    return "caixas.csv line " + std::to_string(number) +
           " is not store;register;S|N and is ignored: " + printable(text);
}

}  // namespace

std::vector<std::string> register_file_problems(const std::filesystem::path& csv) {
    std::vector<std::string> out;
    std::ifstream in(csv, std::ios::binary);
    if (!in) return {"cannot read " + csv.string() + ": every register gets an empty settings packet"};
    std::string line, text;
    std::vector<std::string> f;
    for (int number = 1; std::getline(in, line); ++number)
        if (split_line(line, number, f, text) && !well_formed(f)) out.push_back(bad_line(number, text));
    return out;
}

std::optional<std::string> register_setting(const std::filesystem::path& csv, const std::string& store,
                                            const std::string& reg, Log& log) {
    std::ifstream in(csv, std::ios::binary);
    if (!in) {
        log.warn_once("caixas.csv missing",
                      "cannot read " + csv.string() + ": every register gets an empty settings packet");
        return std::nullopt;
    }
    const std::string want_store = trim(store), want_reg = trim(reg);
    std::optional<std::string> best;
    int best_rank = -1;
    std::string line, t;
    std::vector<std::string> f;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!split_line(line, number, f, t)) continue;
        if (!well_formed(f)) {
            log.warn_once("caixas.csv:" + t, bad_line(number, t));
            continue;
        }
        bool store_any = f[0] == "*", reg_any = f[1] == "*";
        if ((!store_any && f[0] != want_store) || (!reg_any && f[1] != want_reg)) continue;
        // An exact store counts 2 and an exact register 1. For store 5, register 3, the line
        // "5;*;N" (2) beats "*;3;S" (1), and "5;3;S" (3) beats both. The strict comparison below
        // keeps the first of equal ranks.
        int rank = (store_any ? 0 : 2) + (reg_any ? 0 : 1);
        if (rank > best_rank) {
            best_rank = rank;
            best = f[2];
        }
    }
    return best;
}

}  // namespace kalsrv
