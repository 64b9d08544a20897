/*
 * Builds JSON text in out_ in one of two forms. Wire is compact and lowers the first capital of
 * each name, while State breaks lines with CRLF and indents two spaces per open container. filled_
 * holds one flag per open container, set once it has a value, so BeforeValue knows when to write a
 * comma. afterName_ lets the value that follows Name skip that step. Callers pair each Begin with
 * its End and write a Name before each member's value.
 */
#include "base/JsonWriter.h"

#include <charconv>

#include "base/Utf8.h"

namespace Veridane::Base::Json {

namespace {

constexpr char Hex[] = "0123456789ABCDEF";

void AppendUnicodeEscape(std::string& out, unsigned unit) {
    out += "\\u";
    out += Hex[(unit >> 12) & 0xF];
    out += Hex[(unit >> 8) & 0xF];
    out += Hex[(unit >> 4) & 0xF];
    out += Hex[unit & 0xF];
}

// Printable ASCII that is written as it is; everything else is escaped.
constexpr bool IsPlain(unsigned char c) {
    if (c < 0x20 || c > 0x7E) return false;
    switch (c) {
        case '"': case '&': case '\'': case '+': case '<': case '>': case '`': case '\\': return false;
        default: return true;
    }
}

}  // namespace

void JsonWriter::NewLine() {
    out_ += "\r\n";
    // EndObject and EndArray pop first, so a closing bracket lines up with its parent's members.
    out_.append(filled_.size() * 2, ' ');
}

void JsonWriter::BeforeValue() {
    if (afterName_) {
        afterName_ = false;
        return;
    }
    // A top-level value needs no separator.
    if (filled_.empty()) return;
    if (filled_.back()) out_ += ',';
    filled_.back() = true;
    if (form_ == Form::State) NewLine();
}

void JsonWriter::Name(std::string_view name) {
    BeforeValue();
    out_ += '"';
    // In Wire form "UtcTicks" is written "utcTicks"; only an ASCII capital is changed.
    if (form_ == Form::Wire && !name.empty() && name[0] >= 'A' && name[0] <= 'Z') {
        out_ += static_cast<char>(name[0] - 'A' + 'a');
        name.remove_prefix(1);
    }
    Escaped(name);
    out_ += form_ == Form::State ? "\": " : "\":";
    afterName_ = true;
}

void JsonWriter::BeginObject() {
    BeforeValue();
    out_ += '{';
    filled_.push_back(false);
}

void JsonWriter::BeginArray() {
    BeforeValue();
    out_ += '[';
    filled_.push_back(false);
}

void JsonWriter::EndObject() {
    bool filled = filled_.back();
    filled_.pop_back();
    // An empty container stays "{}" or "[]" with no line break.
    if (filled && form_ == Form::State) NewLine();
    out_ += '}';
}

void JsonWriter::EndArray() {
    bool filled = filled_.back();
    filled_.pop_back();
    if (filled && form_ == Form::State) NewLine();
    out_ += ']';
}

void JsonWriter::Escaped(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (IsPlain(c)) {
            size_t end = pos + 1;
            while (end < text.size() && IsPlain(static_cast<unsigned char>(text[end]))) ++end;
            out_.append(text.substr(pos, end - pos));
            pos = end;
            continue;
        }
        switch (c) {
            case '\\': out_ += "\\\\"; ++pos; continue;
            case '\b': out_ += "\\b"; ++pos; continue;
            case '\t': out_ += "\\t"; ++pos; continue;
            case '\n': out_ += "\\n"; ++pos; continue;
            case '\f': out_ += "\\f"; ++pos; continue;
            case '\r': out_ += "\\r"; ++pos; continue;
            default: break;
        }
        auto cp = Utf8::Next(text, pos);
        if (!cp) throw JsonError("The text is not valid Unicode.");
        if (*cp >= 0x10000) {
            char32_t v = *cp - 0x10000;
            AppendUnicodeEscape(out_, 0xD800 + (v >> 10));
            AppendUnicodeEscape(out_, 0xDC00 + (v & 0x3FF));
        } else {
            AppendUnicodeEscape(out_, *cp);
        }
    }
}

void JsonWriter::String(std::string_view text) {
    BeforeValue();
    out_ += '"';
    Escaped(text);
    out_ += '"';
}

void JsonWriter::Bool(bool value) {
    BeforeValue();
    out_ += value ? "true" : "false";
}

void JsonWriter::Integer(std::int64_t value) {
    BeforeValue();
    char buffer[24];
    // 24 bytes hold the longest 64-bit value, the 20 characters of INT64_MIN.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

void JsonWriter::Unsigned(std::uint64_t value) {
    BeforeValue();
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

void JsonWriter::Null() {
    BeforeValue();
    out_ += "null";
}

void JsonWriter::DateTime(const DateTimeOffset& value) {
    BeforeValue();
    out_ += '"';
    out_ += FormatIso8601(value);
    out_ += '"';
}

}  // namespace Veridane::Base::Json
