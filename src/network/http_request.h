// The request record that HttpClient's users fill; a plain value.
#ifndef TARVIK_NETWORK_HTTP_REQUEST_H
#define TARVIK_NETWORK_HTTP_REQUEST_H

#include <cstdint>
#include <map>
#include <string>

namespace tarvik {

// One HTTP/1.1 request as its user describes it. Copied by HttpClient::Get
// and HttpClient::Post, so the caller's record may go away at once.
struct HttpRequest {
    enum Method : int32_t {
        E_HTTP_REQUEST_METHOD_UNKNOWN = -1,
        E_HTTP_REQUEST_METHOD_GET = 0,
        E_HTTP_REQUEST_METHOD_POST = 1,
    };

    // Overwritten by HttpClient::Get (GET) and HttpClient::Post (POST).
    int32_t method = E_HTTP_REQUEST_METHOD_UNKNOWN;
    // Written unchanged as the Host line.
    std::string host = "******";
    // Request target without its leading slash, query string included.
    std::string path;
    // Connection line: "keep-alive" when true, "close" when false.
    bool keep_alive = false;
    // Content-Type line; written only with a body line (POST, or GET with a body).
    std::string content_type = "application/octet-stream";
    // Extra header lines after the fixed ones, in byte-wise key order.
    std::map<std::string, std::string> headers;
};

}  // namespace tarvik

#endif  // TARVIK_NETWORK_HTTP_REQUEST_H
