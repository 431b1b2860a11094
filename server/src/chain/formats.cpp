/*
 * Reads, checks and writes the JSON documents of the chain, the manifest and the channel, and
 * signs and verifies them. The parsers throw FormatError at the first rule broken, so a Manifest
 * or Channel they return has met all of them; the printers check nothing and rely on that. The
 * functions whose names end in _problem return an empty string for a good value and otherwise a
 * phrase for the message. A signature covers the exact bytes of a document, so verify_document
 * must be given the text as fetched, not one printed again.
 */
#include "chain/formats.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "release.hpp"
#include "signing.hpp"
#include "util.hpp"

namespace kalsrv::chain {

namespace {

using ojson = nlohmann::ordered_json;

// Turns the library's parse errors into FormatError, the one type callers have to catch. The
// ordered JSON type keeps fields in the order they are added, which the printers below depend on.
ojson parse_object(std::string_view text, const char* what) {
    ojson j;
    try {
        j = ojson::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw FormatError(std::string(what) + " is not JSON: " + e.what());
    }
    if (!j.is_object()) throw FormatError(std::string(what) + " is not a JSON object");
    return j;
}

// Every key present and nothing else: a document is signed whole, and a key
// this version does not know means a head office it does not understand.
void expect_keys(const ojson& j, std::initializer_list<const char*> keys, const std::string& where) {
    for (const char* k : keys)
        if (!j.contains(k)) throw FormatError(where + ": \"" + k + "\" is missing");
    for (const auto& item : j.items()) {
        const std::string& k = item.key();
        // Compares text, since one side is a std::string; comparing two char pointers would test
        // addresses.
        if (std::find_if(keys.begin(), keys.end(), [&](const char* n) { return k == n; }) == keys.end())
            throw FormatError(where + ": unknown field \"" + printable(k) + "\"");
    }
}

// To be called after expect_keys: for a missing key, at() would throw the library's own exception
// and not a FormatError.
std::string text_of(const ojson& j, const char* key, const std::string& where) {
    const auto& v = j.at(key);
    if (!v.is_string()) throw FormatError(where + ": \"" + key + "\" is not a text");
    return v.get<std::string>();
}

// The parser marks only whole numbers without a sign as unsigned, so -1, 1.0 and numbers too large
// for 64 bits are refused and not rounded or wrapped.
std::uint64_t count_of(const ojson& j, const char* key, const std::string& where) {
    const auto& v = j.at(key);
    if (!v.is_number_unsigned()) throw FormatError(where + ": \"" + key + "\" is not a whole number of 0 or more");
    return v.get<std::uint64_t>();
}

// The reference points into j, so j must outlive the loop over it.
const ojson& array_of(const ojson& j, const char* key, const std::string& where) {
    const auto& v = j.at(key);
    if (!v.is_array()) throw FormatError(where + ": \"" + key + "\" is not a list");
    return v;
}

// Spelled out as ASCII ranges, so the locale has no say and accented letters are refused. An empty
// text passes, so callers check the length themselves.
bool all_of_chars(std::string_view s, std::string_view allowed_extra) {
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               allowed_extra.find(c) != std::string_view::npos;
    });
}

// An empty text passes here too; both callers fix the length first.
bool is_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Makes no checks of its own: callers pass at most four characters already known to be digits, so
// it can neither overflow nor go negative. "2024" runs through 2, 20, 202 and 2024.
int num(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// Seconds since the epoch of a UTC date and time; throws unless real.
std::time_t utc_time(int y, int mo, int d, int h, int mi, int s, std::string_view text) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year and 2100 is not, so 29 February 2100 is refused although the year is in
    // range.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is tested before it indexes kDays, and the chain of conditions stops there if it
    // is wrong. Hours, minutes and seconds need only an upper limit, as num gives no negative
    // value; a leap second, 60, is refused.
    if (y < 1980 || y > 2107 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap) || h > 23 ||
        mi > 59 || s > 59)
        throw FormatError("\"" + printable(text) + "\" is not a real date and time from 1980 to 2107");
    std::tm tm{};
    // The struct counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    // timegm reads the fields as UTC, whatever time zone the server is set to.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// Upper case is refused because digests are compared as plain text elsewhere.
std::string sha256_problem(std::string_view s) {
    if (s.size() != 64 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return "is not 64 lower-case hex digits";
    return {};
}

bool is_folder(std::string_view f) {
    for (Area a : kAreas)
        if (area_folder(a) == f) return true;
    return false;
}

// The place of the folder in kAreas, used only for sorting; a folder not found there ranks after
// all the others.
int folder_rank(std::string_view f) {
    int i = 0;
    for (Area a : kAreas) {
        if (area_folder(a) == f) return i;
        ++i;
    }
    return i;
}

// Strict handling makes the library throw on text that is not valid UTF-8, where the other modes
// would replace or drop bytes unnoticed. The closing newline belongs to the bytes that get signed.
std::string dump(const ojson& j) { return j.dump(1, ' ', false, nlohmann::json::error_handler_t::strict) + "\n"; }

}  // namespace

std::string release_id_problem(std::string_view id) {
    if (id.empty() || id.size() > 64) return "a release id has 1 to 64 characters";
    if (!all_of_chars(id, "._-")) return "a release id holds only letters, digits, '.', '_' and '-'";
    // Ids are used as folder names, and this keeps out "." and "..", which the character test
    // alone would let through.
    if (id.front() == '.') return "a release id does not start with '.'";
    return {};
}

// Tighter than a release id: no dots, and half the length.
std::string store_code_problem(std::string_view code) {
    if (code.empty() || code.size() > 32) return "a store code has 1 to 32 characters";
    if (!all_of_chars(code, "_-")) return "a store code holds only letters, digits, '_' and '-'";
    return {};
}

// Writes the form that parse_utc_text reads, but without its limit on years: time 0 gives
// 1970-01-01T00:00:00Z, which the parser refuses as earlier than 1980.
std::string utc_text(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The length is tested first, which makes the fixed positions and the substrings after it valid.
// Spaces, fractions of a second and offsets such as +00:00 do not fit the form and are refused.
std::time_t parse_utc_text(std::string_view t) {
    // YYYY-MM-DDThh:mm:ssZ
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z' ||
        !is_digits(t.substr(0, 4)) || !is_digits(t.substr(5, 2)) || !is_digits(t.substr(8, 2)) ||
        !is_digits(t.substr(11, 2)) || !is_digits(t.substr(14, 2)) || !is_digits(t.substr(17, 2)))
        throw FormatError("\"" + printable(t) + "\" is not a UTC time of the form YYYY-MM-DDThh:mm:ssZ");
    return utc_time(num(t.substr(0, 4)), num(t.substr(5, 2)), num(t.substr(8, 2)), num(t.substr(11, 2)),
                    num(t.substr(14, 2)), num(t.substr(17, 2)), t);
}

std::string chain_stamp(std::time_t t, bool even) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Clears the lowest bit, so 37 becomes 36 and 36 stays. It only rounds down, so the minute
    // never changes: 2024-03-05 10:20:37 gives 20240305102036.
    if (even) tm.tm_sec &= ~1;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    return buf;
}

// Reads back what chain_stamp writes. Odd seconds are accepted, whether or not the stamp was made
// even.
std::time_t chain_stamp_time(std::string_view s) {
    if (s.size() != 14 || !is_digits(s)) throw FormatError("stamp \"" + printable(s) + "\" is not 14 digits");
    return utc_time(num(s.substr(0, 4)), num(s.substr(4, 2)), num(s.substr(6, 2)), num(s.substr(8, 2)),
                    num(s.substr(10, 2)), num(s.substr(12, 2)), s);
}

// Checks run from the whole to the single file, and messages name a file by its position, counted
// from 0. An empty list of files is accepted.
Manifest parse_manifest(std::string_view text) {
    const ojson j = parse_object(text, "manifest");
    expect_keys(j, {"release", "created", "files"}, "manifest");
    Manifest m;
    m.release = text_of(j, "release", "manifest");
    if (auto p = release_id_problem(m.release); !p.empty())
        throw FormatError("manifest: release \"" + printable(m.release) + "\": " + p);
    m.created = text_of(j, "created", "manifest");
    // Called only for its exception; the time is kept as text, so printing gives back the same
    // characters.
    parse_utc_text(m.created);
    std::set<std::string> seen;  // folder + lower-cased name: registers match names without regard to case
    size_t i = 0;
    for (const auto& f : array_of(j, "files", "manifest")) {
        const std::string where = "manifest: file " + std::to_string(i++);
        if (!f.is_object()) throw FormatError(where + " is not an object");
        expect_keys(f, {"folder", "name", "stamp", "size", "sha256"}, where);
        ManifestFile mf{text_of(f, "folder", where), text_of(f, "name", where), text_of(f, "stamp", where),
                        count_of(f, "size", where), text_of(f, "sha256", where)};
        if (!is_folder(mf.folder)) throw FormatError(where + ": unknown folder \"" + printable(mf.folder) + "\"");
        // Taken before the name is known to be long enough, hence the guard: without it, a name of
        // 3 characters would make the subtraction wrap around.
        const std::string_view base = std::string_view(mf.name).substr(0, mf.name.size() >= 4 ? mf.name.size() - 4 : 0);
        // The length test also refuses a bare ".zip", which has the right ending but no name
        // before it. The ending is matched in lower case only.
        if (mf.name.size() <= 4 || mf.name.compare(mf.name.size() - 4, 4, ".zip") != 0)
            throw FormatError(where + ": name \"" + printable(mf.name) + "\" is not NAME.zip");
        if (auto p = name_problem(base); !p.empty())
            throw FormatError(where + ": name \"" + printable(mf.name) + "\": " + p);
        try {
            chain_stamp_time(mf.stamp);
        } catch (const FormatError& e) {
            throw FormatError(where + ": " + e.what());
        }
        if (auto p = sha256_problem(mf.sha256); !p.empty()) throw FormatError(where + ": sha256 " + p);
        // "Caixa.zip" and "caixa.zip" in one folder count as the same file, while the same name in
        // two folders is allowed.
        if (!seen.insert(mf.folder + "/" + lower_ascii(mf.name)).second)
            throw FormatError(where + ": " + mf.folder + "/" + printable(mf.name) + " is listed twice");
        m.files.push_back(std::move(mf));
    }
    return m;
}

// Sorts a copy by folder and then by the bytes of the name, so the same files print as the same
// text, and so get the same digest, in whatever order they were gathered.
std::string print_manifest(const Manifest& m) {
    std::vector<ManifestFile> files = m.files;
    std::sort(files.begin(), files.end(), [](const ManifestFile& a, const ManifestFile& b) {
        const int ra = folder_rank(a.folder), rb = folder_rank(b.folder);
        return ra != rb ? ra < rb : a.name < b.name;
    });
    ojson j;
    j["release"] = m.release;
    j["created"] = m.created;
    j["files"] = ojson::array();
    for (const auto& f : files)
        j["files"].push_back(
            {{"folder", f.folder}, {"name", f.name}, {"stamp", f.stamp}, {"size", f.size}, {"sha256", f.sha256}});
    return dump(j);
}

Channel parse_channel(std::string_view text) {
    const ojson j = parse_object(text, "channel");
    expect_keys(j, {"serial", "expires", "halted", "rings"}, "channel");
    Channel c;
    c.serial = count_of(j, "serial", "channel");
    c.expires = text_of(j, "expires", "channel");
    parse_utc_text(c.expires);
    if (!j.at("halted").is_boolean()) throw FormatError("channel: \"halted\" is not true or false");
    c.halted = j.at("halted").get<bool>();
    // Both sets span the whole channel, so a store code may occur only once in it, even within a
    // single ring.
    std::set<std::string> names, stores;
    const auto& rings = array_of(j, "rings", "channel");
    if (rings.empty()) throw FormatError("channel: no rings");
    size_t i = 0;
    for (const auto& r : rings) {
        const std::string where = "channel: ring " + std::to_string(i++);
        if (!r.is_object()) throw FormatError(where + " is not an object");
        expect_keys(r, {"name", "stores", "release"}, where);
        Ring ring;
        ring.name = text_of(r, "name", where);
        if (ring.name.empty() || ring.name.size() > 64 || !all_of_chars(ring.name, "._-"))
            throw FormatError(where + ": name \"" + printable(ring.name) +
                              "\" is not 1 to 64 letters, digits, '.', '_' or '-'");
        if (!names.insert(ring.name).second) throw FormatError(where + ": ring name " + ring.name + " is used twice");
        for (const auto& s : array_of(r, "stores", where)) {
            if (!s.is_string()) throw FormatError(where + " (" + ring.name + "): a store code is not a text");
            std::string code = s.get<std::string>();
            if (auto p = store_code_problem(code); !p.empty())
                throw FormatError(where + " (" + ring.name + "): store \"" + printable(code) + "\": " + p);
            if (!stores.insert(code).second)
                throw FormatError(where + " (" + ring.name + "): store " + code + " is in two rings");
            ring.stores.push_back(std::move(code));
        }
        // The counter was already raised when the message prefix was made, so it equals the size
        // on the last ring: of three rings only the third, where it is 3, may leave its stores
        // empty.
        if (ring.stores.empty() && i != rings.size())
            throw FormatError(where + " (" + ring.name + "): only the last ring may take all other stores");
        ring.release = text_of(r, "release", where);
        if (auto p = release_id_problem(ring.release); !p.empty())
            throw FormatError(where + " (" + ring.name + "): release \"" + printable(ring.release) + "\": " + p);
        c.rings.push_back(std::move(ring));
    }
    return c;
}

// The rings keep their order, unlike the files of a manifest, because the place of the one without
// stores matters when the text is read back.
std::string print_channel(const Channel& c) {
    ojson j;
    j["serial"] = c.serial;
    j["expires"] = c.expires;
    j["halted"] = c.halted;
    j["rings"] = ojson::array();
    for (const auto& r : c.rings)
        j["rings"].push_back({{"name", r.name}, {"stores", r.stores}, {"release", r.release}});
    return dump(j);
}

// A ring that lists the store wins over one without stores, wherever that stands; null means
// neither was found. Codes are compared with regard to case. The pointer leads into c, so it is
// good only as long as that channel exists and its rings are not changed.
const Ring* ring_for_store(const Channel& c, std::string_view store_code) {
    const Ring* others = nullptr;
    for (const auto& r : c.rings) {
        if (r.stores.empty()) {
            if (!others) others = &r;
            continue;
        }
        if (std::find(r.stores.begin(), r.stores.end(), store_code) != r.stores.end()) return &r;
    }
    return others;
}

// The exact text that gets signed. Signing and verifying both build it here, so a change to its
// first line or its newlines would make the signatures already given fail.
std::string document_statement(std::string_view sha256_hex) {
    std::string s = "KALDOC1\n";
    s += sha256_hex;
    s += '\n';
    return s;
}

// The key signs the digest inside the statement and not the document itself, and the digest is
// stored next to the signature.
std::string sign_document(const Signer& signer, std::string_view bytes) {
    const auto digest = sha256(bytes);
    const std::string hex = to_hex(digest.data(), digest.size());
    ojson j;
    j["sha256"] = hex;
    j["signature"] = signer.sign(document_statement(hex));
    return dump(j);
}

void verify_document(const Verifier& pubkey, std::string_view bytes, std::string_view sig_text) {
    const ojson j = parse_object(sig_text, "signature");
    expect_keys(j, {"sha256", "signature"}, "signature");
    const std::string hex = text_of(j, "sha256", "signature");
    const std::string sig = text_of(j, "signature", "signature");
    if (auto p = sha256_problem(hex); !p.empty()) throw FormatError("signature: sha256 " + p);
    const auto digest = sha256(bytes);
    // The signature proves only the digest written beside it. Without this comparison the .sig of
    // one document would pass for any other.
    if (to_hex(digest.data(), digest.size()) != hex)
        throw FormatError("the document is not the one signed (its SHA-256 differs)");
    // Reached only when the digest fits, so this message points to the key or the signature and
    // not to a changed document.
    if (!pubkey.verify(document_statement(hex), sig))
        throw FormatError("the signature does not verify with the release's public key");
}

}  // namespace kalsrv::chain
