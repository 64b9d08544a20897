#pragma once
// A strict pull reader of one JSON document: no comments, no trailing commas, nesting up to 64
// levels, nothing but white space after the value. Every rule broken throws JsonError.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonWriter.h"

namespace Veridane::Base::Json {

class JsonReader {
public:
    static constexpr int MaxDepth = 64;
    enum class Token { Null, True, False, Number, String, Object, Array };

    // `text` is UTF-8; callers sanitise what they read from outside first.
    explicit JsonReader(std::string_view text) : text_(text) {}

    Token Peek();
    bool PeekNull() { return Peek() == Token::Null; }
    void ReadNull();
    bool ReadBool();
    std::int64_t ReadInteger(std::int64_t min, std::int64_t max);
    std::string ReadString();

    void BeginObject();
    // Reads the next member's name and its colon; false (and the object closed) at its end.
    bool NextMember(std::string& name);
    void BeginArray();
    // True when another element follows; false (and the array closed) at its end.
    bool NextElement();

    void Skip();
    void Finish();

    [[noreturn]] void Fail(std::string_view what) const;

private:
    void SkipWhite();
    [[noreturn]] void Unexpected() const;
    void Literal(std::string_view word);
    // Validates the number at the cursor; returns its text and whether it is a plain integer.
    std::string_view Number(bool& integer);
    void Open();
    bool Continue(char close);

    std::string_view text_;
    size_t pos_ = 0;
    // One entry per open container: true until its first element is read.
    std::vector<bool> first_;
};

}  // namespace Veridane::Base::Json
