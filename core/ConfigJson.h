#pragma once
// The state files' JSON form: PascalCase member names, two blanks per level, CR LF.
#include <string>
#include <string_view>

#include "core/AgentRecords.h"
#include "core/Json.h"

namespace Veridane::Core::ConfigJson {

template <Json::Described T>
std::string Encode(const T& record) {
    return Json::Encode(record, Base::Json::Form::State);
}

template <Json::Described T>
Json::Decoded<T> Decode(std::string_view text) {
    return Json::Decode<T>(text, Base::Json::Form::State);
}

}  // namespace Veridane::Core::ConfigJson
