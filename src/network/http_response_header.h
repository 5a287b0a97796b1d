// What HttpClient keeps of a parsed response head.
#ifndef TARVIK_NETWORK_HTTP_RESPONSE_HEADER_H
#define TARVIK_NETWORK_HTTP_RESPONSE_HEADER_H

#include <cstdint>
#include <string>

namespace tarvik {

// A parse writes only the fields that its status code uses; the others keep
// what an earlier response of the same client left in them.
struct HttpResponseHeader {
    // Second word of the status line, read as by atoi.
    int32_t status_code = -1;
    // The "location" line; set for 301 and 302 only.
    std::string location;
    // The "content-length" line read as by atoi; set for 200 only, may be negative.
    int32_t content_length = -1;
};

}  // namespace tarvik

#endif  // TARVIK_NETWORK_HTTP_RESPONSE_HEADER_H
