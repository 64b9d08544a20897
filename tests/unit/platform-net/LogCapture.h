#pragma once
// Sends the process log to a file of its own and reads back the messages written since.
#include <string>
#include <vector>

#include "core/Log.h"
#include "tests/support/TestSupport.h"

namespace Veridane::Testing {

class LogCapture {
public:
    LogCapture() { Core::Log::Init(dir_ / "test.log"); }

    // Each line without its time stamp: "warn  message".
    std::vector<std::string> Lines() const {
        std::string text = ReadFile(dir_ / "test.log");
        if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            // The stamp "yyyy-MM-dd HH:mm:ss.fff zzz" holds two blanks and is followed by one.
            size_t cut = std::string::npos;
            for (size_t i = 0, blanks = 0; i < line.size() && cut == std::string::npos; ++i)
                if (line[i] == ' ' && ++blanks == 3) cut = i;
            lines.push_back(cut == std::string::npos ? line : line.substr(cut + 1));
            start = end + 2;
        }
        return lines;
    }

private:
    TempDir dir_;
};

}  // namespace Veridane::Testing
