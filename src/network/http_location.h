// The target of a redirect, read from a Location value.
#ifndef TARVIK_NETWORK_HTTP_LOCATION_H
#define TARVIK_NETWORK_HTTP_LOCATION_H

#include <cstdint>
#include <string>

namespace tarvik {

struct HttpLocation {
    // Address text to connect to; not checked when parsed.
    std::string host;
    // 80 when the Location names none; an empty port text gives 0.
    int32_t port = 0;
    // New request target without its leading slash.
    std::string path;
};

}  // namespace tarvik

#endif  // TARVIK_NETWORK_HTTP_LOCATION_H
