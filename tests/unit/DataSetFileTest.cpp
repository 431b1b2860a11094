// The reader of client-dataset files: both forms, what it tolerates, and
// damaged files, which must raise cleanly whatever their bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "DataSetFileWriter.h"
#include "Doubles.h"
#include "platform/DataSetFile.h"

namespace {

using cdsfile::Binary;
using cdsfile::Le;
using cdsfile::Text;

struct Expected {
    std::vector<std::string> fields;
    std::vector<std::string> filialCaixa;  // empty: no record
};

std::string Value(const platform::DataSetFile& f, const std::string& name) {
    for (std::size_t i = 0; i < f.fields.size(); ++i)
        if (f.fields[i] == name) return (*f.firstRecord)[i].value_or("<no text>");
    return "<no field>";
}

Binary Unusual() {
    // A later version with fields of other types and parameters of every shape.
    Binary b;
    b.major = 3;
    b.fields = {
        {"ID", cdsfile::kInt32, {{"AUTOINCVALUE", cdsfile::kInt32, Le(7, 4)}}},
        {"CDFILIAL",
         cdsfile::kShortText,
         {{"WIDTH", cdsfile::TypeWord(2, 0x02), Le(4, 2)},
          {"ORIGIN", cdsfile::TypeWord(1, 0x49) | 0x80000000u, Le(3, 1) + "T.F"}}},
        {"PRECO", cdsfile::kFloat},
        {"OBS", cdsfile::kMemo},
        {"NOME", cdsfile::kWideText},
        {"CDCAIXA", cdsfile::kShortText},
    };
    b.packetParams.push_back({"FUTURE", cdsfile::TypeWord(4, 0x81), Le(2, 4) + Le(1, 4) + Le(2, 4)});
    b.beforeRows = "later";
    double price = 2.5;
    std::string priceBytes(8, '\0');
    std::memcpy(priceBytes.data(), &price, 8);
    b.rows = {
        {2,
         {cdsfile::Int32(1),
          Text("9999"),
          {cdsfile::Cell::Value, priceBytes},
          cdsfile::Null(),
          cdsfile::Null(),
          Text("999")}},
        {1,
         {cdsfile::Int32(-2),
          Text("0001"),
          {cdsfile::Cell::Value, priceBytes},
          {cdsfile::Cell::Value, Le(5, 4) + "notas"},
          cdsfile::Wide(u"Jo\u00E3o"),
          Text("007")}},
        {8,
         {cdsfile::NotChanged(), cdsfile::NotChanged(), cdsfile::Null(), cdsfile::NotChanged(), cdsfile::NotChanged(),
          Text("008")}},
        {0, {cdsfile::Int32(3), Text("0002"), cdsfile::Null(), cdsfile::Null(), cdsfile::Null(), Text("009")}},
    };
    return b;
}

TEST(DataSetFileTest, FirstRecordOfEitherForm) {
    Binary empty;
    empty.fields = {{"CDFILIAL"}, {"CDCAIXA"}};
    Binary nullCaixa = empty;
    nullCaixa.rows = {{4, {Text("0003"), cdsfile::Null()}}};

    const std::string xmlUnusual =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<!-- written by hand -->\r\n"
        "<DATAPACKET Version=\"2.1\"><METADATA><FIELDS>"
        "<FIELD attrname=\"ITENS\" fieldtype=\"nested\"><FIELDS><FIELD attrname=\"CDFILIAL\" fieldtype=\"i4\"/>"
        "</FIELDS><PARAMS/></FIELD>"
        "<FIELD attrname=\"CD_FILIAL\" fieldname=\"CDFILIAL\" fieldtype=\"string\" WIDTH=\"30\"/>"
        "<FIELD attrname=\"CDCAIXA\" fieldtype=\"string\" WIDTH=\"3\" required=\"true\"/></FIELDS>"
        "<PARAMS CHANGE_LOG=\"1 0 4\" LCID=\"1046\" FUTURE=\"x\"/></METADATA><ROWDATA>"
        "<ROW RowState=\"2\" CD_FILIAL=\"gone\" CDCAIXA=\"000\"/>"
        "<ROW RowState=\"4\" CD_FILIAL=\"S\xC3\xA3o &amp; &#233;&#013;&#x41;&lt;\" CDCAIXA=\"001\">"
        "<ITENS><ROWITENS CDFILIAL=\"5\"/></ITENS></ROW>"
        "<ROW CD_FILIAL=\"later\" CDCAIXA=\"002\"/></ROWDATA></DATAPACKET>";
    const std::string xmlAnsi =
        "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
        "<FIELD attrname=\"CDFILIAL\" fieldtype=\"string\" WIDTH=\"4\"/>"
        "<FIELD attrname=\"CDCAIXA\" fieldtype=\"string\" WIDTH=\"3\"/></FIELDS><PARAMS/></METADATA>"
        "<ROWDATA><ROW RowState=\"1\" CDFILIAL=\"orig\" CDCAIXA=\"010\"/><ROW RowState=\"8\" CDCAIXA=\"011\"/>"
        "</ROWDATA></DATAPACKET>";
    const std::string xmlNoRows =
        "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS><FIELD attrname=\"CDFILIAL\" fieldtype=\"string\"/>"
        "<FIELD attrname=\"CDCAIXA\" fieldtype=\"string\"/></FIELDS></METADATA><ROWDATA></ROWDATA></DATAPACKET>";
    const std::string xmlNullCaixa =
        "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS><FIELD attrname=\"CDFILIAL\" fieldtype=\"string\"/>"
        "<FIELD attrname=\"CDCAIXA\" fieldtype=\"string\"/></FIELDS></METADATA><ROWDATA>"
        "<ROW CDFILIAL=\"Caf\xE9\"/></ROWDATA></DATAPACKET>";

    struct Case {
        const char* what;
        std::string bytes;
        Expected expected;
    } cases[] = {
        {"binary", cdsfile::IdentityBinary("0001", "002"), {{"CDFILIAL", "CDCAIXA"}, {"0001", "002"}}},
        {"XML", cdsfile::IdentityXml("0001", "002"), {{"CDFILIAL", "CDCAIXA"}, {"0001", "002"}}},
        {"binary, later version, other types, parameters, a deleted row and an original image",
         Unusual().Bytes(),
         {{"ID", "CDFILIAL", "PRECO", "OBS", "NOME", "CDCAIXA"}, {"0001", "008"}}},
        {"binary without records", empty.Bytes(), {{"CDFILIAL", "CDCAIXA"}, {}}},
        {"binary with a null value", nullCaixa.Bytes(), {{"CDFILIAL", "CDCAIXA"}, {"0003", ""}}},
        {"XML in UTF-8, renamed field, nested table, deleted row, entities",
         xmlUnusual,
         {{"ITENS", "CDFILIAL", "CDCAIXA"}, {"S\xE3o & \xE9\rA<", "001"}}},
        {"XML in ANSI, a modified row over its original", xmlAnsi, {{"CDFILIAL", "CDCAIXA"}, {"orig", "011"}}},
        {"XML without records", xmlNoRows, {{"CDFILIAL", "CDCAIXA"}, {}}},
        {"XML with a null value", xmlNullCaixa, {{"CDFILIAL", "CDCAIXA"}, {"Caf\xE9", ""}}},
    };
    doubles::IconvCodec codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const platform::DataSetFile f = platform::ReadDataSetFile(c.bytes, codec);
        EXPECT_EQ(f.fields, c.expected.fields);
        ASSERT_EQ(f.firstRecord.has_value(), !c.expected.filialCaixa.empty());
        if (!f.firstRecord) continue;
        EXPECT_EQ(Value(f, "CDFILIAL"), c.expected.filialCaixa[0]);
        EXPECT_EQ(Value(f, "CDCAIXA"), c.expected.filialCaixa[1]);
    }
}

TEST(DataSetFileTest, OtherTypesReadAsText) {
    doubles::IconvCodec codec;
    const platform::DataSetFile f = platform::ReadDataSetFile(Unusual().Bytes(), codec);
    ASSERT_TRUE(f.firstRecord);
    EXPECT_EQ(Value(f, "ID"), "-2");  // not changed: the original's
    EXPECT_EQ(Value(f, "PRECO"), "");
    EXPECT_EQ(Value(f, "OBS"), "<no text>");  // a blob has no text form
    EXPECT_EQ(Value(f, "NOME"), "Jo\xE3o");
}

TEST(DataSetFileTest, DamagedFilesRaiseSayingWhatIsWrong) {
    const std::string good = cdsfile::IdentityBinary("0001", "002");
    auto patched = [&](std::size_t at, const std::string& bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    Binary hugeArray;
    hugeArray.fields = {{"CDFILIAL", cdsfile::kShortText, {{"BIG", cdsfile::kInt32Array, Le(0xFFFFFFFF, 4)}}}};
    Binary badPrefix;
    badPrefix.fields = {{"CDFILIAL", cdsfile::TypeWord(3, 0x49)}};
    badPrefix.rows = {{0, {Text("x")}}};

    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"empty", "", "empty file"},
        {"neither form", "PK\x03\x04", "neither the binary nor the XML form"},
        {"header size beyond the file", patched(8, Le(100000, 4)), "header size 100000 out of bounds"},
        {"no field descriptions", patched(18, Le(2, 4)), "no field descriptions"},
        {"more columns than bytes", patched(12, Le(0xFFFF, 2)), "cut short"},
        {"more rows than bytes", patched(14, Le(0xFFFFFFFF, 4)), "cut short in a row"},
        {"parameter array larger than the file", hugeArray.Bytes(), "cut short in a field parameter"},
        {"length prefix of 3 bytes", badPrefix.Bytes(), "length prefix of 3 bytes"},
        {"XML of another root", "<?xml version=\"1.0\"?><HTML></HTML>", "root element <HTML> is not DATAPACKET"},
        {"XML with crossed tags", "<DATAPACKET><METADATA></ROWDATA></DATAPACKET>", "</ROWDATA> does not match"},
        {"XML attribute without quotes", "<DATAPACKET a=b/>", "attribute a without quotes"},
        {"XML field without attrname",
         "<DATAPACKET><METADATA><FIELDS><FIELD fieldtype=\"string\"/></FIELDS></METADATA></DATAPACKET>",
         "a field without attrname"},
    };
    doubles::IconvCodec codec;
    for (const auto& c : cases) {
        try {
            platform::ReadDataSetFile(c.bytes, codec);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const platform::DataSetFileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

// Cut at every length, each form raises its own error: nothing reads past the
// end (the unit tests run under AddressSanitizer), nothing else escapes.
TEST(DataSetFileTest, EveryCutOfAValidFileRaises) {
    Binary twoRows = Unusual();
    const std::string files[] = {cdsfile::IdentityBinary("0001", "002"), twoRows.Bytes(),
                                 cdsfile::IdentityXml("0001", "002")};
    doubles::IconvCodec codec;
    for (const std::string& file : files) {
        ASSERT_NO_THROW(platform::ReadDataSetFile(file, codec));
        for (std::size_t n = 0; n < file.size(); ++n) {
            // A copy of exactly n bytes, so that the sanitizer sees a read past it.
            const std::string cut(file.data(), n);
            EXPECT_THROW(platform::ReadDataSetFile(cut, codec), platform::DataSetFileError) << "cut at " << n;
        }
    }
}

// Work grows with the file, not with its square: many rows that keep a long
// original value, and text full of "&" that starts no entity.
TEST(DataSetFileTest, WorkIsBoundedByTheFileSize) {
    const std::string longText(64 * 1024, 'x');
    const std::string ampersands(20000, '&');
    Binary keptValue;
    keptValue.fields = {{"OBS", cdsfile::TypeWord(4, 0x49)}, {"CDFILIAL"}};
    keptValue.rows = {{1, {{cdsfile::Cell::Value, Le(longText.size(), 4) + longText}, Text("0001")}}};
    for (int i = 0; i < 2000; ++i) keptValue.rows.push_back({2, {cdsfile::NotChanged(), cdsfile::NotChanged()}});
    keptValue.rows.push_back({8, {cdsfile::NotChanged(), Text("0002")}});
    const std::string xml =
        "<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"OBS\"/></FIELDS></METADATA>"
        "<ROWDATA><ROW OBS=\"" +
        ampersands + "&amp;\"/></ROWDATA></DATAPACKET>";
    struct Case {
        const char* what;
        std::string bytes;
        std::string obs;
    } cases[] = {
        {"rows that keep the original's value", keptValue.Bytes(), longText},
        {"ampersands without a semicolon", xml, ampersands + "&"},
    };
    doubles::IconvCodec codec;
    for (const auto& c : cases) {
        std::uint64_t work = 0;
        const platform::DataSetFile f = platform::ReadDataSetFile(c.bytes, codec, &work);
        ASSERT_TRUE(f.firstRecord) << c.what;
        EXPECT_EQ(Value(f, "OBS"), c.obs) << c.what;
        EXPECT_LE(work, 16 * c.bytes.size()) << c.what;
        EXPECT_GE(work, c.bytes.size() / 2) << c.what << ": the count follows the reading";
    }
}

}  // namespace
