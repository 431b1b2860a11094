/*
 * Reads a client dataset file and returns its field names and the first current record, with the
 * values as text. ReadDataSetFile resets the work counter and calls Read, which chooses ReadBinary
 * by the signature and otherwise XmlReader. Both walk the rows in file order, because a modified
 * row takes its unchanged values from the original row that precedes it. Malformed input ends in a
 * DataSetFileError thrown by Fail.
 */
#include "platform/DataSetFile.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

using Values = std::vector<std::optional<std::string>>;

// What the current read has examined or copied (see ReadDataSetFile).
thread_local std::uint64_t tWork = 0;

[[noreturn]] void Fail(const std::string& what) { throw DataSetFileError(what); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends one code point. Surrogates and values above 0x10FFFF are replaced by U+FFFD, so the
// bytes added are always well-formed UTF-8.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+00E9 gives C3 A9: the upper bits (3) go into the lead byte and the low six (0x29) into
        // the next.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Little-endian UTF-16 code units to UTF-8; an odd last byte is dropped.
std::string Utf16ToUtf8(const std::string& bytes) {
    std::string out;
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                          (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t u = unit(i);
        // Only a high half followed by a low half is joined. A lone half falls through to
        // AppendUtf8 and becomes U+FFFD.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        }
        AppendUtf8(out, u);
    }
    return out;
}

// ---------------------------------------------------------------- binary form

constexpr unsigned char kSignature[4] = {0x96, 0x19, 0xE0, 0xBD};
// What ReadBinary takes from the start: signature 4, version 4, header size 4, columns 2, rows 4,
// flags 4 and first row offset 2.
constexpr std::size_t kHeaderSize = 24;
// Flag bits of TypeWord::type; they lie above the six bits that Base returns.
constexpr std::uint16_t kVarying = 0x40, kArray = 0x80, kComposite = 0x100, kNested = 0x400;
constexpr std::uint32_t kHasMetadata = 1, kFirstRowOffsetValid = 2;
// Row states that are not a record of the dataset: original image, deleted, unused.
constexpr std::uint8_t kNotARecord = 0x01 | 0x02 | 0x20;
// Also part of kNotARecord: such a row is remembered for the modified row after it but is not
// returned itself.
constexpr std::uint8_t kOriginal = 0x01;

// Bounds-checked reader over the file. Each method that moves pos_ calls Need first, so pos_ never
// passes the end and Remaining cannot wrap. The constructor does not check its position, so the
// caller must pass one within bytes; bytes is held by reference and must outlive the cursor.
class Cursor {
public:
    Cursor(const std::string& bytes, std::size_t pos) : b_(bytes), pos_(pos) {}
    std::size_t Pos() const { return pos_; }
    std::size_t Remaining() const { return b_.size() - pos_; }
    // Compares with what remains instead of adding to pos_, so a huge length from the file cannot
    // overflow the test.
    void Need(std::uint64_t n, const char* what) const {
        if (n > Remaining()) Fail(std::string("cut short in ") + what);
    }
    // Reads a little-endian number of at most 8 bytes: 2C 01 gives 300.
    std::uint64_t Uint(unsigned size, const char* what) {
        Need(size, what);
        tWork += size;
        std::uint64_t v = 0;
        for (unsigned i = 0; i < size; ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b_[pos_ + i])) << (8 * i);
        pos_ += size;
        return v;
    }
    std::string Bytes(std::uint64_t n, const char* what) {
        Need(n, what);
        tWork += n;
        std::string s = b_.substr(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return s;
    }
    void Skip(std::uint64_t n, const char* what) {
        Need(n, what);
        tWork += n;
        pos_ += static_cast<std::size_t>(n);
    }

private:
    const std::string& b_;
    std::size_t pos_;
};

struct TypeWord {
    std::uint16_t size = 0;
    std::uint16_t type = 0;  // without the "include in delta" bit
    std::uint16_t Base() const { return type & 0x3F; }
};

// The low half of the word is the size and the high half the type. 0x00490001 gives size 1 and
// type 0x49, a varying value of base type 9 with a one-byte length.
TypeWord ReadType(Cursor& c, const char* what) {
    const auto w = static_cast<std::uint32_t>(c.Uint(4, what));
    return {static_cast<std::uint16_t>(w & 0xFFFF), static_cast<std::uint16_t>((w >> 16) & 0x7FFF)};
}

// A value as stored: size bytes, or a length prefix of size bytes and the
// data, or a count and count x size bytes.
std::string ReadValue(Cursor& c, TypeWord t, const char* what) {
    // The array flag is tested first, so it wins when the varying flag is set as well. SkipValue
    // keeps the same order.
    if (t.type & kArray) {
        const std::uint64_t count = c.Uint(4, what);
        return c.Bytes(count * t.size, what);  // at most 2^32 x 2^16: no overflow
    }
    if (t.type & kVarying) {
        // For a varying value size is the width of the length prefix, not the length of the data.
        if (t.size != 1 && t.size != 2 && t.size != 4)
            Fail(std::string("length prefix of ") + std::to_string(t.size) + " bytes in " + what);
        // With size 1 the bytes 03 41 42 43 give "ABC".
        return c.Bytes(c.Uint(t.size, what), what);
    }
    return c.Bytes(t.size, what);
}

// Must move the cursor exactly as far as ReadValue does: ReadBinary passes over values with this
// one and later reads the chosen ones with the other. A change to one layout has to be made in
// both.
void SkipValue(Cursor& c, TypeWord t, const char* what) {
    if (t.type & kArray) {
        c.Skip(c.Uint(4, what) * t.size, what);
    } else if (t.type & kVarying) {
        if (t.size != 1 && t.size != 2 && t.size != 4)
            Fail(std::string("length prefix of ") + std::to_string(t.size) + " bytes in " + what);
        c.Skip(c.Uint(t.size, what), what);
    } else {
        c.Skip(t.size, what);
    }
}

// A parameter is a length byte with that many bytes, then a type word and the value it describes.
void SkipParameter(Cursor& c, const char* what) {
    c.Skip(c.Uint(1, what), what);
    SkipValue(c, ReadType(c, what), what);
}

// Folds from the last byte down to the first. Callers pass at most 8 bytes, since more would push
// the high ones out of the result.
std::uint64_t LittleEndian(const std::string& raw) {
    std::uint64_t v = 0;
    for (std::size_t i = raw.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(raw[i]);
    return v;
}

// Turns a stored value into text. The result is nullopt for a type that is not converted here or a
// width that does not suit the type, which differs from the empty string given for a null value.
std::optional<std::string> BinaryText(const std::string& raw, TypeWord t, TextCodec& codec) {
    if (t.type & (kArray | kComposite | kNested)) return std::nullopt;
    const std::size_t n = raw.size();
    char buf[64];
    switch (t.Base()) {
        case 1:  // signed integer
            if (n != 1 && n != 2 && n != 4 && n != 8) return std::nullopt;
            {
                std::uint64_t v = LittleEndian(raw);
                // Extends the sign to 64 bits: the single byte FE is 254 with bit 7 set, and
                // becomes -2. The test n < 8 comes first because a shift by 64 would be undefined.
                if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~std::uint64_t{0} << (8 * n);
                return std::to_string(static_cast<std::int64_t>(v));
            }
        case 2:  // unsigned integer
            if (n != 1 && n != 2 && n != 4 && n != 8) return std::nullopt;
            return std::to_string(LittleEndian(raw));
        case 3:  // boolean
            if (n == 0) return std::nullopt;
            // LittleEndian holds 64 bits, so a wider value is judged by its first 8 bytes.
            return LittleEndian(raw.substr(0, n > 8 ? 8 : n)) ? "True" : "False";
        case 4:   // float
        case 27:  // single float
            if (n == 8) {
                double d;
                std::memcpy(&d, raw.data(), 8);
                // Fifteen digits print 0.1 as 0.1, where seventeen would show 0.10000000000000001.
                std::snprintf(buf, sizeof buf, "%.15g", d);
                return std::string(buf);
            }
            if (n == 4) {
                float f;
                std::memcpy(&f, raw.data(), 4);
                // Seven digits hide the noise of widening: 0.1 stored as a float prints as 0.1,
                // not 0.100000001490116.
                std::snprintf(buf, sizeof buf, "%.7g", static_cast<double>(f));
                return std::string(buf);
            }
            return std::nullopt;
        case 9: {  // ANSI string
            // Only trailing NULs are removed; trailing blanks belong to the value.
            std::string s = raw;
            while (!s.empty() && s.back() == '\0') s.pop_back();
            return s;
        }
        case 10: {  // UTF-16 string, its length counted in bytes
            // Rounds down to whole two-byte units. NULs are then trimmed in pairs, because the
            // zero high byte of a final "A" (41 00) is part of the character.
            std::string s = raw.substr(0, n & ~std::size_t{1});
            while (s.size() >= 2 && s[s.size() - 1] == '\0' && s[s.size() - 2] == '\0') s.resize(s.size() - 2);
            return codec.Utf8ToAnsi(Utf16ToUtf8(s));
        }
        default: return std::nullopt;
    }
}

// Reads the header, the field descriptions and then the rows. While walking the rows it only notes
// where values lie; text is made at the end, for the one record returned.
DataSetFile ReadBinary(const std::string& bytes, TextCodec& codec) {
    // Starts after the signature. Read has matched it, so at least 4 bytes exist.
    Cursor h(bytes, 4);
    h.Skip(4, "the header");  // version: every version is read the same way
    const std::uint64_t headerSize = h.Uint(4, "the header");
    const auto columns = static_cast<std::size_t>(h.Uint(2, "the header"));
    const std::uint64_t rowCount = h.Uint(4, "the header");
    const std::uint64_t flags = h.Uint(4, "the header");
    const std::uint64_t firstRow = h.Uint(2, "the header");
    // The upper bound is needed before the next cursor is built at headerSize, as its constructor
    // does not check.
    if (headerSize < kHeaderSize || headerSize > bytes.size())
        Fail("header size " + std::to_string(headerSize) + " out of bounds");
    // Without the descriptions the widths of the row values are unknown.
    if (!(flags & kHasMetadata)) Fail("no field descriptions");

    DataSetFile file;
    std::vector<TypeWord> types;
    Cursor c(bytes, static_cast<std::size_t>(headerSize));
    for (std::size_t i = 0; i < columns; ++i) {
        file.fields.push_back(c.Bytes(c.Uint(1, "a field description"), "a field description"));
        types.push_back(ReadType(c, "a field description"));
        c.Skip(2, "a field description");  // attributes
        for (auto n = c.Uint(2, "a field description"); n > 0; --n) SkipParameter(c, "a field parameter");
    }
    for (auto n = c.Uint(2, "the packet parameters"); n > 0; --n) SkipParameter(c, "a packet parameter");
    // Later versions may put more before the rows; the header says where they start.
    if ((flags & kFirstRowOffsetValid) && firstRow > c.Pos()) {
        // Only a jump forward gets here; an offset at or behind the current position is ignored.
        if (firstRow > bytes.size()) Fail("first row offset out of bounds");
        c.Skip(firstRow - c.Pos(), "the rows");
    }

    // A value stays where it lies in the file until the first record is known:
    // a row that keeps the original's value copies a reference, not the text,
    // so many such rows cost no more than their own bytes.
    struct Ref {
        // A Ref that is never filled in stays null and ends up as an empty string in the record.
        bool null = true;
        std::size_t at = 0, size = 0;
    };
    // Every original value starts out null, so a modified row without an original before it has
    // null for its unchanged fields.
    std::vector<Ref> original(columns), first;
    // Each field has two bits, four fields to a byte, rounded up: 5 columns need 2 bytes.
    const std::size_t flagBytes = (columns + 3) / 4;
    // Every row is read, so a file cut short anywhere is refused.
    for (std::uint64_t r = 0; r < rowCount; ++r) {
        const auto status = static_cast<std::uint8_t>(c.Uint(1, "a row"));
        const std::string fieldFlags = c.Bytes(flagBytes, "a row");
        // An empty first doubles as "no record found yet". With no columns it stays empty, and no
        // record is returned.
        const bool wanted = first.empty() && !(status & kNotARecord);
        const bool kept = first.empty() && (status & kOriginal);
        // Rows that are neither returned nor remembered get no storage; the loop below still walks
        // them to find the next row.
        std::vector<Ref> values(wanted || kept ? columns : 0);
        for (std::size_t k = 0; k < columns; ++k) {
            // Null and unchanged fields take no value bytes, so the visit itself is counted as
            // work.
            ++tWork;
            // For column 5 this takes byte 1 and shifts it by 2, leaving that field's two bits.
            const unsigned bits = (static_cast<unsigned char>(fieldFlags[k / 4]) >> (2 * (k % 4))) & 3;
            // Bit 2 means unchanged and is tested before bit 1, which means null. In both cases
            // the row holds no bytes for the field; a value follows only when neither is set.
            if (bits & 2) {
                if (!values.empty()) values[k] = original[k];  // not changed: the original row's value
            } else if (!(bits & 1)) {
                // Such values cannot be passed over with SkipValue, so the position of everything
                // after them would be lost.
                if (types[k].type & (kComposite | kNested))
                    Fail("field " + file.fields[k] + " holds nested values, which are not read");
                const std::size_t at = c.Pos();
                SkipValue(c, types[k], "a row");
                if (!values.empty()) values[k] = {false, at, c.Pos() - at};
            }
        }
        // A row is never both kept and wanted, because kNotARecord includes kOriginal. A later
        // original replaces the earlier one.
        if (kept) original = values;
        if (wanted) first = std::move(values);
    }
    if (!first.empty()) {
        Values record(columns);
        for (std::size_t k = 0; k < columns; ++k) {
            if (first[k].null) {
                record[k] = std::string();
                continue;
            }
            // SkipValue has already passed over these bytes, so reading them again from the noted
            // position stays in bounds.
            Cursor v(bytes, first[k].at);
            record[k] = BinaryText(ReadValue(v, types[k], "a row"), types[k], codec);
        }
        file.firstRecord = std::move(record);
    }
    return file;
}

// ------------------------------------------------------------------- XML form

struct Attribute {
    std::string name, value;
};

// Walks the tags once from front to back, with pos_ as the position that the helpers share and
// advance. Text between tags is passed over, since fields and rows are taken from attributes. The
// text is held by reference and must outlive the reader.
class XmlReader {
public:
    XmlReader(const std::string& text, bool utf8, TextCodec& codec) : s_(text), utf8_(utf8), codec_(codec) {}

    DataSetFile Read() {
        DataSetFile file;
        std::vector<std::string> attrNames;  // the attribute of each field in a row
        std::vector<std::string> stack;
        Values original;
        bool sawRoot = false, rootClosed = false;
        for (;;) {
            const std::size_t lt = s_.find('<', pos_);
            if (lt == std::string::npos) break;
            tWork += lt - pos_ + 1;
            pos_ = lt;
            // The longer openings are tried before "<!", which would match them too and end a
            // comment at the first '>' inside it.
            if (Starts("<?")) {
                SkipPast("?>");
            } else if (Starts("<!--")) {
                SkipPast("-->");
            } else if (Starts("<![CDATA[")) {
                SkipPast("]]>");
            } else if (Starts("<!")) {
                SkipPast(">");
            } else if (Starts("</")) {
                pos_ += 2;
                const std::string name = Name();
                SkipBlanks();
                Expect('>');
                // An end tag must close the innermost open element, so crossed or surplus end tags
                // are refused.
                if (stack.empty() || stack.back() != name) Fail("end tag </" + name + "> does not match");
                stack.pop_back();
                if (stack.empty()) rootClosed = true;
            } else {
                ++pos_;
                const std::string name = Name();
                std::vector<Attribute> attrs;
                bool empty = false;
                for (;;) {
                    SkipBlanks();
                    if (Starts("/>")) {
                        pos_ += 2;
                        empty = true;
                        break;
                    }
                    if (Starts(">")) {
                        ++pos_;
                        break;
                    }
                    attrs.push_back(ReadAttribute());
                }
                // An empty stack means this is the root, as the loop ends once the root has
                // closed.
                if (stack.empty()) {
                    if (name != "DATAPACKET") Fail("root element <" + name + "> is not DATAPACKET");
                    sawRoot = true;
                }
                // The stack holds the ancestors only; the element itself is pushed further down,
                // after it has been handled.
                if (Path(stack, {"DATAPACKET", "METADATA", "FIELDS"}) && name == "FIELD") {
                    const std::string* attrName = Find(attrs, "attrname");
                    if (!attrName) Fail("a field without attrname");
                    const std::string* fieldName = Find(attrs, "fieldname");
                    // fieldname, when present, is the name reported, while the rows are still
                    // searched by attrname. With attrname F1 and fieldname "Full name" the caller
                    // sees "Full name" and the value comes from F1.
                    file.fields.push_back(fieldName ? *fieldName : *attrName);
                    attrNames.push_back(*attrName);
                } else if (Path(stack, {"DATAPACKET", "ROWDATA"}) && name == "ROW") {
                    const std::string* stateText = Find(attrs, "RowState");
                    // A missing RowState, or one that does not start with a number, counts as 0,
                    // an ordinary record.
                    const int state = stateText ? static_cast<int>(std::strtol(stateText->c_str(), nullptr, 10)) : 0;
                    // Keeps original as long as the field list, so original[k] below stays in
                    // range even before any original row was seen.
                    if (original.size() != attrNames.size()) original.assign(attrNames.size(), std::string());
                    Values values(attrNames.size());
                    for (std::size_t k = 0; k < attrNames.size(); ++k) {
                        const std::string* v = Find(attrs, attrNames[k]);
                        // A modified row carries what changed; the rest is the original's.
                        values[k] = v ? *v : (state & 8) ? original[k] : std::string();
                    }
                    // With rows of RowState 1 and then 8, the first is stored here and the second
                    // becomes the record, completed from it.
                    if (state & kOriginal) original = values;
                    // Reading goes on after the record is found, so a file cut short later is
                    // still refused.
                    if (!(state & kNotARecord) && !file.firstRecord) file.firstRecord = std::move(values);
                }
                // An empty element has no end tag to pop it, so it must not be pushed.
                if (!empty) stack.push_back(name);
                if (empty && stack.empty()) rootClosed = true;
            }
            // Whatever follows the end of the root is not examined.
            if (rootClosed) break;
        }
        if (!sawRoot) Fail("no DATAPACKET element");
        if (!rootClosed) Fail("cut short before </DATAPACKET>");
        return file;
    }

private:
    // Matches the whole chain of ancestors, not just its end. Comparing the sizes first keeps the
    // index in range.
    static bool Path(const std::vector<std::string>& stack, std::initializer_list<const char*> path) {
        if (stack.size() != path.size()) return false;
        std::size_t i = 0;
        for (const char* p : path)
            if (stack[i++] != p) return false;
        return true;
    }
    // The first of several attributes with the same name wins. The pointer leads into attrs and is
    // valid only as long as that vector is unchanged.
    static const std::string* Find(const std::vector<Attribute>& attrs, const std::string& name) {
        for (const auto& a : attrs)
            if (a.name == name) return &a.value;
        return nullptr;
    }
    // Near the end compare sees fewer characters than t has and simply reports no match.
    bool Starts(const char* t) const { return s_.compare(pos_, std::strlen(t), t) == 0; }
    void SkipPast(const char* t) {
        const std::size_t at = s_.find(t, pos_);
        if (at == std::string::npos) Fail(std::string("cut short before ") + t);
        pos_ = at + std::strlen(t);
    }
    void SkipBlanks() {
        while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
    }
    void Expect(char ch) {
        if (pos_ >= s_.size()) Fail("cut short in a tag");
        if (s_[pos_] != ch) Fail(std::string("'") + ch + "' expected in a tag");
        ++pos_;
    }
    // Reads up to a blank or one of the listed delimiters. A NUL ends the name as well, because
    // strchr also finds the terminator of its list. An empty name is refused, so the attribute
    // loop always moves forward or throws.
    std::string Name() {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && !IsBlank(s_[pos_]) && !std::strchr("=/>\"'<", s_[pos_])) ++pos_;
        if (pos_ >= s_.size()) Fail("cut short in a tag");
        if (pos_ == start) Fail("a tag without a name");
        return s_.substr(start, pos_ - start);
    }
    Attribute ReadAttribute() {
        Attribute a;
        a.name = Name();
        SkipBlanks();
        Expect('=');
        SkipBlanks();
        if (pos_ >= s_.size()) Fail("cut short in a tag");
        const char quote = s_[pos_];
        if (quote != '"' && quote != '\'') Fail("attribute " + a.name + " without quotes");
        // Searches past the opening quote for the same kind, so the value may hold the other kind,
        // and a '>' inside it does not end the tag.
        const std::size_t end = s_.find(quote, ++pos_);
        if (end == std::string::npos) Fail("cut short in attribute " + a.name);
        tWork += end - pos_;
        a.value = Decode(s_.substr(pos_, end - pos_));
        pos_ = end + 1;
        return a;
    }
    static constexpr std::size_t kLongestEntity = 12;  // "&#x0010FFFF;" and the like
    // Entities and character references; the result is ANSI text.
    std::string Decode(const std::string& raw) {
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // An entity is short: its ';' is looked for in the next few characters only.
            const std::size_t semi = raw[i] == '&' ? raw.substr(i, kLongestEntity + 1).find(';') : std::string::npos;
            tWork += raw[i] == '&' ? kLongestEntity + 1 : 1;
            // An '&' with no ';' close by is kept as an ordinary character.
            if (semi == std::string::npos) {
                out += raw[i];
                continue;
            }
            // semi counts from the '&': for "&amp;" it is 4, and the three characters after the
            // '&' are the name.
            const std::string ent = raw.substr(i + 1, semi - 1);
            std::string ch;
            if (ent == "lt")
                ch = "<";
            else if (ent == "gt")
                ch = ">";
            else if (ent == "amp")
                ch = "&";
            else if (ent == "quot")
                ch = "\"";
            else if (ent == "apos")
                ch = "'";
            else if (ent.size() > 1 && ent[0] == '#') {
                const bool hex = ent[1] == 'x' || ent[1] == 'X';
                const std::string digits = ent.substr(hex ? 2 : 1);
                std::uint32_t cp = 0;
                bool ok = !digits.empty();
                for (char d : digits) {
                    const int v = d >= '0' && d <= '9'          ? d - '0'
                                  : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                                  : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                                : -1;
                    // Checking cp before multiplying keeps it within 32 bits. A value that passes
                    // the limit with its last digit, such as "&#x110000;", is left to AppendUtf8,
                    // which makes it U+FFFD.
                    if (v < 0 || cp > 0x10FFFF) ok = false;
                    if (!ok) break;
                    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
                }
                if (ok) AppendUtf8(ch, cp);
                // When the text is not UTF-8 its other characters are already ANSI, so just this
                // one is converted. In UTF-8 text it stays as it is, and the return statement
                // converts the whole.
                if (ok && !utf8_) ch = cp < 0x80 ? ch : codec_.Utf8ToAnsi(ch);
            }
            // For an unknown or malformed entity only the '&' is copied here; the rest follows
            // unchanged in the next rounds.
            if (ch.empty()) {
                out += raw[i];
                continue;
            }
            out += ch;
            // Moves to the ';', and the loop's own increment then steps over it.
            i += semi;
        }
        return utf8_ ? codec_.Utf8ToAnsi(out) : out;
    }

    const std::string& s_;
    bool utf8_;
    TextCodec& codec_;
    std::size_t pos_ = 0;
};

// Expects the declaration at the very start of the text. Letters are lowered first, so "UTF-8"
// matches, and the name has to come after "encoding".
bool DeclaresUtf8(const std::string& text) {
    if (text.compare(0, 5, "<?xml") != 0) return false;
    const std::size_t end = text.find("?>");
    std::string decl = text.substr(0, end);
    for (char& ch : decl)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    const std::size_t at = decl.find("encoding");
    return at != std::string::npos && decl.find("utf-8", at) != std::string::npos;
}

// Tries the binary signature, then the byte order marks, and last requires a '<' as the first
// character that is not blank.
DataSetFile Read(const std::string& bytes, TextCodec& codec) {
    if (bytes.empty()) Fail("empty file");
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), kSignature, 4) == 0) return ReadBinary(bytes, codec);

    std::string text = bytes;
    bool utf8 = false;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
        // The mark settles the encoding, whatever the XML declaration says.
        utf8 = true;
    } else if (text.compare(0, 2, "\xFF\xFE") == 0) {
        // After this conversion the XML reader meets UTF-8, the same as for a marked UTF-8 file.
        text = Utf16ToUtf8(text.substr(2));
        utf8 = true;
    }
    std::size_t first = 0;
    while (first < text.size() && IsBlank(text[first])) ++first;
    if (first >= text.size() || text[first] != '<') Fail("neither the binary nor the XML form of a client dataset");
    // Leading blanks must go before DeclaresUtf8 looks, as it compares the first five characters.
    text.erase(0, first);
    return XmlReader(text, utf8 || DeclaresUtf8(text), codec).Read();
}

}  // namespace

DataSetFile ReadDataSetFile(const std::string& bytes, TextCodec& codec, std::uint64_t* work) {
    // The counter belongs to the thread and would otherwise carry over from the previous read. If
    // Read throws, the caller's work value is left untouched.
    tWork = 0;
    DataSetFile file = Read(bytes, codec);
    if (work) *work = tWork;
    return file;
}

}  // namespace platform
