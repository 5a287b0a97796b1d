/*
 * Parses one JSON text into a tree of JsonLite nodes and, in the other direction, writes a string
 * as a JSON literal. ParseJsonLite runs a recursive-descent reader: Document calls Value, which
 * picks a reader by the next character, and Object and Array call Value again for what they hold.
 * The readers share one cursor, m_pos, and leave it just past what they consumed when they
 * succeed. A value that cannot be read fails the whole parse, so the cursor's place after such a
 * failure does not matter.
 */
#include "stub_server/json_lite.h"

#include <cstdio>
#include <cstdlib>

namespace morv_stub {

namespace {

// Bounds the recursion of Value, and with it the stack. The outermost value has depth 0, so a
// value at depth 64 is still read and one at 65 is refused.
constexpr int kMaxDepth = 64;

// Holds a reference to the text, not a copy, so the string must outlive the reader; ParseJsonLite
// uses one within a single call.
class Reader {
  public:
    explicit Reader(const std::string& s) : m_s(s) {}

    bool Document(JsonLite* out) {
        SkipSpace();
        if (!Value(out, 0)) {
            return false;
        }
        SkipSpace();
        // Anything left after the value fails the parse: "1 2" stops with the cursor on the 2.
        return m_pos == m_s.size();
    }

  private:
    void SkipSpace() {
        while (m_pos < m_s.size() && (m_s[m_pos] == ' ' || m_s[m_pos] == '\t' ||
                                      m_s[m_pos] == '\n' || m_s[m_pos] == '\r')) {
            ++m_pos;
        }
    }

    bool Literal(const char* word) {
        std::string w(word);
        // compare shortens the range at the end of the text, so a cut-off "tru" is a mismatch
        // rather than a read past the end.
        if (m_s.compare(m_pos, w.size(), w) != 0) {
            return false;
        }
        m_pos += w.size();
        return true;
    }

    // Expects a freshly made node, since it sets just the fields its type needs. On success the
    // cursor is past the value, but trailing white space is left to the caller.
    bool Value(JsonLite* out, int depth) {
        if (depth > kMaxDepth || m_pos >= m_s.size()) {
            return false;
        }
        char c = m_s[m_pos];
        if (c == '{') {
            return Object(out, depth);
        }
        if (c == '[') {
            return Array(out, depth);
        }
        if (c == '"') {
            out->type = JsonLite::E_STRING;
            return String(&out->text);
        }
        if (c == 't' && Literal("true")) {
            out->type = JsonLite::E_BOOL;
            out->boolean = true;
            return true;
        }
        if (c == 'f' && Literal("false")) {
            // boolean is left at its initial false, which is one reason why the node must be
            // fresh.
            out->type = JsonLite::E_BOOL;
            return true;
        }
        if (c == 'n' && Literal("null")) {
            out->type = JsonLite::E_NULL;
            return true;
        }
        // A failed literal such as "nul" ends up here too, and Number refuses it for want of a
        // digit.
        return Number(out);
    }

    bool Object(JsonLite* out, int depth) {
        out->type = JsonLite::E_OBJECT;
        ++m_pos;
        SkipSpace();
        // The empty object is handled before the loop, so that inside the loop a key must follow.
        // This is what makes {"a":1,} fail: after the comma a quote is required, not a brace.
        if (m_pos < m_s.size() && m_s[m_pos] == '}') {
            ++m_pos;
            return true;
        }
        for (;;) {
            SkipSpace();
            std::string key;
            if (m_pos >= m_s.size() || m_s[m_pos] != '"' || !String(&key)) {
                return false;
            }
            SkipSpace();
            if (m_pos >= m_s.size() || m_s[m_pos] != ':') {
                return false;
            }
            ++m_pos;
            SkipSpace();
            JsonLite v;
            if (!Value(&v, depth + 1)) {
                return false;
            }
            // Members keep their order in the text, and a repeated key is stored again rather than
            // replacing the first.
            out->members.emplace_back(std::move(key), std::move(v));
            SkipSpace();
            if (m_pos >= m_s.size()) {
                return false;
            }
            if (m_s[m_pos] == ',') {
                ++m_pos;
                continue;
            }
            if (m_s[m_pos] == '}') {
                ++m_pos;
                return true;
            }
            return false;
        }
    }

    bool Array(JsonLite* out, int depth) {
        out->type = JsonLite::E_ARRAY;
        ++m_pos;
        SkipSpace();
        if (m_pos < m_s.size() && m_s[m_pos] == ']') {
            ++m_pos;
            return true;
        }
        for (;;) {
            SkipSpace();
            JsonLite v;
            // After a comma this sees the bracket of [1,] and fails, so a trailing comma is
            // refused here as well.
            if (!Value(&v, depth + 1)) {
                return false;
            }
            out->items.push_back(std::move(v));
            SkipSpace();
            if (m_pos >= m_s.size()) {
                return false;
            }
            if (m_s[m_pos] == ',') {
                ++m_pos;
                continue;
            }
            if (m_s[m_pos] == ']') {
                ++m_pos;
                return true;
            }
            return false;
        }
    }

    static int Hex(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Reads exactly four hex digits, most significant first: 20AC gives 0x20AC. The length check
    // up front lets the loop index without testing for the end.
    bool Hex4(unsigned* v) {
        if (m_pos + 4 > m_s.size()) {
            return false;
        }
        *v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = Hex(m_s[m_pos++]);
            if (h < 0) {
                return false;
            }
            *v = *v * 16 + static_cast<unsigned>(h);
        }
        return true;
    }

    // Picks the shortest UTF-8 form for cp. For 0x20AC, three bytes: 0xE0 | 2, 0x80 | 0x02 and
    // 0x80 | 0x2C, giving E2 82 AC.
    static void AppendUtf8(unsigned cp, std::string* out) {
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // The caller has checked that the cursor is on the opening quote. Decoded bytes are appended
    // to out, which may hold part of the string when the result is false.
    bool String(std::string* out) {
        ++m_pos;  // opening quote
        while (m_pos < m_s.size()) {
            // Unsigned, because with a signed char the bytes of UTF-8 text would be negative and
            // fail the control-character test below. They are copied without being checked as
            // UTF-8.
            unsigned char c = static_cast<unsigned char>(m_s[m_pos++]);
            if (c == '"') {
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c != '\\') {
                out->push_back(static_cast<char>(c));
                continue;
            }
            if (m_pos >= m_s.size()) {
                return false;
            }
            char e = m_s[m_pos++];
            switch (e) {
                case '"':
                    out->push_back('"');
                    break;
                case '\\':
                    out->push_back('\\');
                    break;
                case '/':
                    out->push_back('/');
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'u': {
                    unsigned cp = 0;
                    if (!Hex4(&cp)) {
                        return false;
                    }
                    if (cp >= 0xD800 && cp < 0xDC00 && m_s.compare(m_pos, 2, "\\u") == 0) {
                        size_t save = m_pos;
                        m_pos += 2;
                        unsigned low = 0;
                        if (Hex4(&low) && low >= 0xDC00 && low < 0xE000) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            // What followed was no low surrogate, so the cursor goes back to its
                            // backslash and the loop reads that escape by itself.
                            m_pos = save;
                        }
                    }
                    AppendUtf8(cp, out);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    // Walks over sign, digits, fraction and exponent first, then converts the slice. Each part
    // needs a digit of its own, so "-", ".5", "1." and "1e+" fail.
    bool Number(JsonLite* out) {
        size_t start = m_pos;
        if (m_pos < m_s.size() && m_s[m_pos] == '-') {
            ++m_pos;
        }
        size_t digits = m_pos;
        while (m_pos < m_s.size() && m_s[m_pos] >= '0' && m_s[m_pos] <= '9') {
            ++m_pos;
        }
        if (m_pos == digits) {
            return false;
        }
        if (m_pos < m_s.size() && m_s[m_pos] == '.') {
            ++m_pos;
            size_t frac = m_pos;
            while (m_pos < m_s.size() && m_s[m_pos] >= '0' && m_s[m_pos] <= '9') {
                ++m_pos;
            }
            if (m_pos == frac) {
                return false;
            }
        }
        if (m_pos < m_s.size() && (m_s[m_pos] == 'e' || m_s[m_pos] == 'E')) {
            ++m_pos;
            if (m_pos < m_s.size() && (m_s[m_pos] == '+' || m_s[m_pos] == '-')) {
                ++m_pos;
            }
            size_t exp = m_pos;
            while (m_pos < m_s.size() && m_s[m_pos] >= '0' && m_s[m_pos] <= '9') {
                ++m_pos;
            }
            if (m_pos == exp) {
                return false;
            }
        }
        out->type = JsonLite::E_NUMBER;
        // The text is kept because a double cannot hold every integer: 9007199254740993 becomes
        // 9007199254740992 in number but stays exact in text.
        out->text = m_s.substr(start, m_pos - start);
        out->number = std::strtod(out->text.c_str(), nullptr);
        return true;
    }

    const std::string& m_s;
    size_t m_pos = 0;
};

}  // namespace

// A linear search; with repeated keys the earliest wins. The pointer leads into members, so it
// holds as long as this node lives and its members are not changed.
const JsonLite* JsonLite::Get(const std::string& key) const {
    if (type != E_OBJECT) {
        return nullptr;
    }
    for (const auto& m : members) {
        if (m.first == key) {
            return &m.second;
        }
    }
    return nullptr;
}

bool ParseJsonLite(const std::string& text, JsonLite* out) {
    // Parsing into a local gives Value its fresh node and leaves *out untouched when the text is
    // refused.
    JsonLite v;
    Reader r(text);
    if (!r.Document(&v)) {
        return false;
    }
    *out = std::move(v);
    return true;
}

// Escapes what JSON forbids inside a string and copies the rest, including bytes from 0x80 up.
// Reader::String turns the result back into the same bytes.
std::string JsonQuote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

}  // namespace morv_stub
