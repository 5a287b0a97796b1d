// Bytes that several owners read and nobody changes: a payload passed from
// the export to the socket without another copy.
#ifndef TARVIK_COMMON_SHARED_BYTES_H
#define TARVIK_COMMON_SHARED_BYTES_H

#include <memory>
#include <vector>

namespace tarvik {

using SharedBytes = std::shared_ptr<const std::vector<char>>;

}  // namespace tarvik

#endif  // TARVIK_COMMON_SHARED_BYTES_H
