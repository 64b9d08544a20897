#pragma once
// An ordered list of header fields; names compare without regard to ASCII letter case.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Veridane::Http {

class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

    // Adds a field, keeping any others of the same name (Set-Cookie comes several times).
    void Add(std::string name, std::string value);
    // Replaces every field of that name with one.
    void Set(std::string name, std::string value);
    void Remove(std::string_view name);

    bool Has(std::string_view name) const;
    // The first field of that name.
    std::optional<std::string> Get(std::string_view name) const;
    std::vector<std::string> GetAll(std::string_view name) const;

    const std::vector<Field>& Fields() const { return fields_; }
    bool Empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

}  // namespace Veridane::Http
