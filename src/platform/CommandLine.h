#pragma once
// Command lines and batch scripts built by construction, so that no outside
// text (a folder, a file name, a value from the server or the command line)
// can change what the command does.
//
// Two kinds of reader, two builders:
//
//  * BatchLine / BatchScript: lines that the command interpreter reads from a
//    .bat file. The program's own text goes in with Word(); outside text goes
//    in with Quoted(), always between double quotes, where "&", "^", "|", "<"
//    and ">" are plain characters; "%" is doubled, because the interpreter
//    expands it even inside quotes. Outside text that cannot be quoted safely
//    ('"', a control character, the wildcards '?' and '*') is refused with
//    UnsafeCommandText. A wildcard that the program means goes in as the
//    fixed tail of Quoted().
//
//        BatchScript s;
//        s.Add(BatchLine("move").Quoted(dirBpl, "*.bpl").Quoted(dirSistema));
//        s.Add(BatchLine("start").Quoted("").Quoted(dirSistema + programa));
//        s.Text();  // ANSI, every line ended by CR LF; convert to OEM to write it
//
//  * CommandLine: a command line or a parameter text handed straight to a
//    program (WinExec, ShellExecute, CreateProcess); no interpreter runs, so
//    "%" and "&" stay as they are. Arguments are split by the C runtime's
//    rules: Quoted() puts the argument between double quotes, doubles the
//    backslashes that would stand before the closing quote, and refuses '"'
//    and NUL.
//
//        CommandLine("regSvr32").Quoted(dirDestino + arquivo).Word("/u /s").Text();
//        CommandLine().Quoted(exe).Quoted(copia).Quoted("KalBpl.exe\r\n").Text();
//
// Word() takes the program's own fixed text only, never outside text.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Outside text that cannot be put on a command line safely; what() says why.
class UnsafeCommandText : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BatchLine {
public:
    explicit BatchLine(std::string_view command);
    BatchLine& Word(std::string_view fixed);
    // outside between double quotes, then the fixed tail (which may hold wildcards).
    BatchLine& Quoted(std::string_view outside, std::string_view fixedTail = {});
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

class BatchScript {
public:
    BatchScript& Add(const BatchLine& line);
    std::string Text() const;  // every line, the last one included, ended by CR LF

private:
    std::vector<std::string> lines_;
};

class CommandLine {
public:
    CommandLine() = default;  // a parameter text: arguments only
    explicit CommandLine(std::string_view program);
    CommandLine& Word(std::string_view fixed);
    CommandLine& Quoted(std::string_view outside);
    const std::string& Text() const { return text_; }

private:
    void Blank();
    std::string text_;
};

}  // namespace platform
