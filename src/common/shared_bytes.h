// Bytes that several owners read and nobody changes: a payload passed from
// the export to the socket, or a gateway answer passed from the socket to
// the host callback, without another copy.
#ifndef TARVIK_COMMON_SHARED_BYTES_H
#define TARVIK_COMMON_SHARED_BYTES_H

#include <memory>
#include <vector>

namespace tarvik {

using SharedBytes = std::shared_ptr<const std::vector<char>>;

// One shared empty vector: results without bytes need no allocation, also
// when they report that memory ran out. It owns nothing (a share of an empty
// owner pointing at a static vector), so not even its first use allocates:
// that may be the report of the first failure in a process.
inline const SharedBytes& NoBytes() {
    static const std::vector<char> kEmpty;
    static const SharedBytes kNone(std::shared_ptr<void>(), &kEmpty);
    return kNone;
}

}  // namespace tarvik

#endif  // TARVIK_COMMON_SHARED_BYTES_H
