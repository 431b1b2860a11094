#pragma once
// Writes small client-dataset files, binary and XML, for the tests: the
// register's identity files and damaged or unusual variants of them.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cdsfile {

// Type words: the low half is the size, the high half the type.
constexpr std::uint32_t TypeWord(std::uint16_t size, std::uint16_t type) {
    return static_cast<std::uint32_t>(size) | (static_cast<std::uint32_t>(type) << 16);
}
constexpr std::uint32_t kShortText = TypeWord(1, 0x49);  // ANSI string, 1-byte length prefix
constexpr std::uint32_t kWideText = TypeWord(2, 0x4A);   // UTF-16 string, 2-byte length prefix
constexpr std::uint32_t kInt32 = TypeWord(4, 0x01);
constexpr std::uint32_t kFloat = TypeWord(8, 0x04);
constexpr std::uint32_t kMemo = TypeWord(4, 0x4B);
constexpr std::uint32_t kInt32Array = TypeWord(4, 0x81);

inline std::string Le(std::uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

struct Param {
    std::string name;
    std::uint32_t type;
    std::string value;  // as stored: with its length prefix or count
};

struct Field {
    Field(std::string n, std::uint32_t t = kShortText, std::vector<Param> p = {})
        : name(std::move(n)), type(t), params(std::move(p)) {}
    std::string name;
    std::uint32_t type;
    std::vector<Param> params;
};

enum class Cell { Value, Null, NotChanged };
struct Value {
    Cell kind = Cell::Value;
    std::string bytes;  // as stored: with its length prefix
};
inline Value Text(const std::string& s) { return {Cell::Value, Le(s.size(), 1) + s}; }
inline Value Wide(const std::u16string& s) {
    std::string b;
    for (char16_t c : s) b += Le(c, 2);
    return {Cell::Value, Le(b.size(), 2) + b};
}
inline Value Int32(std::int32_t v) { return {Cell::Value, Le(static_cast<std::uint32_t>(v), 4)}; }
inline Value Null() { return {Cell::Null, {}}; }
inline Value NotChanged() { return {Cell::NotChanged, {}}; }

struct Row {
    std::uint8_t status = 0;
    std::vector<Value> values;
};

struct Binary {
    std::uint16_t major = 2;
    std::vector<Field> fields;
    std::vector<Param> packetParams = {{"CHANGE_LOG", kInt32Array, Le(0, 4)}, {"LCID", kInt32, Le(1046, 4)}};
    std::vector<Row> rows;
    std::string beforeRows;  // bytes a later version might put there (skipped by the first-row offset)

    std::string Bytes() const {
        std::string meta;
        for (const auto& f : fields) {
            meta += Le(f.name.size(), 1) + f.name + Le(f.type, 4) + Le(0, 2) + Le(f.params.size(), 2);
            for (const auto& p : f.params) meta += Le(p.name.size(), 1) + p.name + Le(p.type, 4) + p.value;
        }
        meta += Le(packetParams.size(), 2);
        for (const auto& p : packetParams) meta += Le(p.name.size(), 1) + p.name + Le(p.type, 4) + p.value;
        meta += beforeRows;
        std::string data;
        for (const auto& r : rows) {
            std::string flags((fields.size() + 3) / 4, '\0'), values;
            for (std::size_t k = 0; k < r.values.size(); ++k) {
                const Value& v = r.values[k];
                if (v.kind == Cell::Null) flags[k / 4] = static_cast<char>(flags[k / 4] | (1 << (2 * (k % 4))));
                if (v.kind == Cell::NotChanged) flags[k / 4] = static_cast<char>(flags[k / 4] | (2 << (2 * (k % 4))));
                if (v.kind == Cell::Value) values += v.bytes;
            }
            data += static_cast<char>(r.status) + flags + values;
        }
        const std::size_t firstRow = 24 + meta.size();
        return std::string("\x96\x19\xE0\xBD", 4) + Le(major, 2) + Le(0, 2) + Le(24, 4) + Le(fields.size(), 2) +
               Le(rows.size(), 4) + Le(3, 4) + Le(firstRow, 2) + meta + data;
    }
};

// The register's identity in the binary form: one record.
inline std::string IdentityBinary(const std::string& filial, const std::string& caixa) {
    Binary b;
    b.fields = {{"CDFILIAL"}, {"CDCAIXA"}};
    b.rows = {{0, {Text(filial), Text(caixa)}}};
    return b.Bytes();
}

// The same in the XML form.
inline std::string IdentityXml(const std::string& filial, const std::string& caixa) {
    return "<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
           "<FIELD attrname=\"CDFILIAL\" fieldtype=\"string\" WIDTH=\"4\"/>"
           "<FIELD attrname=\"CDCAIXA\" fieldtype=\"string\" WIDTH=\"3\"/></FIELDS><PARAMS/></METADATA>"
           "<ROWDATA><ROW CDFILIAL=\"" +
           filial + "\" CDCAIXA=\"" + caixa + "\"/></ROWDATA></DATAPACKET>";
}

}  // namespace cdsfile
