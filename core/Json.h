#pragma once
// The one JSON codec of the program. Every record describes itself once with a member list
// (`Json::Describe<T>::Members`); both JSON forms, the state files' and the wire's, come from it.
//
// Rules carried by the member's C++ type:
//   std::optional<X>       left out when it holds nothing; a JSON null makes it hold nothing
//   std::string, bool, integers, DateTimeOffset, std::vector, records
//                          always written; a JSON null for them is a reading failure
//   std::vector<X>         a JSON array; reading replaces the whole list
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/DateTime.h"
#include "base/JsonReader.h"
#include "base/JsonWriter.h"
#include "base/Utf8.h"
#include "os/Clock.h"

namespace Veridane::Core::Json {

template <class Record, class Value>
struct Member {
    std::string_view Name;  // PascalCase
    Value Record::*Pointer;
};

template <class Record, class Value>
constexpr Member<Record, Value> Field(std::string_view name, Value Record::*pointer) {
    return {name, pointer};
}

// Specialised next to each record: `static constexpr auto Members = std::tuple{Field(...), ...};`
// A record that extends another lists its own members first, then `Describe<Base>::Members`.
template <class T>
struct Describe;

template <class T>
concept Described = requires { Describe<T>::Members; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

namespace Detail {

// `member` is the PascalCase name; the wire form spells it with its first letter lowered.
inline bool NameMatches(std::string_view member, std::string_view key, Base::Json::Form form) {
    if (form == Base::Json::Form::State || member.empty()) return member == key;
    if (key.size() != member.size()) return false;
    char first = member[0] >= 'A' && member[0] <= 'Z' ? static_cast<char>(member[0] - 'A' + 'a') : member[0];
    return key[0] == first && key.substr(1) == member.substr(1);
}

template <class T>
void Write(Base::Json::JsonWriter& w, const T& value);
template <class T>
void Read(Base::Json::JsonReader& r, T& value, Base::Json::Form form);

template <class T>
void WriteRecord(Base::Json::JsonWriter& w, const T& record) {
    w.BeginObject();
    std::apply(
        [&](const auto&... member) {
            (
                [&] {
                    const auto& value = record.*(member.Pointer);
                    using V = std::remove_cvref_t<decltype(value)>;
                    if constexpr (IsOptional<V>::value) {
                        if (!value) return;
                    }
                    w.Name(member.Name);
                    Write(w, value);
                }(),
                ...);
        },
        Describe<T>::Members);
    w.EndObject();
}

template <class T>
void ReadRecord(Base::Json::JsonReader& r, T& record, Base::Json::Form form) {
    r.BeginObject();
    std::string key;
    while (r.NextMember(key)) {
        bool matched = false;
        std::apply(
            [&](const auto&... member) {
                ((!matched && NameMatches(member.Name, key, form)
                      ? (Read(r, record.*(member.Pointer), form), matched = true)
                      : false),
                 ...);
            },
            Describe<T>::Members);
        if (!matched) r.Skip();
    }
}

template <class T>
void Write(Base::Json::JsonWriter& w, const T& value) {
    if constexpr (IsOptional<T>::value) {
        if (value) Write(w, *value);
        else w.Null();
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.String(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.Bool(value);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        w.Unsigned(value);
    } else if constexpr (std::is_integral_v<T>) {
        w.Integer(value);
    } else if constexpr (std::is_same_v<T, Base::DateTimeOffset>) {
        w.DateTime(value);
    } else if constexpr (IsVector<T>::value) {
        w.BeginArray();
        for (const auto& element : value) Write(w, element);
        w.EndArray();
    } else {
        static_assert(Described<T>, "the record needs a member list");
        WriteRecord(w, value);
    }
}

template <class T>
void Read(Base::Json::JsonReader& r, T& value, Base::Json::Form form) {
    if constexpr (IsOptional<T>::value) {
        if (r.PeekNull()) {
            r.ReadNull();
            value.reset();
        } else {
            // A record or list found in the input replaces the default wholesale.
            typename T::value_type inner{};
            Read(r, inner, form);
            value = std::move(inner);
        }
    } else {
        if (r.PeekNull()) r.Fail("A null is not allowed for this member");
        if constexpr (std::is_same_v<T, std::string>) {
            value = r.ReadString();
        } else if constexpr (std::is_same_v<T, bool>) {
            value = r.ReadBool();
        } else if constexpr (std::is_integral_v<T>) {
            constexpr auto max = std::numeric_limits<T>::max();
            value = static_cast<T>(r.ReadInteger(
                static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                max > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(max)));
        } else if constexpr (std::is_same_v<T, Base::DateTimeOffset>) {
            auto parsed = Base::ParseIso8601(r.ReadString(), Os::Clock::LocalOffsetMinutesForLocal);
            if (!parsed) r.Fail("The text is not a date and time");
            value = *parsed;
        } else if constexpr (IsVector<T>::value) {
            r.BeginArray();
            T list;
            while (r.NextElement()) {
                typename T::value_type element{};
                Read(r, element, form);
                list.push_back(std::move(element));
            }
            value = std::move(list);
        } else {
            static_assert(Described<T>, "the record needs a member list");
            T fresh{};
            ReadRecord(r, fresh, form);
            value = std::move(fresh);
        }
    }
}

}  // namespace Detail

// The record's JSON document. Throws JsonError for text that is not valid Unicode.
template <Described T>
std::string Encode(const T& record, Base::Json::Form form) {
    Base::Json::JsonWriter w(form);
    Detail::Write(w, record);
    return w.Take();
}

template <class T>
struct Decoded {
    std::optional<T> Value;            // none for the JSON literal null, or on failure
    std::optional<std::string> Error;  // the reader's message on failure
    bool Ok() const { return !Error; }
};

// Reads one document. The text is taken as UTF-8; invalid bytes read as U+FFFD.
template <Described T>
Decoded<T> Decode(std::string_view text, Base::Json::Form form) {
    Decoded<T> result;
    std::string sanitized;
    if (!Base::Utf8::IsValid(text)) {
        sanitized = Base::Utf8::Sanitize(text);
        text = sanitized;
    }
    try {
        Base::Json::JsonReader r(text);
        if (r.PeekNull()) {
            r.ReadNull();
        } else {
            T record{};
            Detail::ReadRecord(r, record, form);
            result.Value = std::move(record);
        }
        r.Finish();
    } catch (const Base::Json::JsonError& e) {
        result.Value.reset();
        result.Error = e.what();
    }
    return result;
}

}  // namespace Veridane::Core::Json
