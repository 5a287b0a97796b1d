// The GSLB query protocol: the request texts for one host (GET path) and
// for several (POST pack), and the readers of the server's answer.
#ifndef TARVIK_HTTP_DNS_TASK_PROTOCOL_QUERY_GSLB_H
#define TARVIK_HTTP_DNS_TASK_PROTOCOL_QUERY_GSLB_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "http_dns_task/gslb_addr.h"

namespace tarvik {

// What both request forms carry; filled afresh for every request.
struct GSLBRequestHeader {
    uint32_t version = 0;
    std::string client_version;
    std::string channel;
    uint8_t command_id = 1;
    uint32_t sequence = 0;
};

// The answer's "header" object.
struct GSLBResponseHeader {
    uint32_t version = 0;
    uint32_t sequence = 0;
    int32_t result = 0;
    uint8_t command_id = 0;  // low 8 bits of the integer read
};

struct GSLBSingleHostResponse {
    GSLBResponseHeader header;
    std::string host;           // the answer's "host", as received
    std::vector<GSLBAddr> ips;  // in answer order
};

struct GSLBMultiHostResponse {
    GSLBResponseHeader header;
    std::vector<std::string> hosts;                         // every entry's host, repeats included
    std::map<std::string, std::vector<GSLBAddr>> host_ips;  // a later entry wins
};

// Stateless functions of the worker thread, except for the one process-wide
// sequence counter that both builders share (first value 1, never reset,
// wraps modulo 2^32). Nothing here does I/O.
class ProtocolQueryGSLB {
  public:
    // Longest query string (the text after "nubra/hostquery?") that is ever
    // formed.
    static constexpr size_t kMaxQueryStringLength = 1023;

    // "nubra/hostquery?version=..&seq=..&client_version=..&channel=..&host=.."
    // with the texts percent-encoded. Draws one sequence value. Gives the
    // empty text when the query string would pass kMaxQueryStringLength
    // characters (a very long host): send nothing then.
    static std::string BuildQueryPath(const std::string& query_host, uint32_t version);
    // The same, reporting the refusal: 0 and the path in `*path`, or
    // TARVIK_ERR_PARAM_RANGE (2003) for a host too long for the query string
    // (`*path` untouched), or TARVIK_ERR_PARAM_EMPTY for a null `path`.
    static int BuildQueryPath(const std::string& query_host, uint32_t version, std::string* path);

    // The POST body (styled JSON with Base64 "data"). Draws one sequence
    // value. 0, or 3101 when the inner text cannot be encoded, 2000 for a
    // null output; `*wrapped_pack` is untouched on an error.
    static int BuildQueryPack(const std::vector<std::string>& query_host_list,
                              std::string* wrapped_pack);

    // Reads the answer's header into `*result` and the decoded inner
    // document into `*root`. Codes: 4000, 3000, 3001, 3002, 4100-4104, 3100.
    static int ParsePack(const std::string& response, GSLBResponseHeader* result,
                         Json::Value* root);
    // The answer to a one-host request (version 1: address texts, version 2:
    // address objects). Adds 4001, 4003, 4004, 4005 to ParsePack's codes.
    static int ParseSingleHost(const std::string& response, GSLBSingleHostResponse* result);
    // The answer to a several-host request ("dns" entries). Adds 4001 and
    // 4002 (a host named twice) to ParsePack's codes.
    static int ParseMultiHost(const std::string& response, GSLBMultiHostResponse* result);

    // Address elements whose "protocol" names no known flag, or whose
    // address is no numeric IPv4 or IPv6 text, are skipped; the rest of the
    // answer is read. An empty address still gives 4004 in the one-host
    // forms. A port above 65535 gives 4005 in the one-host form; in the
    // several-host form its element is skipped.
};

}  // namespace tarvik

#endif  // TARVIK_HTTP_DNS_TASK_PROTOCOL_QUERY_GSLB_H
