/*
 * Turns an answer's body into UTF-8 text. Charset walks the Content-Type parameters and returns
 * the charset value lower-cased and unquoted. AnswerText then widens every byte of a body named
 * iso-8859-1 or latin1, and passes any other body through with a leading byte-order mark removed.
 */
#include "core/api/AnswerText.h"

#include "base/Utf8.h"

namespace Veridane::Api {

namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string Charset(std::string_view contentType) {
    size_t semicolon = contentType.find(';');
    while (semicolon != std::string_view::npos) {
        // Each pass cuts up to and past the next ';', so the media type in front is never read as
        // a parameter: "text/html; Charset=\"LATIN1\"" yields latin1.
        contentType.remove_prefix(semicolon + 1);
        semicolon = contentType.find(';');
        std::string_view parameter = Trim(contentType.substr(0, semicolon));
        size_t equals = parameter.find('=');
        // A parameter without '=' is skipped, and the scan goes on to the next ';'.
        if (equals == std::string_view::npos) continue;
        if (!Base::Utf8::EqualsIgnoreCaseAscii(Trim(parameter.substr(0, equals)), "charset")) continue;
        std::string_view value = Trim(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return Base::Utf8::ToLowerAscii(value);
    }
    return {};
}

}  // namespace

std::string AnswerText(const std::optional<std::string>& contentType, std::string_view body) {
    std::string charset = contentType ? Charset(*contentType) : std::string();
    // An absent header, or one without a charset, leaves charset empty, so the body is taken as
    // UTF-8.
    if (charset == "iso-8859-1" || charset == "latin1") {
        std::string text;
        text.reserve(body.size());
        for (unsigned char c : body) Base::Utf8::Append(text, c);
        return text;
    }
    if (body.substr(0, Base::Utf8::Bom.size()) == Base::Utf8::Bom) body.remove_prefix(Base::Utf8::Bom.size());
    return std::string(body);
}

}  // namespace Veridane::Api
