/*
 * Assembles text for batch files and for direct program starts, refusing some outside characters
 * and escaping others. Both forms of Quoted examine the outside text before changing the text
 * built so far, so a refusal leaves the builder as it was.
 */
#include "platform/CommandLine.h"

namespace platform {

namespace {

[[noreturn]] void Refuse(const char* why, std::string_view outside) {
    std::string shown;
    // Control characters are shown as '?', which keeps the message on one line.
    for (const char c : outside) shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    throw UnsafeCommandText(std::string(why) + ": \"" + shown + "\"");
}

}  // namespace

BatchLine::BatchLine(std::string_view command) : text_(command) {}

BatchLine& BatchLine::Word(std::string_view fixed) {
    text_ += ' ';
    text_ += fixed;
    return *this;
}

BatchLine& BatchLine::Quoted(std::string_view outside, std::string_view fixedTail) {
    std::string q = "\"";
    for (const char c : outside) {
        if (c == '"') Refuse("double quote in a script argument", outside);
        if (static_cast<unsigned char>(c) < 0x20) Refuse("control character in a script argument", outside);
        // '?' is also what a character without an equivalent in the code page became.
        if (c == '?' || c == '*') Refuse("wildcard in a script argument", outside);
        // A value of 100% is written as 100%%.
        if (c == '%') q += '%';  // expanded even between quotes
        q += c;
    }
    // The tail is neither checked nor escaped, which is how an intended wildcard gets through.
    q += fixedTail;
    q += '"';
    text_ += ' ';
    text_ += q;
    return *this;
}

BatchScript& BatchScript::Add(const BatchLine& line) {
    lines_.push_back(line.Text());
    return *this;
}

std::string BatchScript::Text() const {
    std::string s;
    for (const auto& line : lines_) s += line + "\r\n";
    return s;
}

CommandLine::CommandLine(std::string_view program) : text_(program) {}

void CommandLine::Blank() {
    // An empty text gets no leading blank, so a pure parameter text starts with its first
    // argument.
    if (!text_.empty()) text_ += ' ';
}

CommandLine& CommandLine::Word(std::string_view fixed) {
    Blank();
    text_ += fixed;
    return *this;
}

CommandLine& CommandLine::Quoted(std::string_view outside) {
    for (const char c : outside) {
        if (c == '"') Refuse("double quote in a command argument", outside);
        if (c == '\0') Refuse("NUL in a command argument", outside);
    }
    // Backslashes only escape when a quote follows: double the ones that
    // would stand before the closing quote.
    std::size_t trailing = 0;
    while (trailing < outside.size() && outside[outside.size() - 1 - trailing] == '\\') ++trailing;
    Blank();
    text_ += '"';
    text_ += outside;
    text_.append(trailing, '\\');
    text_ += '"';
    return *this;
}

}  // namespace platform
