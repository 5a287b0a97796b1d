/*
 * Splits and trims byte strings. Split and SplitAny turn away empty arguments, then pass SplitWith
 * a lambda that finds the next separator, and SplitWith cuts the pieces.
 */
#include "common/string_helper.h"

#include "common/assert_log.h"

namespace tarvik {

namespace {

// Shared walk of Split and SplitAny: `find` gives the next separator at or
// after a position and sets its length.
template <typename Find>
std::vector<std::string> SplitWith(const std::string& ori, Find find) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < ori.size()) {
        size_t sep_len = 0;
        size_t found = find(pos, &sep_len);
        if (found == std::string::npos) {
            pieces.push_back(ori.substr(pos));
            break;
        }
        // "a..b" split at "." finds 1, then 2 with pos already 2, so no empty piece is stored
        // between "a" and "b".
        if (found > pos) {
            pieces.push_back(ori.substr(pos, found - pos));
        }
        // The length must be at least 1 or the loop would not advance; both callers ensure that.
        pos = found + sep_len;
    }
    return pieces;
}

}  // namespace

std::vector<std::string> StringHelper::Split(const std::string& ori, const std::string& seq) {
    TARVIK_ASSERT(!ori.empty() && !seq.empty(), "ori=[%s] seq=[%s]", ori.c_str(), seq.c_str());
    if (ori.empty() || seq.empty()) {
        return {};
    }
    return SplitWith(ori, [&](size_t pos, size_t* len) {
        *len = seq.size();
        return ori.find(seq, pos);
    });
}

std::vector<std::string> StringHelper::SplitAny(const std::string& ori, const std::string& seq) {
    TARVIK_ASSERT(!ori.empty() && !seq.empty(), "ori=[%s] seq=[%s]", ori.c_str(), seq.c_str());
    if (ori.empty() || seq.empty()) {
        return {};
    }
    return SplitWith(ori, [&](size_t pos, size_t* len) {
        *len = 1;
        // With seq ",;" this cuts "a;b" in two, while Split looks for the whole ",;" and leaves it
        // uncut.
        return ori.find_first_of(seq, pos);
    });
}

std::string StringHelper::Trim(std::string src, bool left, bool right) {
    size_t begin = 0;
    size_t end = src.size();
    if (left) {
        while (begin < end && src[begin] == ' ') {
            ++begin;
        }
    }
    if (right) {
        // If the left loop consumed a text of spaces, begin equals end and the result is empty.
        while (end > begin && src[end - 1] == ' ') {
            --end;
        }
    }
    return src.substr(begin, end - begin);
}

}  // namespace tarvik
