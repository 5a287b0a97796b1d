#include "common/global_info.h"

#include <vector>

#include "common/string_helper.h"

namespace tarvik {

namespace {
const char kClientVersion[] = "1.17.0101.1";
const char kDefaultChannel[] = "android_brenmo";
// Nothing reads these two fields; they only keep what the host hands over.
const char kDefaultInitText3[] = "unknown";
const char kDefaultInitText4[] = "unknown";
}  // namespace

GlobalInfo g_global_info;

GlobalInfo::GlobalInfo()
    : m_channel(kDefaultChannel),
      m_data_dir("."),
      m_init_dir("."),
      m_init_text_3(kDefaultInitText3),
      m_init_text_4(kDefaultInitText4),
      m_init_dir_copy("."),
      m_data_dir_copy("."),
      m_init_int(0),
      m_network_type(5),
      m_network_carrier(0) {}

const std::string& GlobalInfo::GetClientVersion() {
    if (!m_client_version.empty()) {
        return m_client_version;
    }
    m_client_version = kClientVersion;
    std::vector<std::string> box = StringHelper::Split(m_client_version, ".");
    if (box.size() != 4) {
        return m_client_version;
    }
    // Servers compare versions field by field with fixed widths.
    if (box[1].size() == 1) {
        box[1] = "0" + box[1];
    }
    if (box[2].size() == 3) {
        box[2] = "0" + box[2];
    }
    m_client_version = box[0] + "." + box[1] + "." + box[2] + "." + box[3];
    return m_client_version;
}

}  // namespace tarvik
