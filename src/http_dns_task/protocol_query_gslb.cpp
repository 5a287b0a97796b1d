#include "http_dns_task/protocol_query_gslb.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/assert_log.h"
#include "common/base64.h"
#include "common/global_info.h"
#include "common/json_helper.h"
#include "common/json_text.h"
#include "tarvik_errcode.h"

namespace tarvik {

namespace {

const char kQueryPathPrefix[] = "nubra/hostquery?";
// The values go in as they are, so each text must be percent-encoded first; a raw ampersand in a
// host would start a new parameter.
const char kQueryStringFormat[] = "version=%d&seq=%d&client_version=%s&channel=%s&host=%s";
const uint32_t kPackVersion = 2;
const int kCommandId = 1;
// An answer's port is a TCP port; a larger number would reach the host
// application as a different (or negative) port.
const uint32_t kMaxPort = 65535;

// Only the worker thread builds requests; the atomic costs nothing there
// and keeps a test that builds on another thread well defined.
std::atomic<uint32_t> g_gslb_sequence{0};

// fetch_add returns the value before the addition, so the first caller gets 0 + 1 = 1. Relaxed
// order is enough because callers need only distinct numbers and publish no other data through the
// counter.
uint32_t NextSequence() {
    return g_gslb_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

// RFC 3986 query component: unreserved bytes stay, all others become %XX.
std::string PercentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // A lower bound only: a text made up of escaped bytes grows to three times its size.
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, byte 0xE4 is negative and its shift would index before kHex; as
        // unsigned it splits into 0xE and 0x4 and gives %E4.
        const unsigned char byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

// Called only for a nonzero result. Positive values and negatives below -4 share the default code.
int ResultToCode(int32_t result) {
    switch (result) {
        case -1:
            return TARVIK_ERR_GSLB_SYSTEM_ERROR;
        case -2:
            return TARVIK_ERR_GSLB_DATA_NOT_FOUND;
        case -3:
            return TARVIK_ERR_GSLB_UNKNOWN_STRATEGY;
        case -4:
            return TARVIK_ERR_GSLB_OVERLOAD;
        default:
            return TARVIK_ERR_GSLB_UNDEFINED;
    }
}

// Returns the code of the first failing step and leaves in *result the header fields read up to
// then. Until the inner parse, *root holds the outer document.
int ParsePackBody(const std::string& response, GSLBResponseHeader* result, Json::Value* root) {
    if (response.empty()) {
        return TARVIK_ERR_PROTOCOL_PACKAGE_EMPTY;
    }
    if (!JsonText::Parse(response, root)) {
        return TARVIK_ERR_JSON_PARSE;
    }
    // Read in place through const references: the outer document can be
    // far larger than the answer it carries, and indexing a const value
    // never adds a missing member.
    const Json::Value& outer = *root;
    int rc = JsonHelper::CheckObject(outer);
    if (rc != 0) {
        return rc;
    }
    const Json::Value& header = outer["header"];
    rc = JsonHelper::CheckObject(header);
    if (rc != 0) {
        return rc;
    }
    rc = JsonHelper::GetUInt(header["version"], &result->version);
    if (rc != 0) {
        return rc;
    }
    rc = JsonHelper::GetUInt(header["sequence"], &result->sequence);
    if (rc != 0) {
        return rc;
    }
    int32_t command_id = 0;
    rc = JsonHelper::GetInt(header["command_id"], &command_id);
    if (rc != 0) {
        return rc;
    }
    // Masking keeps the low byte without failing on larger or negative numbers: 257 becomes 1 and
    // -1 becomes 255.
    result->command_id = static_cast<uint8_t>(static_cast<uint32_t>(command_id) & 0xFFu);
    rc = JsonHelper::GetInt(header["result"], &result->result);
    if (rc != 0) {
        return rc;
    }
    // Tested before "data" is touched, so a server refusal keeps its own code even when the answer
    // carries no data.
    if (result->result != 0) {
        return ResultToCode(result->result);
    }
    std::string data;
    rc = JsonHelper::GetString(outer["data"], &data);
    if (rc != 0) {
        return rc;
    }
    // The decoder writes at most as many bytes as the text has characters.
    std::vector<unsigned char> decoded(data.size() + 1);
    int decoded_len = 0;
    // The decoder gets no buffer size, and its reported length is checked here before it is used;
    // a length beyond the text would make the string below read past the decoded bytes.
    if (Base64Decode(data.c_str(), decoded.data(), &decoded_len) != 0 || decoded_len < 0 ||
        static_cast<size_t>(decoded_len) > data.size()) {
        return TARVIK_ERR_BASE64_DECODE;
    }
    const std::string inner(reinterpret_cast<const char*>(decoded.data()),
                            static_cast<size_t>(decoded_len));
    // outer is a reference to *root and header points inside it, so neither may be used once this
    // parse has replaced the document. The data text was copied out beforehand for the same
    // reason.
    if (!JsonText::Parse(inner, root)) {
        return TARVIK_ERR_JSON_PARSE;
    }
    return TARVIK_ERR_NO_ERRNO;
}

// Whether an address element read so far names a usable address: a known
// protocol and a numeric address text. Anything else (a host name, a text
// with a line break) must never reach the cache or the host application.
bool IsUsable(const GSLBAddr& addr) {
    return addr.protocol != GSLBAddr::E_IP_PROTOCOL_UNKNOWN && GSLBAddr::IsNumericIp(addr.ip);
}

// One version-2 address object of a one-host answer. Sets `*skip` for an
// element whose protocol names no known flag or whose address is no
// numeric address text.
int ReadSingleAddrObject(const Json::Value& element, GSLBAddr* addr, bool* skip) {
    int rc = JsonHelper::CheckObject(element);
    if (rc != 0) {
        return rc;
    }
    rc = JsonHelper::GetString(element["ip"], &addr->ip);
    if (rc != 0) {
        return rc;
    }
    // Must come before IsUsable, which would turn an empty address into a silent skip instead of
    // this error.
    if (addr->ip.empty()) {
        return TARVIK_ERR_PROTOCOL_IP_NULL;
    }
    std::string name;
    rc = JsonHelper::GetString(element["protocol"], &name);
    if (rc != 0) {
        return rc;
    }
    addr->protocol = GSLBAddr::StringToProtocol(name);
    // Decided before the port is read, so an element with an unknown protocol cannot fail the
    // answer through a bad or missing port.
    if (!IsUsable(*addr)) {
        *skip = true;
        return TARVIK_ERR_NO_ERRNO;
    }
    uint32_t port = 0;
    rc = JsonHelper::GetUInt(element["port"], &port);
    if (rc != 0) {
        return rc;
    }
    // Unlike an unusable address, a bad port ends the reading of the whole answer; port 0 counts
    // as bad in this form.
    if (port == 0 || port > kMaxPort) {
        return TARVIK_ERR_PROTOCOL_PORT_INVALID;
    }
    addr->port = static_cast<int32_t>(port);
    return TARVIK_ERR_NO_ERRNO;
}

int ParseSingleHostBody(const std::string& response, GSLBSingleHostResponse* result) {
    Json::Value root;
    int rc = ParsePackBody(response, &result->header, &root);
    if (rc != 0) {
        return rc;
    }
    const Json::Value& inner = root;
    rc = JsonHelper::CheckObject(inner);
    if (rc != 0) {
        return rc;
    }
    rc = JsonHelper::GetString(inner["host"], &result->host);
    if (rc != 0) {
        return rc;
    }
    const Json::Value& ips = inner["ips"];
    rc = JsonHelper::CheckArray(ips);
    if (rc != 0) {
        return rc;
    }
    // This is the version the answer states, not the one requested, and it selects the element
    // layout below. An unsupported version is reported even when the list is empty.
    const uint32_t version = result->header.version;
    if (version != 1 && version != 2) {
        return TARVIK_ERR_PROTOCOL_VERSION_NOT_SUPPORTED;
    }
    for (Json::Value::ArrayIndex i = 0; i < ips.size(); ++i) {
        GSLBAddr addr;
        if (version == 1) {
            rc = JsonHelper::GetString(ips[i], &addr.ip);
            if (rc != 0) {
                return rc;
            }
            if (addr.ip.empty()) {
                return TARVIK_ERR_PROTOCOL_IP_NULL;
            }
            // A version 1 element is a bare address text with no protocol or port of its own. The
            // protocol must be set before IsUsable, which reads it.
            addr.protocol = GSLBAddr::E_IP_PROTOCOL_ANY;
            addr.port = 0;
            if (!IsUsable(addr)) {
                continue;
            }
        } else {
            bool skip = false;
            rc = ReadSingleAddrObject(ips[i], &addr, &skip);
            if (rc != 0) {
                return rc;
            }
            if (skip) {
                continue;
            }
        }
        result->ips.push_back(std::move(addr));
    }
    // Also reached when the list had elements but each was skipped, for example two host names in
    // place of addresses.
    if (result->ips.empty()) {
        return TARVIK_ERR_PROTOCOL_IP_LIST_EMPTY;
    }
    return TARVIK_ERR_NO_ERRNO;
}

// One "dns" entry of a several-host answer; port 0 passes, an address that
// is no numeric address text (an empty one too) is skipped.
int ReadMultiHostEntry(const Json::Value& entry, std::string* host, std::vector<GSLBAddr>* addrs) {
    if (!entry.isObject()) {
        return TARVIK_ERR_JSON_TYPE_INVALID;
    }
    int rc = JsonHelper::GetString(entry["host"], host);
    if (rc != 0) {
        return rc;
    }
    const Json::Value& ips = entry["ips"];
    // A missing member reads as null and fails this test too, so absent and mistyped lists give
    // the same code.
    if (!ips.isArray()) {
        return TARVIK_ERR_JSON_TYPE_INVALID;
    }
    for (Json::Value::ArrayIndex i = 0; i < ips.size(); ++i) {
        const Json::Value& element = ips[i];
        if (!element.isObject()) {
            return TARVIK_ERR_JSON_TYPE_INVALID;
        }
        GSLBAddr addr;
        rc = JsonHelper::GetString(element["ip"], &addr.ip);
        if (rc != 0) {
            return rc;
        }
        std::string name;
        rc = JsonHelper::GetString(element["protocol"], &name);
        if (rc != 0) {
            return rc;
        }
        addr.protocol = GSLBAddr::StringToProtocol(name);
        if (!IsUsable(addr)) {
            continue;
        }
        uint32_t port = 0;
        rc = JsonHelper::GetUInt(element["port"], &port);
        if (rc != 0) {
            return rc;
        }
        // This form takes port 0 as it comes, but no number that is not a
        // TCP port: such an element is skipped like an unknown protocol.
        if (port > kMaxPort) {
            continue;
        }
        addr.port = static_cast<int32_t>(port);
        addrs->push_back(std::move(addr));
    }
    // An entry whose elements were all skipped still succeeds, with an empty address list.
    return TARVIK_ERR_NO_ERRNO;
}

// Reads the header's version but does not test it, so there is one element layout whatever version
// the answer states.
int ParseMultiHostBody(const std::string& response, GSLBMultiHostResponse* result) {
    Json::Value root;
    int rc = ParsePackBody(response, &result->header, &root);
    if (rc != 0) {
        return rc;
    }
    const Json::Value& const_root = root;
    if (!const_root.isObject()) {
        return TARVIK_ERR_JSON_TYPE_INVALID;
    }
    const Json::Value& dns = const_root["dns"];
    if (!dns.isArray()) {
        return TARVIK_ERR_JSON_TYPE_INVALID;
    }
    for (Json::Value::ArrayIndex i = 0; i < dns.size(); ++i) {
        std::string host;
        std::vector<GSLBAddr> addrs;
        rc = ReadMultiHostEntry(dns[i], &host, &addrs);
        if (rc != 0) {
            return rc;
        }
        result->hosts.push_back(host);
        result->host_ips[host] = std::move(addrs);
    }
    if (result->hosts.empty() || result->host_ips.empty()) {
        return TARVIK_ERR_PROTOCOL_IP_LIST_EMPTY;
    }
    // Entries for a, b and a give three hosts but two map keys, which is how a repeated host is
    // detected. Names are compared byte by byte, so a difference in case makes two hosts.
    if (result->hosts.size() != result->host_ips.size()) {
        return TARVIK_ERR_PROTOCOL_IP_LIST_INCOMPLETE;
    }
    return TARVIK_ERR_NO_ERRNO;
}

}  // namespace

// The code can be dropped because the other overload writes the path only on success; a refusal
// leaves it empty.
std::string ProtocolQueryGSLB::BuildQueryPath(const std::string& query_host, uint32_t version) {
    std::string path;
    BuildQueryPath(query_host, version, &path);
    return path;
}

int ProtocolQueryGSLB::BuildQueryPath(const std::string& query_host, uint32_t version,
                                      std::string* path) {
    TARVIK_ASSERT(!query_host.empty(), "query_host=[%s]", query_host.c_str());
    TARVIK_ASSERT(version > 0, "version=[%u]", version);
    if (path == nullptr) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    // Drawn before the length is known, so a refused host still uses up a number and leaves a gap
    // in the sequence.
    const uint32_t sequence = NextSequence();
    const std::string client_version = PercentEncode(g_global_info.GetClientVersion());
    const std::string channel = PercentEncode(g_global_info.m_channel);
    const std::string host = PercentEncode(query_host);

    char buffer[kMaxQueryStringLength + 1];
    // The return value is the length the full text needs, without the terminator: 1023 fits, 1024
    // is refused. Escapes count in full, so 400 escaped host bytes take 1200 characters and are
    // too many.
    const int written = std::snprintf(buffer, sizeof(buffer), kQueryStringFormat,
                                      static_cast<int>(version), static_cast<int>(sequence),
                                      client_version.c_str(), channel.c_str(), host.c_str());
    // snprintf stops at the bound; a longer text is refused, not cut.
    if (written < 0 || static_cast<size_t>(written) > kMaxQueryStringLength) {
        return TARVIK_ERR_PARAM_RANGE;
    }
    path->assign(kQueryPathPrefix);
    path->append(buffer, static_cast<size_t>(written));
    return TARVIK_ERR_NO_ERRNO;
}

int ProtocolQueryGSLB::BuildQueryPack(const std::vector<std::string>& query_host_list,
                                      std::string* wrapped_pack) {
    TARVIK_ASSERT_NO_FORMAT(wrapped_pack != nullptr);
    if (wrapped_pack == nullptr) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    const uint32_t sequence = NextSequence();
    Json::Value outer(Json::objectValue);
    Json::Value& header = outer["header"];
    header["version"] = Json::Value(static_cast<Json::UInt>(kPackVersion));
    header["client_version"] = Json::Value(g_global_info.GetClientVersion());
    header["channel"] = Json::Value(g_global_info.m_channel);
    header["sequence"] = Json::Value(static_cast<Json::UInt>(sequence));

    Json::Value inner(Json::objectValue);
    // The command id travels inside the encoded part of a request, whereas ParsePackBody expects
    // it in the outer header of an answer.
    inner["command_id"] = Json::Value(kCommandId);
    // Assigning at index i, equal to the current size, extends the array by one. The member is
    // created by the first pass, so an empty list produces no "hosts" at all.
    for (Json::Value::ArrayIndex i = 0; i < query_host_list.size(); ++i) {
        inner["hosts"][i] = Json::Value(query_host_list[i]);
    }
    const std::string inner_text = JsonText::Styled(inner);

    // The encoder takes a signed 32-bit length and needs 4*ceil(n/3)+1 bytes.
    if (inner_text.size() > static_cast<size_t>(INT_MAX / 4) * 3 - 3) {
        // With a 32-bit int the limit is 1610612730 bytes: 536870910 groups of three become
        // 2147483640 characters, which with the terminator stays below INT_MAX.
        return TARVIK_ERR_BASE64_ENCODE;
    }
    // Adding 2 rounds the group count up: 10 bytes make 4 groups, hence 16 characters and one
    // terminator.
    std::vector<char> encoded((inner_text.size() + 2) / 3 * 4 + 1);
    if (Base64Encode(reinterpret_cast<const unsigned char*>(inner_text.data()),
                     static_cast<int>(inner_text.size()), encoded.data()) != 0) {
        return TARVIK_ERR_BASE64_ENCODE;
    }
    outer["data"] = Json::Value(encoded.data());
    *wrapped_pack = JsonText::Styled(outer);
    return TARVIK_ERR_NO_ERRNO;
}

int ProtocolQueryGSLB::ParsePack(const std::string& response, GSLBResponseHeader* result,
                                 Json::Value* root) {
    TARVIK_ASSERT_NO_FORMAT(result != nullptr && root != nullptr);
    if (result == nullptr || root == nullptr) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    // The reader is contained by JsonText; this also keeps an allocation
    // failure or a JsonCpp logic error from leaving the parser, the first
    // told as such.
    try {
        return ParsePackBody(response, result, root);
    } catch (const std::bad_alloc&) {
        return TARVIK_ERR_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return TARVIK_ERR_OUT_OF_MEMORY;
    } catch (const std::exception&) {
        return TARVIK_ERR_JSON_PARSE;
    }
}

int ProtocolQueryGSLB::ParseSingleHost(const std::string& response,
                                       GSLBSingleHostResponse* result) {
    TARVIK_ASSERT_NO_FORMAT(result != nullptr);
    if (result == nullptr) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    try {
        return ParseSingleHostBody(response, result);
    } catch (const std::bad_alloc&) {
        return TARVIK_ERR_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return TARVIK_ERR_OUT_OF_MEMORY;
    } catch (const std::exception&) {
        return TARVIK_ERR_JSON_PARSE;
    }
}

int ProtocolQueryGSLB::ParseMultiHost(const std::string& response, GSLBMultiHostResponse* result) {
    TARVIK_ASSERT_NO_FORMAT(result != nullptr);
    if (result == nullptr) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    try {
        return ParseMultiHostBody(response, result);
    } catch (const std::bad_alloc&) {
        return TARVIK_ERR_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return TARVIK_ERR_OUT_OF_MEMORY;
    } catch (const std::exception&) {
        return TARVIK_ERR_JSON_PARSE;
    }
}

}  // namespace tarvik
