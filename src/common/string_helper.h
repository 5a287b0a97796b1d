// Splitting and trimming of byte strings. Stateless; any thread.
#ifndef TARVIK_COMMON_STRING_HELPER_H
#define TARVIK_COMMON_STRING_HELPER_H

#include <string>
#include <vector>

namespace tarvik {

class StringHelper {
  public:
    // Pieces of `ori` between occurrences of the text `seq`; empty pieces dropped.
    static std::vector<std::string> Split(const std::string& ori, const std::string& seq);
    // Pieces of `ori` between any of the characters of `seq`; empty pieces dropped.
    static std::vector<std::string> SplitAny(const std::string& ori, const std::string& seq);
    // `src` without the spaces (0x20 only) at its start and/or end.
    static std::string Trim(std::string src, bool left, bool right);
};

}  // namespace tarvik

#endif  // TARVIK_COMMON_STRING_HELPER_H
