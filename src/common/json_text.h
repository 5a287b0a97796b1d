// Reading and writing JSON text. JsonCpp's reader and writers are marked
// deprecated in 1.9 and its reader throws on very deep nesting; both are
// contained here so that no other file sees either.
#ifndef TARVIK_COMMON_JSON_TEXT_H
#define TARVIK_COMMON_JSON_TEXT_H

#include <string>

#include <json/value.h>

namespace tarvik {

class JsonText {
  public:
    // Parses `text` into `*value`; false for text the reader refuses,
    // including nesting deeper than its limit. Throws only std::bad_alloc
    // or std::length_error, when it runs out of memory.
    static bool Parse(const std::string& text, Json::Value* value);
    // The styled form: three-space indents, " : ", short arrays on one line,
    // final newline.
    static std::string Styled(const Json::Value& value);
    // The compact form with a final newline.
    static std::string Compact(const Json::Value& value);
};

}  // namespace tarvik

#endif  // TARVIK_COMMON_JSON_TEXT_H
