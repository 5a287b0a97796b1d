// A small JSON reader and string quoting for the stub's own use, so that the
// stub reads what the library writes without sharing its JSON code.
#ifndef MORV_STUB_JSON_LITE_H
#define MORV_STUB_JSON_LITE_H

#include <string>
#include <utility>
#include <vector>

namespace morv_stub {

struct JsonLite {
    enum Type { E_NULL, E_BOOL, E_NUMBER, E_STRING, E_ARRAY, E_OBJECT };
    Type type = E_NULL;
    bool boolean = false;
    double number = 0;
    std::string text;  // E_STRING: the decoded string; E_NUMBER: the number as written
    std::vector<JsonLite> items;
    std::vector<std::pair<std::string, JsonLite>> members;

    // First member of that name, or null when this is no object or has none.
    const JsonLite* Get(const std::string& key) const;
};

// Strict RFC 8259 reading of one document (surrounding white space allowed),
// nesting bounded; false on anything else.
bool ParseJsonLite(const std::string& text, JsonLite* out);

// `s` as a JSON string literal, quotes included.
std::string JsonQuote(const std::string& s);

}  // namespace morv_stub

#endif  // MORV_STUB_JSON_LITE_H
