#pragma once
// Writes JSON in one of the program's two layouts. The escaping is the same in both.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/DateTime.h"

namespace Veridane::Base::Json {

// State files: PascalCase names, two blanks per level, CR LF. Wire: camelCase names, compact.
enum class Form { State, Wire };

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JsonWriter {
public:
    explicit JsonWriter(Form form) : form_(form) {}

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    // `name` is the PascalCase member name; the wire form lowers its first letter.
    void Name(std::string_view name);

    void String(std::string_view text);  // throws JsonError for text that is not valid UTF-8
    void Bool(bool value);
    void Integer(std::int64_t value);
    void Unsigned(std::uint64_t value);
    void Null();
    void DateTime(const DateTimeOffset& value);

    std::string Take() { return std::move(out_); }

private:
    void BeforeValue();
    void NewLine();
    void Escaped(std::string_view text);

    Form form_;
    std::string out_;
    // One entry per open container: whether it holds anything yet.
    std::vector<bool> filled_;
    bool afterName_ = false;
};

}  // namespace Veridane::Base::Json
