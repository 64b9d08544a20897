/*
 * Reads one JSON text forward through a single cursor, pos_. Peek skips white space and names the
 * next value by its first character, and the Read methods consume a value of the expected kind.
 * BeginObject with NextMember, and BeginArray with NextElement, walk containers through the first_
 * stack that Open and Continue keep. A caller reads or skips exactly one value after each true
 * NextMember or NextElement, and calls Finish after the top value. Errors go through Fail, which
 * throws JsonError giving the position of pos_.
 */
#include "base/JsonReader.h"

#include "base/Utf8.h"

namespace Veridane::Base::Json {

void JsonReader::Fail(std::string_view what) const {
    // Line and column are counted in bytes from the start, one-based; a newline starts the next
    // line at column 1.
    size_t line = 1, column = 1;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
        if (text_[i] == '\n') { ++line; column = 1; } else { ++column; }
    }
    throw JsonError(std::string(what) + " (line " + std::to_string(line) + ", position " + std::to_string(column) +
                    ")");
}

void JsonReader::Unexpected() const {
    if (pos_ >= text_.size()) Fail("The JSON text ended unexpectedly");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    // Only a printable ASCII character is quoted in the message.
    if (c >= 0x20 && c < 0x7F) Fail(std::string("Unexpected character '") + static_cast<char>(c) + "'");
    Fail("Unexpected character");
}

void JsonReader::SkipWhite() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

JsonReader::Token JsonReader::Peek() {
    SkipWhite();
    if (pos_ >= text_.size()) Unexpected();
    // Only the first character is checked here; Literal, Number and ReadString validate the rest.
    switch (text_[pos_]) {
        case 'n': return Token::Null;
        case 't': return Token::True;
        case 'f': return Token::False;
        case '"': return Token::String;
        case '{': return Token::Object;
        case '[': return Token::Array;
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': return Token::Number;
        default: Unexpected();
    }
}

void JsonReader::Literal(std::string_view word) {
    // substr clamps at the end, so a truncated "nul" fails the comparison instead of reading past
    // the text.
    if (text_.substr(pos_, word.size()) != word) Unexpected();
    pos_ += word.size();
}

void JsonReader::ReadNull() {
    if (Peek() != Token::Null) Fail("Expected null");
    Literal("null");
}

bool JsonReader::ReadBool() {
    switch (Peek()) {
        case Token::True: Literal("true"); return true;
        case Token::False: Literal("false"); return false;
        default: Fail("Expected true or false");
    }
}

std::string_view JsonReader::Number(bool& integer) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    integer = true;
    // Peek has already made sure there is a character at pos_.
    if (text_[pos_] == '-') ++pos_;
    if (!digit()) Unexpected();
    // A leading zero ends the integer part, so "012" reads as 0, and the "1" after it then fails
    // the container or Finish check.
    if (text_[pos_] == '0') {
        ++pos_;
    } else {
        while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        integer = false;
        ++pos_;
        if (!digit()) Unexpected();
        while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        // Any fraction or exponent makes the number non-integer, so ReadInteger refuses "1e2" even
        // though its value is whole.
        integer = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digit()) Unexpected();
        while (digit()) ++pos_;
    }
    return text_.substr(start, pos_ - start);
}

std::int64_t JsonReader::ReadInteger(std::int64_t min, std::int64_t max) {
    if (Peek() != Token::Number) Fail("Expected a number");
    size_t start = pos_;
    bool integer;
    std::string_view digits = Number(integer);
    if (!integer) {
        // Rewinding makes the error point at the number's first character.
        pos_ = start;
        Fail("The number is not an integer");
    }
    bool negative = digits[0] == '-';
    if (negative) digits.remove_prefix(1);
    // Accumulate as a negative number so that the minimum of 64 bits fits.
    std::int64_t value = 0;
    bool overflow = false;
    for (char c : digits) {
        int d = c - '0';
        // Stops before value * 10 - d would pass INT64_MIN. "9223372036854775808" reaches
        // INT64_MIN here, a value that only a leading minus sign may keep.
        if (value < (INT64_MIN + d) / 10) { overflow = true; break; }
        value = value * 10 - d;
    }
    if (!negative) {
        if (value == INT64_MIN) overflow = true;
        value = -value;
    }
    if (overflow || value < min || value > max) {
        pos_ = start;
        Fail("The number is out of range");
    }
    return value;
}

std::string JsonReader::ReadString() {
    if (Peek() != Token::String) Fail("Expected a string");
    ++pos_;
    std::string out;
    auto hex4 = [&]() -> unsigned {
        // pos_ is at most the size, so the subtraction cannot wrap.
        if (text_.size() - pos_ < 4) Unexpected();
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_];
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else Unexpected();
            v = v * 16 + d;
            ++pos_;
        }
        return v;
    };
    while (true) {
        size_t run = pos_;
        while (pos_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[pos_]);
            // Bytes of 0x80 and above are copied as they are, without being checked as UTF-8.
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        out.append(text_.substr(run, pos_ - run));
        if (pos_ >= text_.size()) Unexpected();
        char c = text_[pos_];
        if (c == '"') { ++pos_; return out; }
        // Only a control byte below 0x20 can have stopped the run here.
        if (c != '\\') Fail("A control character must be escaped in a string");
        ++pos_;
        if (pos_ >= text_.size()) Unexpected();
        char e = text_[pos_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned unit = hex4();
                char32_t cp = unit;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (text_.substr(pos_, 2) != "\\u") Fail("The string holds an unpaired surrogate");
                    pos_ += 2;
                    unsigned low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) Fail("The string holds an unpaired surrogate");
                    cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    Fail("The string holds an unpaired surrogate");
                }
                Utf8::Append(out, cp);
                break;
            }
            // Steps back so the error names the escape letter.
            default: --pos_; Unexpected();
        }
    }
}

void JsonReader::Open() {
    // The check comes before the push, so the 65th nested container fails.
    if (static_cast<int>(first_.size()) >= MaxDepth) Fail("The JSON text is nested deeper than 64 levels");
    // Steps past the "{" or "[" that Peek found.
    ++pos_;
    first_.push_back(true);
}

bool JsonReader::Continue(char close) {
    SkipWhite();
    if (pos_ >= text_.size()) Unexpected();
    // Before the first element only a closing character is consumed; otherwise nothing is consumed
    // and the caller reads the element next.
    if (first_.back()) {
        if (text_[pos_] == close) {
            ++pos_;
            first_.pop_back();
            return false;
        }
        first_.back() = false;
        return true;
    }
    if (text_[pos_] == close) {
        ++pos_;
        first_.pop_back();
        return false;
    }
    // After an element, either a comma or the closing character must follow.
    if (text_[pos_] != ',') Unexpected();
    ++pos_;
    SkipWhite();
    // A trailing comma is not JSON.
    if (pos_ < text_.size() && text_[pos_] == close) Unexpected();
    return true;
}

void JsonReader::BeginObject() {
    if (Peek() != Token::Object) Fail("Expected an object");
    Open();
}

bool JsonReader::NextMember(std::string& name) {
    if (!Continue('}')) return false;
    SkipWhite();
    // Member names must be strings, so a bare word or a number fails here.
    if (pos_ >= text_.size() || text_[pos_] != '"') Unexpected();
    name = ReadString();
    SkipWhite();
    if (pos_ >= text_.size() || text_[pos_] != ':') Unexpected();
    ++pos_;
    return true;
}

void JsonReader::BeginArray() {
    if (Peek() != Token::Array) Fail("Expected an array");
    Open();
}

bool JsonReader::NextElement() { return Continue(']'); }

void JsonReader::Skip() {
    switch (Peek()) {
        case Token::Null: Literal("null"); return;
        case Token::True: Literal("true"); return;
        case Token::False: Literal("false"); return;
        case Token::String: ReadString(); return;
        case Token::Number: {
            bool integer;
            Number(integer);
            return;
        }
        case Token::Object: {
            Open();
            std::string name;
            while (NextMember(name)) Skip();
            return;
        }
        case Token::Array:
            Open();
            while (NextElement()) Skip();
            return;
    }
}

void JsonReader::Finish() {
    SkipWhite();
    if (pos_ != text_.size()) Fail("Only white space may follow the JSON value");
}

}  // namespace Veridane::Base::Json
