// The server file list: the reply's pieces, the entry list, stamps, local
// dates and local paths.
#include <gtest/gtest.h>

#include "MemoryFileSystem.h"
#include "updater/filelist.h"

using namespace updater;

namespace {

using platform::DateTime;
using namespace std::string_literals;

// ---- Failure form -------------------------------------------------------------

struct FalhaCase {
    // Becomes the test's name through the lambda at the end of the suite, so it may hold only
    // letters, digits and underscores and must be unique within the suite. GoogleTest refuses
    // other names.
    const char* name;
    std::string reply;
    // Expected answer of EhFalha. When it is false, mensagem is not compared with anything, so
    // those rows leave it empty.
    bool falha;
    std::string mensagem;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter.
// Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const FalhaCase& c, std::ostream* os) { *os << c.name; }

class FailureFormTest : public ::testing::TestWithParam<FalhaCase> {};

TEST_P(FailureFormTest, RecognisesTheFormAndItsMessage) {
    const auto& c = GetParam();
    EXPECT_EQ(filelist::EhFalha(c.reply), c.falha);
    // The message is asked for only where the reply is expected to be a failure; what
    // MensagemFalha gives for an ordinary list is left open here.
    if (c.falha) {
        EXPECT_EQ(filelist::MensagemFalha(c.reply), c.mensagem);
    }
}

// The form is the six capitals EXCEPT at the very start of the reply. One character after them is
// skipped whatever it is, and the rest is the message untouched: "EXCEPT Erro: x&0" loses the
// blank and keeps both the colon and "&0". The bare word has no seventh character and must still
// give an empty message.
INSTANTIATE_TEST_SUITE_P(
    Replies, FailureFormTest,
    ::testing::Values(FalhaCase{"aloneHasEmptyMessage", "EXCEPT", true, ""},
                      FalhaCase{"separatorOnly", "EXCEPT:", true, ""},
                      FalhaCase{"separatorAndMessage", "EXCEPT:Tabela bloqueada", true, "Tabela bloqueada"},
                      FalhaCase{"anySeparatorIsSkipped", "EXCEPT Erro: x&0", true, "Erro: x&0"},
                      FalhaCase{"lowerCaseIsAList", "except:Tabela", false, ""},
                      FalhaCase{"mixedCaseIsAList", "Except:Tabela", false, ""},
                      FalhaCase{"fiveLettersIsAList", "EXCEP", false, ""}, FalhaCase{"empty", "", false, ""},
                      FalhaCase{"notAtTheStart", "x\r\nEXCEPT&0", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- SeparaRetorno --------------------------------------------------------------

struct SeparaCase {
    const char* name;
    std::string reply;
    // The expected pieces in the order they stand in the reply: the text before the first CR LF,
    // the text up to the ampersand, and the flag after it.
    std::string primeira, lista, confirma;
};
void PrintTo(const SeparaCase& c, std::ostream* os) { *os << c.name; }

class SeparaRetornoTest : public ::testing::TestWithParam<SeparaCase> {};

TEST_P(SeparaRetornoTest, TakesTheReplyApart) {
    const auto& c = GetParam();
    const auto r = filelist::SeparaRetorno(c.reply);
    EXPECT_EQ(r.stPrimeiraLinha, c.primeira);
    EXPECT_EQ(r.stLista, c.lista);
    EXPECT_EQ(r.stConfirma, c.confirma);
}

const std::string kBase = "http://127.0.0.1:8090/arquivos/programas/";
// Holds a CR LF of its own, so the cases also show that the break between two entries stays inside
// the list piece.
const std::string kDuas = "Kal.exe.zip=20240617103000\r\n_vcl.bpl.zip=20240101000000";

// The first CR LF ends the first line and the first ampersand after it ends the list, so
// "a\r\nb\r\nc&0" gives "a", "b\r\nc" and "0". An empty flag is turned into "0". With no ampersand
// the list is empty and the remaining text becomes the flag. That is also where "EXCEPT:sem
// conexao" ends up: the split does not recognise the failure form, so a caller has to ask EhFalha
// first.
INSTANTIATE_TEST_SUITE_P(
    Replies, SeparaRetornoTest,
    ::testing::Values(SeparaCase{"whole", kBase + "\r\n" + kDuas + "&0", kBase, kDuas, "0"},
                      SeparaCase{"flagOne", kBase + "\r\n" + kDuas + "&1", kBase, kDuas, "1"},
                      SeparaCase{"emptyFlagCountsAsZero", kBase + "\r\n" + kDuas + "&", kBase, kDuas, "0"},
                      SeparaCase{"flagKeepsFurtherAmpersands", kBase + "\r\n" + kDuas + "&1&2", kBase, kDuas, "1&2"},
                      SeparaCase{"noAmpersandGivesNoEntriesAndTheRestAsFlag", kBase + "\r\n" + kDuas, kBase, "", kDuas},
                      SeparaCase{"noCrLfReadsTheWholeAsListAndFlag", "Kal.exe.zip=20240617103000&0", "",
                                 "Kal.exe.zip=20240617103000", "0"},
                      SeparaCase{"loneLineFeedIsNoFirstLineBreak", kBase + "\nKal.exe.zip=1&0", "",
                                 kBase + "\nKal.exe.zip=1", "0"},
                      SeparaCase{"firstLineAndAmpersandOnly", kBase + "\r\n&", kBase, "", "0"},
                      SeparaCase{"emptyFirstLine", "\r\nKal.exe.zip=1&0", "", "Kal.exe.zip=1", "0"},
                      SeparaCase{"onlyTheFirstCrLfSplits", "a\r\nb\r\nc&0", "a", "b\r\nc", "0"},
                      SeparaCase{"failureFormReadAsList", "EXCEPT:sem conexao", "", "", "EXCEPT:sem conexao"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The entry list -------------------------------------------------------------

struct LinhasCase {
    const char* name;
    std::string text;
    std::vector<std::string> linhas;
};
void PrintTo(const LinhasCase& c, std::ostream* os) { *os << c.name; }

class ListaServidorLinesTest : public ::testing::TestWithParam<LinhasCase> {};

TEST_P(ListaServidorLinesTest, SplitsLines) {
    const auto& c = GetParam();
    filelist::ListaServidor sl;
    sl.SetText(c.text);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < sl.Count(); ++i) got.push_back(sl.Linha(i));
    // Comparing whole vectors checks the number of lines, their order and their text in one go,
    // including empty lines.
    EXPECT_EQ(got, c.linhas);
}

// A break ends a line rather than separating two, so "a\r\n" is one line and "a\r\n\r\n" is two.
// CR LF counts once, while a CR or LF outside that pair counts by itself: "a\r\r\nb" breaks at the
// first CR and again at the CR LF, leaving an empty line between. A NUL ends the text. Those rows
// need the s suffix, because a plain literal would already be cut at the NUL while the string is
// built and SetText would never see it.
INSTANTIATE_TEST_SUITE_P(Texts, ListaServidorLinesTest,
                         ::testing::Values(LinhasCase{"crLf", "a=1\r\nb=2", {"a=1", "b=2"}},
                                           LinhasCase{"loneCr", "a=1\rb=2", {"a=1", "b=2"}},
                                           LinhasCase{"loneLf", "a=1\nb=2", {"a=1", "b=2"}},
                                           LinhasCase{"mixed", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
                                           LinhasCase{"trailingBreakAddsNothing", "a\r\nb\r\n", {"a", "b"}},
                                           LinhasCase{"trailingLoneCrAddsNothing", "a\r", {"a"}},
                                           LinhasCase{"twoTrailingBreaksGiveOneEmptyLine", "a\r\n\r\n", {"a", ""}},
                                           LinhasCase{"lfCrIsTwoBreaks", "a\n\rb", {"a", "", "b"}},
                                           LinhasCase{"crCrLfIsTwoBreaks", "a\r\r\nb", {"a", "", "b"}},
                                           LinhasCase{"empty", "", {}}, LinhasCase{"breakAlone", "\r\n", {""}},
                                           LinhasCase{"nulEndsTheText", "a=1\r\nb=2\0\r\nc=3"s, {"a=1", "b=2"}},
                                           LinhasCase{"nulMidLine", "a=1\r\nb=2\0xyz"s, {"a=1", "b=2"}},
                                           LinhasCase{"nulFirst", "\0a=1"s, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListaServidorTest, NamesAndFirstMatchStampLookup) {
    filelist::ListaServidor sl;
    // The literals are split after \xC7 and \xE7 because a hex escape takes in every hex digit
    // that follows; the "a" or "A" of the name would otherwise become part of the escape.
    sl.SetText(
        "Kal.exe.zip=20240617103000\r\n"
        "sem igual\r\n"
        "KAL.EXE.zip=20190101000000\r\n"
        "=20200101000000\r\n"
        "_vcl.bpl.zip=20230101000000=x\r\n"
        "\xC7"
        "a.zip=20210101000000\r\n"
        "\xE7"
        "A.zip=20220101000000");
    // ASSERT rather than EXPECT: the checks below read entries by index up to 6, which has no
    // meaning if the count is wrong.
    ASSERT_EQ(sl.Count(), 7u);
    // Names keep the spelling of their line and end at the first "=". Both the line without "="
    // (index 1) and the line starting with it (index 3) give an empty name.
    const std::vector<std::string> nomes = {"Kal.exe.zip",
                                            "",
                                            "KAL.EXE.zip",
                                            "",
                                            "_vcl.bpl.zip",
                                            std::string("\xC7") + "a.zip",
                                            std::string("\xE7") + "A.zip"};
    // The index is added to the failure text, since two of the expected names are empty and would
    // not tell which line went wrong.
    for (std::size_t i = 0; i < nomes.size(); ++i) EXPECT_EQ(sl.Nome(i), nomes[i]) << i;

    // Names that differ only in letter case both take the first one's stamp.
    EXPECT_EQ(sl.Valor(sl.Nome(0)), "20240617103000");
    // Entry 2 has its own stamp, 20190101000000, but lookup goes by name and stops at the first
    // match, so that stamp cannot be reached through Valor.
    EXPECT_EQ(sl.Valor(sl.Nome(2)), "20240617103000");
    EXPECT_EQ(sl.Valor("kal.EXE.ZIP"), "20240617103000");
    // The stamp is everything after the first "=".
    EXPECT_EQ(sl.Valor("_VCL.BPL.ZIP"), "20230101000000=x");
    // Accented capitals of the ANSI code page fold too.
    EXPECT_EQ(sl.Valor(sl.Nome(6)), "20210101000000");
    // A line without "=" has no name: the empty name finds the "=..." line.
    EXPECT_EQ(sl.Valor(""), "20200101000000");
    // The text is present as a line, yet it has no "=" and so cannot be found as a name.
    EXPECT_EQ(sl.Valor("sem igual"), "");
    // An unknown name gives an empty text instead of an exception. Handed on to DataServidor, that
    // empty text does throw, as the "empty" stamp case below shows.
    EXPECT_EQ(sl.Valor("KalSinc.exe.zip"), "");
}

// ---- Stamps ---------------------------------------------------------------------

struct StampCase {
    const char* name;
    std::string stamp;
    std::optional<platform::DateParts> esperado;  // empty: the conversion fails
};
void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }

class DataServidorTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(DataServidorTest, ConvertsOrFails) {
    const auto& c = GetParam();
    // The optional picks the check: a value must match the encoded moment exactly, and an empty
    // one demands a FileListError and no other exception type.
    if (c.esperado) {
        EXPECT_EQ(filelist::DataServidor(c.stamp), DateTime::Encode(*c.esperado));
    } else {
        EXPECT_THROW(filelist::DataServidor(c.stamp), filelist::FileListError);
    }
}

// The first fourteen characters are read as year (4), month, day, hour, minute and second (2
// each); anything after them is ignored, a shorter text fails. Every position must be a digit. The
// sign, blank and "$" rows guard against a lenient number conversion: "$7E8" read as hexadecimal
// is 2024, and "+6" or " 6" would pass as June. The parts must also form a real date, so 29
// February passes in 2024 and fails in 2023.
INSTANTIATE_TEST_SUITE_P(
    Stamps, DataServidorTest,
    ::testing::Values(
        StampCase{"plain", "20240617103001", platform::DateParts{2024, 6, 17, 10, 30, 1, 0}},
        StampCase{"midnight", "20200801000000", platform::DateParts{2020, 8, 1, 0, 0, 0, 0}},
        StampCase{"trailingLettersIgnored", "20240617103001abc", platform::DateParts{2024, 6, 17, 10, 30, 1, 0}},
        StampCase{"trailingDigitsIgnored", "202406171030019", platform::DateParts{2024, 6, 17, 10, 30, 1, 0}},
        StampCase{"leapDay", "20240229235959", platform::DateParts{2024, 2, 29, 23, 59, 59, 0}},
        StampCase{"yearOne", "00010101000000", platform::DateParts{1, 1, 1, 0, 0, 0, 0}},
        StampCase{"thirteenCharacters", "2024061710300", std::nullopt}, StampCase{"empty", "", std::nullopt},
        StampCase{"letterInSecond", "2024061710300x", std::nullopt},
        StampCase{"letterInYear", "2O240617103000", std::nullopt},
        StampCase{"signInField", "2024+617103000", std::nullopt},
        StampCase{"blankInField", "2024 617103000", std::nullopt},
        StampCase{"hexMarker", "$7E80617103000", std::nullopt}, StampCase{"month13", "20241317103000", std::nullopt},
        StampCase{"month0", "20240017103000", std::nullopt}, StampCase{"april31", "20240431103000", std::nullopt},
        StampCase{"feb29NonLeap", "20230229103000", std::nullopt}, StampCase{"day0", "20240600103000", std::nullopt},
        StampCase{"hour24", "20240617243000", std::nullopt}, StampCase{"minute60", "20240617106000", std::nullopt},
        StampCase{"second60", "20240617103060", std::nullopt}, StampCase{"year0", "00000617103000", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Local dates ----------------------------------------------------------------

struct LocalCase {
    const char* name;
    std::optional<platform::DateParts> escrito;  // empty: no file
    std::optional<platform::DateParts> esperado;
};
void PrintTo(const LocalCase& c, std::ostream* os) { *os << c.name; }

class DataLocalTest : public ::testing::TestWithParam<LocalCase> {};

// DataServidor keeps an odd second while DataLocal lowers it: the same moment 10:30:01 comes out
// as 10:30:01 from one and 10:30:00 from the other. Code that compares the two has to allow for
// this.
TEST_P(DataLocalTest, TwoSecondFormOfTheLastWriteTime) {
    const auto& c = GetParam();
    doubles::MemoryFileSystem fs;
    const std::string path = "C:\\Kal\\KalSinc.exe";
    fs.AddDirectory("C:\\Kal");
    // With no write time the folder exists but the file does not, which is the "missing" case.
    if (c.escrito) fs.AddFile(path, "x", DateTime::Encode(*c.escrito));
    const auto got = filelist::DataLocal(fs, path);
    if (c.esperado) {
        // Must stop the test here, because the next line dereferences the optional.
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, DateTime::Encode(*c.esperado));
    } else {
        EXPECT_FALSE(got);
    }
}

// The results follow the DOS file time, which stores seconds in steps of two and years from 1980
// to 2107. Times are lowered, never rounded up: 23:59:59.999 becomes 23:59:58 and stays on the
// same day. A write time outside those years gives no date, the same answer as a missing file.
INSTANTIATE_TEST_SUITE_P(
    Dates, DataLocalTest,
    ::testing::Values(LocalCase{"oddSecondLowered", platform::DateParts{2024, 6, 17, 10, 30, 1, 0},
                                platform::DateParts{2024, 6, 17, 10, 30, 0, 0}},
                      LocalCase{"evenSecondKept", platform::DateParts{2024, 6, 17, 10, 30, 0, 0},
                                platform::DateParts{2024, 6, 17, 10, 30, 0, 0}},
                      LocalCase{"millisecondsDropped", platform::DateParts{2024, 6, 17, 10, 30, 2, 999},
                                platform::DateParts{2024, 6, 17, 10, 30, 2, 0}},
                      LocalCase{"lastSecondOfDay", platform::DateParts{2024, 6, 17, 23, 59, 59, 999},
                                platform::DateParts{2024, 6, 17, 23, 59, 58, 0}},
                      LocalCase{"firstMoment", platform::DateParts{1980, 1, 1, 0, 0, 0, 0},
                                platform::DateParts{1980, 1, 1, 0, 0, 0, 0}},
                      LocalCase{"lastYear", platform::DateParts{2107, 12, 31, 23, 59, 59, 0},
                                platform::DateParts{2107, 12, 31, 23, 59, 58, 0}},
                      LocalCase{"before1980", platform::DateParts{1979, 12, 31, 23, 59, 59, 0}, std::nullopt},
                      LocalCase{"after2107", platform::DateParts{2108, 1, 1, 0, 0, 0, 0}, std::nullopt},
                      LocalCase{"missing", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The path looks like a file but is a folder, so existence alone is not enough for a date. An
// empty path is answered the same way, without an exception.
TEST(DataLocalFolderTest, FolderHasNoLocalDate) {
    doubles::MemoryFileSystem fs;
    fs.AddDirectory("C:\\Kal");
    fs.AddDirectory("C:\\Kal\\PKG_KAL00001.bpl");
    EXPECT_FALSE(filelist::DataLocal(fs, "C:\\Kal\\PKG_KAL00001.bpl"));
    EXPECT_FALSE(filelist::DataLocal(fs, ""));
}

// ---- Local paths ----------------------------------------------------------------

struct CaminhoCase {
    const char* name;
    // In these cases dir ends with a backslash, and the expected paths contain no other separator
    // between folder and name.
    std::string dir, nome, esperado;
};
void PrintTo(const CaminhoCase& c, std::ostream* os) { *os << c.name; }

class CaminhoLocalTest : public ::testing::TestWithParam<CaminhoCase> {};

TEST_P(CaminhoLocalTest, CutsAtTheFirstZip) {
    const auto& c = GetParam();
    EXPECT_EQ(filelist::CaminhoLocal(c.dir, c.nome), c.esperado);
}

// The result is folder and name joined, then cut at the first ".zip" in any letter case; the case
// of what remains is kept. The search covers the folder too, so "C:\Backup.zip\" with
// "Kal.exe.zip" is cut inside the folder and gives "C:\Backup". Where no ".zip" is found the
// result is empty, not the uncut path, so callers must be ready for an empty path.
INSTANTIATE_TEST_SUITE_P(
    Names, CaminhoLocalTest,
    ::testing::Values(CaminhoCase{"lower", "C:\\Kal\\", "Kal.exe.zip", "C:\\Kal\\Kal.exe"},
                      CaminhoCase{"upper", "C:\\Kal\\", "_VCL.BPL.ZIP", "C:\\Kal\\_VCL.BPL"},
                      CaminhoCase{"mixed", "C:\\Kal\\", "PKG_KAL00001.bpl.Zip", "C:\\Kal\\PKG_KAL00001.bpl"},
                      CaminhoCase{"firstZipWins", "C:\\Kal\\", "a.zip.zip", "C:\\Kal\\a"},
                      CaminhoCase{"restAfterZipDropped", "C:\\Kal\\", "Kal.exe.zip.old", "C:\\Kal\\Kal.exe"},
                      CaminhoCase{"noZip", "C:\\Kal\\", "Kal.exe", ""}, CaminhoCase{"emptyName", "C:\\Kal\\", "", ""},
                      CaminhoCase{"zipInTheFolderCounts", "C:\\Backup.zip\\", "Kal.exe.zip", "C:\\Backup"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty variant reads as empty text and a number as its decimal digits. Arrays and objects are
// refused with FileListError, even an array whose single element is a text.
TEST(TextoRetornoTest, RemoteResultAsText) {
    EXPECT_EQ(filelist::TextoRetorno(runtimepkg::Variant("a\r\nb&0")), "a\r\nb&0");
    EXPECT_EQ(filelist::TextoRetorno(runtimepkg::Variant()), "");
    EXPECT_EQ(filelist::TextoRetorno(runtimepkg::Variant(12)), "12");
    EXPECT_THROW(filelist::TextoRetorno(runtimepkg::Variant::array({"a"})), filelist::FileListError);
    EXPECT_THROW(filelist::TextoRetorno(runtimepkg::Variant::object()), filelist::FileListError);
}

}  // namespace
