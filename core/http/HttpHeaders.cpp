/*
 * Stores header fields as name/value pairs in arrival order. Every lookup folds ASCII case and
 * scans the whole list, so repeated fields stay distinct and Get sees the earliest one.
 */
#include "core/http/HttpHeaders.h"

#include <algorithm>

#include "base/Utf8.h"

namespace Veridane::Http {

namespace {

bool SameName(std::string_view a, std::string_view b) { return Base::Utf8::EqualsIgnoreCaseAscii(a, b); }

}  // namespace

void HttpHeaders::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Drops every matching field and appends the new one at the end, so the field moves behind any
// fields added after it.
void HttpHeaders::Set(std::string name, std::string value) {
    Remove(name);
    Add(std::move(name), std::move(value));
}

void HttpHeaders::Remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return SameName(f.first, name); });
}

bool HttpHeaders::Has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return SameName(f.first, name); });
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
    for (const auto& f : fields_)
        if (SameName(f.first, name)) return f.second;
    return std::nullopt;
}

std::vector<std::string> HttpHeaders::GetAll(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& f : fields_)
        if (SameName(f.first, name)) values.push_back(f.second);
    return values;
}

}  // namespace Veridane::Http
