// The process-wide settings record. Written and read on the worker thread
// only (the first user's initialisation and the notify requests run there),
// so it takes no lock.
#ifndef TARVIK_COMMON_GLOBAL_INFO_H
#define TARVIK_COMMON_GLOBAL_INFO_H

#include <string>

namespace tarvik {

class GlobalInfo {
  public:
    GlobalInfo();

    // The client version text sent to the GSLB servers, built on first use.
    const std::string& GetClientVersion();

    std::string m_init_text_1;
    std::string m_init_text_2;
    std::string m_channel;
    std::string m_client_version;
    std::string m_data_dir;
    std::string m_init_dir;
    std::string m_init_text_3;
    std::string m_init_text_4;
    std::string m_init_text_5;
    std::string m_init_dir_copy;
    std::string m_data_dir_copy;
    int m_init_int;
    int m_network_type;
    int m_network_carrier;
    std::string m_wifi_bssid;
};

extern GlobalInfo g_global_info;

}  // namespace tarvik

#endif  // TARVIK_COMMON_GLOBAL_INFO_H
