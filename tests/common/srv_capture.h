// What the engine gives server applications, as the application interface's
// test capture sees it: the IPC handle, the message type and the status word
// that follows the header.  Tests install capture_to_server with
// api_test_set_capture and read g_to_srv.
#ifndef ZEB_TESTS_COMMON_SRV_CAPTURE_H
#define ZEB_TESTS_COMMON_SRV_CAPTURE_H

#include "api/api_msg.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

struct to_server_t {
    uint32_t ipchdl;
    uint32_t msgtype;
    uint32_t status;
};

inline std::vector<to_server_t> g_to_srv;

inline void capture_to_server(uint32_t ipchdl, const void *msg, uint32_t len)
{
    to_server_t m{ipchdl, 0, 0};
    const auto *b = static_cast<const uint8_t *>(msg);
    if (len >= offsetof(api_acp2app_msg_t, msgtype) + 4)
        std::memcpy(&m.msgtype, b + offsetof(api_acp2app_msg_t, msgtype), 4);
    if (len >= sizeof(api_acp2app_msg_t) + 4)
        std::memcpy(&m.status, b + sizeof(api_acp2app_msg_t), 4);
    g_to_srv.push_back(m);
}

#endif
