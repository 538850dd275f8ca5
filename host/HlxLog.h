#pragma once
#include <string>

namespace hlx {

enum HlxLogLevel {
    HLX_LOG_ERROR = 2,
    HLX_LOG_WARN = 3,
    HLX_LOG_INFO = 4,
    HLX_LOG_DETAIL = 5,
};

class CLogMessage {
public:
    static CLogMessage* GetInstance();

    void log(int level, const char* sourceFile, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void WriteLogMessage(const std::string& text, int level);

private:
    CLogMessage() = default;
};

}  // namespace hlx

// Every library log line goes through here with its source file name and line.
#define HLX_LOG(level, ...) \
    ::hlx::CLogMessage::GetInstance()->log((level), __FILE_NAME__, __LINE__, __VA_ARGS__)
