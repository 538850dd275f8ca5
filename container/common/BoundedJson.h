#pragma once
// rapidjson's parser recurses once per nested array or object: a few hundred
// kilobytes of "[" in an engine answer, a CRI text, a file or a bus message
// would exhaust the stack of the thread parsing it. Every document from
// outside is measured first, in one pass that does not recurse, and refused
// when it nests deeper than any real one does. Header-only: the CRI client
// library uses it too.
#include <cstddef>

#include <rapidjson/document.h>

namespace dcp {

// The engines' inspect answers and the runtime specs nest about ten levels.
constexpr int kMaxJsonDepth = 128;

// Whether text nests arrays and objects at most maxDepth deep. Brackets inside
// strings do not count. The text need not be valid: the parser stops at the
// first fault, and up to there this walk agrees with it on what is a string.
inline bool JsonNestingWithin(const char* text, size_t len, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// doc.Parse(text, len) for a document from outside. False on a parse error and
// on a document nested deeper than kMaxJsonDepth, which is left unparsed (null).
inline bool ParseJsonBounded(rapidjson::Document& doc, const char* text, size_t len)
{
    if (!JsonNestingWithin(text, len, kMaxJsonDepth)) {
        doc.SetNull();
        return false;
    }
    doc.Parse(text, len);
    return !doc.HasParseError();
}

}  // namespace dcp
