/*
 * Converts between JSON text and JsonCpp values, with the library's deprecation warnings silenced
 * from its includes to the end of the code.
 */
#include "common/json_text.h"

#include <exception>
#include <new>
#include <stdexcept>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/reader.h>
#include <json/writer.h>

namespace tarvik {

bool JsonText::Parse(const std::string& text, Json::Value* value) {
    if (value == nullptr) {
        return false;
    }
    try {
        Json::Reader reader;
        // False skips collecting comments. A refused text can leave *value partly filled, as only
        // the handlers below reset it.
        return reader.parse(text, *value, false);
    } catch (const std::bad_alloc&) {
        // Running out of memory is no parse error: the caller reports it.
        *value = Json::Value();
        throw;
    } catch (const std::length_error&) {
        *value = Json::Value();
        // Both memory handlers must precede the std::exception one, their base class, which would
        // turn them into false.
        throw;
    } catch (const std::exception&) {
        // Nesting past the reader's stack limit.
        *value = Json::Value();
        return false;
    }
}

std::string JsonText::Styled(const Json::Value& value) {
    Json::StyledWriter writer;
    return writer.write(value);
}

std::string JsonText::Compact(const Json::Value& value) {
    // Local because write() builds its text in the writer's own members.
    Json::FastWriter writer;
    return writer.write(value);
}

}  // namespace tarvik

#pragma GCC diagnostic pop
