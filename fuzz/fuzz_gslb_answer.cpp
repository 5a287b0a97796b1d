// The body of a GSLB server's answer, read by the three parsers. The first
// input byte chooses the form: 0 takes the rest as the whole body; 1 and 2
// take it as the inner document and wrap it in an answer of that version
// whose "result" is 0, so that the inner readers are reached without the
// fuzzer having to find the Base64 layer; 3 does the same with the version
// from the second byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/base64.h"
#include "fuzz_support.h"
#include "http_dns_task/gslb_addr.h"
#include "http_dns_task/protocol_query_gslb.h"
#include "tarvik_errcode.h"

using tarvik::GSLBAddr;
using tarvik::GSLBMultiHostResponse;
using tarvik::GSLBResponseHeader;
using tarvik::GSLBSingleHostResponse;
using tarvik::ProtocolQueryGSLB;

namespace {

// The codes ParsePack may return, zero for success included. The single-host and multi-host checks
// accept them too, since both readers hand a pack failure on unchanged. A new pack error has to be
// added here, or all three checks would abort on it.
const std::initializer_list<int> kPackCodes = {
    0,
    TARVIK_ERR_PROTOCOL_PACKAGE_EMPTY,
    TARVIK_ERR_JSON_PARSE,
    TARVIK_ERR_JSON_TYPE_INVALID,
    TARVIK_ERR_JSON_VALUE_NULL,
    TARVIK_ERR_BASE64_DECODE,
    TARVIK_ERR_GSLB_UNDEFINED,
    TARVIK_ERR_GSLB_SYSTEM_ERROR,
    TARVIK_ERR_GSLB_DATA_NOT_FOUND,
    TARVIK_ERR_GSLB_UNKNOWN_STRATEGY,
    TARVIK_ERR_GSLB_OVERLOAD,
};

bool IsPackCode(int code) {
    return morv_fuzz::OneOf(code, kPackCodes);
}

// The buffer holds four characters per started group of three bytes plus the terminator: 5 inner
// bytes give 4 * ((5 + 2) / 3) + 1 = 9. The terminator is needed because the text is read back as
// a C string. Base64 text holds no quote or backslash, so it goes into the JSON without escaping.
std::string Wrap(const std::string& inner, uint32_t version) {
    std::vector<char> encoded(4 * ((inner.size() + 2) / 3) + 1);
    tarvik::Base64Encode(reinterpret_cast<const unsigned char*>(inner.data()),
                         static_cast<int>(inner.size()), encoded.data());
    return "{\"header\":{\"version\":" + std::to_string(version) +
           ",\"sequence\":7,\"command_id\":1,\"result\":0},\"data\":\"" +
           std::string(encoded.data()) + "\"}";
}

// The ANY value counts as known, so a version 2 address may carry it as well.
bool KnownProtocol(int32_t protocol) {
    return morv_fuzz::OneOf(
        protocol,
        {GSLBAddr::E_IP_PROTOCOL_HTTP, GSLBAddr::E_IP_PROTOCOL_HTTPS, GSLBAddr::E_IP_PROTOCOL_GRPC,
         GSLBAddr::E_IP_PROTOCOL_GRPC_SSL, GSLBAddr::E_IP_PROTOCOL_ANY});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // Only the low two bits choose the form, so a first byte of 7 acts like 3.
    const int mode = data[0] & 3;
    std::string body;
    if (mode == 0) {
        body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    } else if (mode == 3) {
        // The version byte must exist; with exactly two bytes the inner document is empty.
        if (size < 2) {
            return 0;
        }
        // A single byte gives versions 0 to 255, which reaches the handling of versions other than
        // 1 and 2.
        body = Wrap(std::string(reinterpret_cast<const char*>(data) + 2, size - 2), data[1]);
    } else {
        body = Wrap(std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                    static_cast<uint32_t>(mode));
    }

    GSLBResponseHeader header;
    Json::Value root;
    const int pack = ProtocolQueryGSLB::ParsePack(body, &header, &root);
    FUZZ_CHECK(IsPackCode(pack), "ParsePack gave %d", pack);

    // All three parsers get the same body, each with its own fresh result object, so their codes
    // can be compared below.
    GSLBSingleHostResponse single;
    const int one = ProtocolQueryGSLB::ParseSingleHost(body, &single);
    FUZZ_CHECK(IsPackCode(one) || morv_fuzz::OneOf(one, {TARVIK_ERR_PROTOCOL_IP_LIST_EMPTY,
                                                         TARVIK_ERR_PROTOCOL_VERSION_NOT_SUPPORTED,
                                                         TARVIK_ERR_PROTOCOL_IP_NULL,
                                                         TARVIK_ERR_PROTOCOL_PORT_INVALID}),
               "ParseSingleHost gave %d", one);

    GSLBMultiHostResponse multi;
    const int many = ProtocolQueryGSLB::ParseMultiHost(body, &multi);
    FUZZ_CHECK(IsPackCode(many) || morv_fuzz::OneOf(many, {TARVIK_ERR_PROTOCOL_IP_LIST_EMPTY,
                                                           TARVIK_ERR_PROTOCOL_IP_LIST_INCOMPLETE}),
               "ParseMultiHost gave %d", many);

    // Both forms read the pack first: a refused pack is refused alike.
    if (pack != 0) {
        FUZZ_CHECK(one == pack && many == pack, "pack=%d single=%d multi=%d", pack, one, many);
        return 0;
    }
    // Once the pack has been read, these codes have no cause left. The JSON codes are not in this
    // list, so a single-host failure with one of them still passes.
    FUZZ_CHECK(!morv_fuzz::OneOf(one, {TARVIK_ERR_PROTOCOL_PACKAGE_EMPTY, TARVIK_ERR_BASE64_DECODE,
                                       TARVIK_ERR_GSLB_UNDEFINED}),
               "pack read, single=%d", one);

    if (one == 0) {
        FUZZ_CHECK(!single.ips.empty(), "success without addresses");
        for (const GSLBAddr& addr : single.ips) {
            FUZZ_CHECK(GSLBAddr::IsNumericIp(addr.ip), "address text %s accepted", addr.ip.c_str());
            // A version 1 address must come out with protocol ANY and port 0.
            if (single.header.version == 1) {
                FUZZ_CHECK(addr.protocol == GSLBAddr::E_IP_PROTOCOL_ANY && addr.port == 0,
                           "version 1 address %s protocol=%d port=%d", addr.ip.c_str(),
                           addr.protocol, addr.port);
            } else {
                // Success is allowed for versions 1 and 2 only, so a version of 3 from the second
                // input byte must end in an error.
                FUZZ_CHECK(single.header.version == 2, "version %u accepted",
                           single.header.version);
                // An address a client can connect to: a TCP port.
                FUZZ_CHECK(KnownProtocol(addr.protocol) && addr.port > 0 && addr.port <= 65535,
                           "version 2 address %s protocol=%d port=%d", addr.ip.c_str(),
                           addr.protocol, addr.port);
            }
        }
    }
    if (many == 0) {
        // With one map entry per distinct host, a host listed twice fails here: two names against
        // one entry.
        FUZZ_CHECK(!multi.hosts.empty() && multi.hosts.size() == multi.host_ips.size(),
                   "hosts=%zu map=%zu", multi.hosts.size(), multi.host_ips.size());
        for (const std::string& host : multi.hosts) {
            FUZZ_CHECK(multi.host_ips.count(host) == 1, "host %s without an entry", host.c_str());
        }
        for (const auto& entry : multi.host_ips) {
            // A host with an empty address list passes, unlike in the single-host answer, where
            // success needs at least one address.
            for (const GSLBAddr& addr : entry.second) {
                FUZZ_CHECK(GSLBAddr::IsNumericIp(addr.ip), "address text %s kept", addr.ip.c_str());
                // This check is not split by version, so port 0 is accepted here, while the
                // version 2 check above demands at least 1.
                FUZZ_CHECK(KnownProtocol(addr.protocol) && addr.port >= 0 && addr.port <= 65535,
                           "protocol=%d port=%d kept", addr.protocol, addr.port);
            }
        }
    }
    return 0;
}
