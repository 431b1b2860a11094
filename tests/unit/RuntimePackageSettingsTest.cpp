// The package's settings from _dll.ini, its working folder, its catalogue of
// messages, its dataset packets and its alert.
#include <gtest/gtest.h>

#include "TestPlatform.h"
#include "runtimepkg/Consiste.h"
#include "runtimepkg/Quandor.h"
#include "runtimepkg/RuntimePackageFactory.h"
#include "runtimepkg/TMessages.h"

namespace {

// Pins how the runtime package reads its settings, answers message keys, checks dataset replies
// and maps alert answers, with in-memory doubles in place of the platform. Settings cases put
// values in a MapProfile under this path and call ReadSettings directly; tests of the working
// folder and of handing over the notes build a package with CreateRuntimePackage. The path has to
// equal the folder passed to those calls plus _dll.ini, or the values set here would not be found.
// Replies go through CheckResultServ, whose second argument chooses between throwing on a bad
// packet and returning an empty dataset.
const std::string kIni = "C:\\Kal\\_dll.ini";

struct SettingsCase {
    const char* name;
    // An entry with an empty value is still set in the profile, so it tests a blank key; the
    // defaults case leaves the list empty to test missing ones.
    std::vector<std::array<std::string, 3>> ini;  // section, key, value
    std::string host;
    int port;
    std::string workingDirectory;
    std::vector<std::string> notes;
};

class RuntimePackageSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(RuntimePackageSettingsTest, ReadsDllIni) {
    const SettingsCase& c = GetParam();
    doubles::MapProfile profile;
    for (const auto& [section, key, value] : c.ini) profile.Set(kIni, section, key, value);
    const Quandor::Settings s = Quandor::ReadSettings(profile, "C:\\Kal\\");
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.workingDirectory, c.workingDirectory);
    EXPECT_EQ(s.notes, c.notes);
}

// Follows the refused value, hence the leading space: 80a gives "[Servidor] Porta=80a" and then
// this text. The accented letters are single bytes of code page 1252, not UTF-8, and the
// comparison is byte for byte.
const std::string kPortNote = " n\xE3o \xE9 uma porta de 1 a 65535; usada a porta 8090";
// Expected wherever no ChavePublica is set, so even an empty file yields one note. It is built
// from kIni, which must stay defined above it: globals of one file are initialised in order of
// definition.
const std::string kNoKey = kIni + ": sem [Seguranca] ChavePublica; nenhum arquivo ser\xE1 instalado";

// A missing or blank value takes the default silently; a port that is not a number from 1 to 65535
// takes 8090 and leaves a note. 4294975386 is 2^32 + 8090, so a parse cut to 32 bits would also
// give 8090 and only the note shows the refusal. Temp is joined to the package folder, while a
// path with a drive or a leading backslash is kept; the result ends in one backslash whether or
// not the value did. A key that is not base64 gets its own note in place of kNoKey.
INSTANTIATE_TEST_SUITE_P(
    DllIni, RuntimePackageSettingsTest,
    ::testing::Values(
        SettingsCase{"defaults", {}, "127.0.0.1", 8090, "C:\\Kal\\Dados\\Trabalho\\", {kNoKey}},
        SettingsCase{
            "given",
            {{"Servidor", "Host", "qor.loja12"}, {"Servidor", "Porta", " 9001 "}, {"Pastas", "Trabalho", "Temp"}},
            "qor.loja12",
            9001,
            "C:\\Kal\\Temp\\",
            {kNoKey}},
        SettingsCase{"blankValues",
                     {{"Servidor", "Host", "  "}, {"Servidor", "Porta", ""}, {"Pastas", "Trabalho", ""}},
                     "127.0.0.1",
                     8090,
                     "C:\\Kal\\Dados\\Trabalho\\",
                     {kNoKey}},
        SettingsCase{"absoluteFolder",
                     {{"Pastas", "Trabalho", "D:\\Kal\\Trab"}},
                     "127.0.0.1",
                     8090,
                     "D:\\Kal\\Trab\\",
                     {kNoKey}},
        SettingsCase{"rootedFolder", {{"Pastas", "Trabalho", "\\Trab\\"}}, "127.0.0.1", 8090, "\\Trab\\", {kNoKey}},
        SettingsCase{"highestPort",
                     {{"Servidor", "Porta", "65535"}},
                     "127.0.0.1",
                     65535,
                     "C:\\Kal\\Dados\\Trabalho\\",
                     {kNoKey}},
        SettingsCase{"portNotANumber",
                     {{"Servidor", "Porta", "80a"}},
                     "127.0.0.1",
                     8090,
                     "C:\\Kal\\Dados\\Trabalho\\",
                     {kIni + ": [Servidor] Porta=80a" + kPortNote, kNoKey}},
        SettingsCase{"portZero",
                     {{"Servidor", "Porta", "0"}},
                     "127.0.0.1",
                     8090,
                     "C:\\Kal\\Dados\\Trabalho\\",
                     {kIni + ": [Servidor] Porta=0" + kPortNote, kNoKey}},
        SettingsCase{"portTooHigh",
                     {{"Servidor", "Porta", "65536"}},
                     "127.0.0.1",
                     8090,
                     "C:\\Kal\\Dados\\Trabalho\\",
                     {kIni + ": [Servidor] Porta=65536" + kPortNote, kNoKey}},
        SettingsCase{"portNegative",
                     {{"Servidor", "Porta", "-1"}},
                     "127.0.0.1",
                     8090,
                     "C:\\Kal\\Dados\\Trabalho\\",
                     {kIni + ": [Servidor] Porta=-1" + kPortNote, kNoKey}},
        SettingsCase{"portHuge",
                     {{"Servidor", "Porta", "4294975386"}},
                     "127.0.0.1",
                     8090,
                     "C:\\Kal\\Dados\\Trabalho\\",
                     {kIni + ": [Servidor] Porta=4294975386" + kPortNote, kNoKey}},
        SettingsCase{"keyNotBase64",
                     {{"Seguranca", "ChavePublica", "MFkw*"}},
                     "127.0.0.1",
                     8090,
                     "C:\\Kal\\Dados\\Trabalho\\",
                     {kIni + ": [Seguranca] ChavePublica n\xE3o est\xE1 em base64; sem chave p\xFA"
                             "blica nenhum arquivo ser\xE1 instalado"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Four base64 characters make three bytes, here TWFu and Man. ReadSettings does not check that the
// decoded bytes form a key, so plain text will do.
TEST(RuntimePackageSettingsFileTest, KeyIsDecodedFromBase64) {
    doubles::MapProfile profile;
    profile.Set(kIni, "Seguranca", "ChavePublica", "TWFu");
    EXPECT_EQ(Quandor::ReadSettings(profile, "C:\\Kal\\").publicKeyDer, "Man");
}

// Each limit is judged by itself: 0 and 1048577 are both refused, which gives the defaults 1024
// and 512 and two notes, while 1x spoils the first limit and leaves the second at 7. Blanks around
// a number are dropped.
TEST(RuntimePackageSettingsFileTest, DownloadLimitsInMegabytes) {
    struct Case {
        std::string maximo, livre;
        std::uint64_t maxMB, freeMB;
        std::size_t notes;  // beyond the one about the missing key
    } cases[] = {
        {"", "", 1024, 512, 0},
        {"2048", "100", 2048, 100, 0},
        {"0", "1048577", 1024, 512, 2},
        {"1x", " 7 ", 1024, 7, 1},
    };
    for (const Case& c : cases) {
        doubles::MapProfile profile;
        if (!c.maximo.empty()) profile.Set(kIni, "Limites", "ArquivoMaximoMB", c.maximo);
        if (!c.livre.empty()) profile.Set(kIni, "Limites", "EspacoLivreMB", c.livre);
        const Quandor::Settings s = Quandor::ReadSettings(profile, "C:\\Kal\\");
        EXPECT_EQ(s.maxArchiveMB, c.maxMB) << c.maximo;
        EXPECT_EQ(s.keepFreeMB, c.freeMB) << c.livre;
        // No ChavePublica is set, so the note about the missing key adds one to each count.
        EXPECT_EQ(s.notes.size(), c.notes + 1) << c.maximo << " " << c.livre;
    }
}

TEST(RuntimePackageSettingsFileTest, WorkingFolderIsCreatedAndTheSameOnEveryCall) {
    doubles::TestPlatform p;
    // Just the package folder exists, so both Dados and Trabalho have to be made by the call.
    p.fs.AddDirectory("C:\\Kal");
    auto pacote = runtimepkg::CreateRuntimePackage(p.os, "C:\\Kal\\");
    EXPECT_EQ(pacote->WorkingDirectory(), "C:\\Kal\\Dados\\Trabalho\\");
    EXPECT_TRUE(p.fs.DirectoryExists("C:\\Kal\\Dados\\Trabalho"));
    // With the folder gone, a call that merely repeated a stored path would pass the next check
    // and fail the one after it.
    p.fs.RemoveDirectory("C:\\Kal\\Dados\\Trabalho");
    EXPECT_EQ(pacote->WorkingDirectory(), "C:\\Kal\\Dados\\Trabalho\\");
    EXPECT_TRUE(p.fs.DirectoryExists("C:\\Kal\\Dados\\Trabalho"));
}

// TakeSettingsNotes empties the list it hands over, so asking again does not repeat a note.
TEST(RuntimePackageSettingsFileTest, NotesAreGivenOnce) {
    doubles::TestPlatform p;
    p.profile.Set(kIni, "Servidor", "Porta", "x");
    auto pacote = runtimepkg::CreateRuntimePackage(p.os, "C:\\Kal\\");
    EXPECT_EQ(pacote->TakeSettingsNotes(),
              (std::vector<std::string>{kIni + ": [Servidor] Porta=x" + kPortNote, kNoKey}));
    EXPECT_EQ(pacote->TakeSettingsNotes(), std::vector<std::string>{});
}

// A line is split at its first bar, so "Titulo|a|b" gives "a|b" and "|vazio" is filed under the
// empty key. A key without a line is looked up in the built-in catalogue, and one missing there
// too gives a text that names it, not an exception. Letter case counts: err_conex does not find
// Err_Conex.
TEST(RuntimePackageMessagesTest, FormLinesFirstThenTheProductCatalogue) {
    const runtimepkg::TMessages msg({"Err_Conex|Sem conex\xE3o com a Qor", "Titulo|a|b", "sem barra", "|vazio"});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Err_Conex", "Sem conex\xE3o com a Qor"},
        {"Titulo", "a|b"},
        {"", "vazio"},
        {"DsErro", "Erro: "},
        {"Reestab_Conex", "Deseja tentar novamente?"},
        {"Sim", "Sim"},
        {"Nao", "N\xE3o"},
        {"err_conex", "Mensagem n\xE3o cadastrada: err_conex"},
        {"Outra", "Mensagem n\xE3o cadastrada: Outra"},
    };
    for (const auto& [key, text] : cases) EXPECT_EQ(msg.Msg(key), text) << key;
    // Without form lines the catalogue's own Err_Conex shows, the text that the form's line
    // replaced above. The literal is split after \xF5 because the "e" that follows would be read
    // as one more hex digit.
    EXPECT_EQ(runtimepkg::TMessages().Msg("Err_Conex"),
              "N\xE3o foi poss\xEDvel buscar as informa\xE7\xF5"
              "es no servidor de aplica\xE7\xE3o.");
}

struct PacketCase {
    const char* name;
    runtimepkg::Variant reply;
    std::vector<std::string> fields;
    std::vector<std::vector<std::string>> rows;
    std::string error;  // a piece of the failure's text; empty: good
};

class RuntimePackageCheckResultServTest : public ::testing::TestWithParam<PacketCase> {};

// A failing reply is checked both ways: with true it must throw a runtime_error whose text
// contains the given piece, with false the same reply must give an empty dataset and no exception.
TEST_P(RuntimePackageCheckResultServTest, DatasetPacketOrFailure) {
    const PacketCase& c = GetParam();
    if (c.error.empty()) {
        const runtimepkg::DataSet ds = Consiste::CheckResultServ(c.reply, true, 0);
        EXPECT_EQ(ds.fields, c.fields);
        EXPECT_EQ(ds.rows, c.rows);
    } else {
        try {
            Consiste::CheckResultServ(c.reply, true, 0);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_TRUE(Consiste::CheckResultServ(c.reply, false, 0).IsEmpty());
    }
}

using runtimepkg::Variant;
// An empty list of rows is a good packet, a missing list is not. Values end up as text: 7 becomes
// "7" and null becomes "". Failure texts count rows from 1, and two field names that differ just
// in letter case count as the same name, since lookups ignore case.
INSTANTIATE_TEST_SUITE_P(
    Replies, RuntimePackageCheckResultServTest,
    ::testing::Values(
        PacketCase{"good",
                   Variant::parse(R"({"fields": ["IDBAIXAPERIF", "CDFILIAL"], "rows": [["S", "12"], ["N", "13"]]})"),
                   {"IDBAIXAPERIF", "CDFILIAL"},
                   {{"S", "12"}, {"N", "13"}},
                   ""},
        PacketCase{"noRows", Variant::parse(R"({"fields": ["IDBAIXAPERIF"], "rows": []})"), {"IDBAIXAPERIF"}, {}, ""},
        PacketCase{"numbersAndNull",
                   Variant::parse(R"({"fields": ["A", "B"], "rows": [[7, null]]})"),
                   {"A", "B"},
                   {{"7", ""}},
                   ""},
        PacketCase{"serverError",
                   Variant::parse(R"({"error": {"message": "Caixa inexistente"}})"),
                   {},
                   {},
                   "Caixa inexistente"},
        PacketCase{"exceptText", Variant("EXCEPT Falha no banco"), {}, {}, "Falha no banco"},
        PacketCase{"otherText", Variant("S"), {}, {}, "not a dataset packet: a text"},
        PacketCase{"number", Variant(1), {}, {}, "not a dataset packet"},
        PacketCase{"noFields", Variant::parse(R"({"rows": [["S"]]})"), {}, {}, "no list of fields"},
        PacketCase{"noRowList", Variant::parse(R"({"fields": ["A"]})"), {}, {}, "no list of rows"},
        PacketCase{"shortRow",
                   Variant::parse(R"({"fields": ["A", "B"], "rows": [["S"]]})"),
                   {},
                   {},
                   "row 1 does not have one value per field"},
        PacketCase{
            "nestedValue", Variant::parse(R"({"fields": ["A"], "rows": [[["S"]]]})"), {}, {}, "not a text in row 1"},
        PacketCase{"duplicateField", Variant::parse(R"({"fields": ["A", "a"], "rows": []})"), {}, {}, "twice"}),
    [](const auto& info) { return std::string(info.param.name); });

// The row index is optional and counts from 0, so with two rows an index of 2 is already past the
// end. An unknown field throws as well; it does not give an empty text.
TEST(RuntimePackageDataSetTest, FieldByName) {
    const runtimepkg::DataSet ds = Consiste::CheckResultServ(
        Variant::parse(R"({"fields": ["CDCAIXA", "IDBAIXAPERIF"], "rows": [["3", "S"], ["4", "N"]]})"), true, 0);
    EXPECT_EQ(ds.FieldByName("IDBAIXAPERIF"), "S");
    EXPECT_EQ(ds.FieldByName("idbaixaperif", 1), "N");
    EXPECT_THROW(ds.FieldByName("CDFILIAL"), std::runtime_error);
    EXPECT_THROW(ds.FieldByName("CDCAIXA", 2), std::runtime_error);
    // The third argument of 1 makes a packet without rows a failure; the noRows case passes 0 and
    // gets its dataset.
    EXPECT_THROW(Consiste::CheckResultServ(Variant::parse(R"({"fields": ["A"], "rows": []})"), true, 1),
                 std::runtime_error);
}

TEST(RuntimePackageConsisteTest, Helpers) {
    EXPECT_TRUE(Consiste::EmptyString(""));
    EXPECT_FALSE(Consiste::EmptyString(" "));
    EXPECT_EQ(Consiste::Replicate("-", 3), "---");
    EXPECT_EQ(Consiste::Replicate("ab", 0), "");
    EXPECT_EQ(Consiste::Replicate("ab", -2), "");
}

// Button 0 gives 10; button 1 and the answer -1, which matches no button, both give 20, so a
// caller can treat anything but 10 as a refusal.
TEST(RuntimePackageAlertTest, TenOnlyForTheFirstButton) {
    const std::vector<std::pair<int, int>> answers = {{0, 10}, {1, 20}, {-1, 20}};
    for (const auto& [picked, result] : answers) {
        // A new platform for each answer keeps the dialog records to one entry, so index 0 below
        // is this round's alert.
        doubles::TestPlatform p;
        auto pacote = runtimepkg::CreateRuntimePackage(p.os, "C:\\Kal\\");
        p.dialogs.alertAnswers.push_back(picked);
        EXPECT_EQ(pacote->MsgAlertEx("Falha na Qor", platform::AlertType::Warning, {"Tentar novamente", "Cancelar"}, 1,
                                     20, 0),
                  result)
            << picked;
        EXPECT_EQ(p.dialogs.alerts, std::vector<std::string>{"Falha na Qor"});
        EXPECT_EQ(p.dialogs.alertButtons[0], (std::vector<std::string>{"Tentar novamente", "Cancelar"}));
        EXPECT_EQ(p.dialogs.alertTypes[0], platform::AlertType::Warning);
    }
}

}  // namespace
