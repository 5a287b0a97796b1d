// The 13 exported functions. Each tests its arguments first (in the order
// below; the first failing test decides), then leaves the rest to the agent,
// which tests the calling thread's state. No exception leaves them.
#include "tarvik.h"

#include <limits>
#include <string>
#include <vector>

#include "common/platform.h"
#include "http_dns_task/gslb_addr.h"
#include "interface/interface_agent.h"
#include "tarvik_errcode.h"

namespace {

using tarvik::GSLBAddr;
using tarvik::InterfaceAgent;

// The texts are read as the registry reads them: at most 255 characters.
const size_t kMaxTextLength = 255;

// The payload is one byte vector, whose length the library also keeps in
// 32-bit fields on every platform.
int64_t MaxPayloadLength() {
    const auto vector_max = static_cast<uint64_t>(std::vector<char>().max_size());
    const auto int_max = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    return static_cast<int64_t>(vector_max < int_max ? vector_max : int_max);
}

bool IsEmpty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

// The gateway host goes into the Host line and the three path texts into
// the request line as they are: a blank, CR, LF or other control byte
// would split the request or add lines to it.
bool HasControlByte(const char* text) {
    for (size_t i = 0; i < kMaxTextLength && text[i] != '\0'; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte <= 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

// Allocation failures are the only exceptions the work below can raise;
// none may cross into the host's C code.
template <typename Work>
int Guarded(Work work) {
    try {
        return work();
    } catch (...) {
        return TARVIK_ERR_OUT_OF_MEMORY;
    }
}

}  // namespace

TARVIK_EXPORT int tarvik_init(const TAG_TARVIK_INIT_PARAM* param) {
    if (param == nullptr) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    return Guarded([&] { return InterfaceAgent::Init(param); });
}

TARVIK_EXPORT int tarvik_uninit(void) {
    return Guarded([] { return InterfaceAgent::Uninit(); });
}

TARVIK_EXPORT int tarvik_getaddrinfo(const char* host, void* user_data, uint64_t* task_id,
                                     tarvik_getaddrinfo_callback callback) {
    if (IsEmpty(host) || task_id == nullptr || callback == nullptr) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    return Guarded([&] { return InterfaceAgent::GetAddrInfo(host, user_data, task_id, callback); });
}

TARVIK_EXPORT int tarvik_getaddrinfo_protocol(const char* host, int protocol, void* user_data,
                                              uint64_t* task_id,
                                              tarvik_getaddrinfo_protocol_callback callback) {
    if (IsEmpty(host) || !GSLBAddr::IsValidProtocol(protocol) || task_id == nullptr ||
        callback == nullptr) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    return Guarded([&] {
        return InterfaceAgent::GetAddrInfoProtocol(host, protocol, user_data, task_id, callback);
    });
}

TARVIK_EXPORT int tarvik_getaddrinfo_list(const char** hosts, int host_count, void* user_data,
                                          uint64_t* task_id, tarvik_getaddrinfo_callback callback) {
    if (hosts == nullptr || host_count < 1) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    for (int i = 0; i < host_count; ++i) {
        if (IsEmpty(hosts[i])) {
            return TARVIK_ERR_PARAM_EMPTY;
        }
    }
    if (task_id == nullptr || callback == nullptr) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    return Guarded([&] {
        const std::vector<std::string> host_list(hosts, hosts + host_count);
        return InterfaceAgent::GetAddrInfoList(host_list, user_data, task_id, callback);
    });
}

TARVIK_EXPORT int tarvik_cancel_getaddrinfo(uint64_t task_id) {
    if (task_id == 0) {
        return TARVIK_ERR_TASK_ID_INVALID;
    }
    return Guarded([&] { return InterfaceAgent::CancelTask(task_id); });
}

TARVIK_EXPORT int tarvik_stop_communication_task(uint64_t task_id) {
    if (task_id == 0) {
        return TARVIK_ERR_TASK_ID_INVALID;
    }
    return Guarded([&] { return InterfaceAgent::CancelTask(task_id); });
}

TARVIK_EXPORT int tarvik_start_communication_task(const char* host,
                                                  const TAG_TARVIK_COMMUNICATION_PARAM* param,
                                                  const char* data, int64_t data_len,
                                                  void* user_data, uint64_t* task_id,
                                                  tarvik_communication_callback callback) {
    if (IsEmpty(host) || param == nullptr || param->service[0] == '\0' ||
        param->interface_name[0] == '\0' || param->interface_version[0] == '\0' ||
        (param->channel_type != 1 && param->channel_type != 2) || data == nullptr || data_len < 1 ||
        task_id == nullptr || callback == nullptr) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    if (data_len > MaxPayloadLength()) {
        return TARVIK_ERR_PARAM_RANGE;
    }
    if (HasControlByte(host) || HasControlByte(param->service) ||
        HasControlByte(param->interface_version) || HasControlByte(param->interface_name)) {
        return TARVIK_ERR_PARAM_FORMAT;
    }
    return Guarded([&] {
        return InterfaceAgent::StartCommunicationTask(
            host, *param, data, static_cast<size_t>(data_len), user_data, task_id, callback);
    });
}

TARVIK_EXPORT int tarvik_report_connect_status(const char* ip, bool success, int64_t success_time) {
    if (ip == nullptr || (success && success_time < 1)) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    return Guarded([&] {
        return InterfaceAgent::ReportConnectStatus(ip, 0, GSLBAddr::E_IP_PROTOCOL_ANY, success,
                                                   success_time);
    });
}

TARVIK_EXPORT int tarvik_report_connect_status_protocol(const char* ip, int port, int protocol,
                                                        bool success, int64_t success_time) {
    // "any" goes with port 0, every other protocol with a port above 0.
    if (ip == nullptr || !GSLBAddr::IsValidPort(protocol, port) || (success && success_time < 1)) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    return Guarded([&] {
        return InterfaceAgent::ReportConnectStatus(ip, port, protocol, success, success_time);
    });
}

TARVIK_EXPORT int tarvik_notify_network_type(int network_type) {
    return Guarded([&] { return InterfaceAgent::NotifyNetworkType(network_type); });
}

TARVIK_EXPORT int tarvik_notify_network_carrier(int network_carrier) {
    return Guarded([&] { return InterfaceAgent::NotifyNetworkCarrier(network_carrier); });
}

TARVIK_EXPORT int tarvik_notify_wifi_bssid(const char* wifi_bssid) {
    if (IsEmpty(wifi_bssid)) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    return Guarded([&] { return InterfaceAgent::NotifyWifiBssid(wifi_bssid); });
}
