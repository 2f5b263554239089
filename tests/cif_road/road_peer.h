// A command-line program's side of the command road, by hand: a raw
// AF_UNIX link to a server's listener that sends command requests (22/0)
// as the test writes them, true or forged, and reads the responses (22/1,
// 22/2) back.  Header only; no gtest inside.
#ifndef ZEB_TESTS_CIF_ROAD_ROAD_PEER_H
#define ZEB_TESTS_CIF_ROAD_ROAD_PEER_H

#include "cif/cif_road.h"
#include "knl/knl_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

struct road_rsp_t {
    cif_cmd_rsp_t head;
    std::string text; // the data without its trailing NUL
};

struct road_peer_t {
    int fd = -1;
    uint32_t next_id = 1;
    std::string node; // this node's name, for rq_node_name and sr_node_name

    ~road_peer_t() { close_link(); }

    bool connect_to(const std::string &root, pid_t server)
    {
        sockaddr_un sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        std::string path = root + "/" KNL_IPC_RUN_DIR "/" KNL_IPC_SOCK_PREFIX + std::to_string(server);
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        // The socket's file stands from bind on, before its server listens:
        // a refusal in that moment is retried for a while, each time on a
        // fresh socket.
        for (int tries = 0;; tries++) {
            close_link();
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            if (connect(fd, (sockaddr *)&sa, sizeof sa) == 0)
                return true;
            const int e = errno;
            close_link();
            if ((e != ECONNREFUSED && e != ENOENT && e != EAGAIN) || tries >= 200)
                return false;
            ::usleep(50000);
        }
    }

    void close_link()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // A request as a command-line program fills it.
    cif_cmd_req_t request(uint32_t code, const std::string &command, const std::string &dir = "")
    {
        cif_cmd_req_t r;
        std::memset(&r, 0, sizeof r);
        r.header.version = CIF_HDR_VERSION;
        r.header.request_id[0] = 1000;
        r.header.request_id[1] = next_id++;
        std::snprintf(r.header.rq_node_name, sizeof r.header.rq_node_name, "%s", node.c_str());
        std::snprintf(r.header.sr_node_name, sizeof r.header.sr_node_name, "%s", node.c_str());
        r.header.rq_ipchdl = (uint32_t)getpid();
        r.header.term_id = (uint32_t)getpid();
        r.header.rq_pid = (uint32_t)getpid();
        std::snprintf(r.cmd_dev, sizeof r.cmd_dev, "NO_IDEA");
        r.output_width = 80;
        std::snprintf(r.default_dir, sizeof r.default_dir, "%s", dir.c_str());
        r.request_code = code;
        std::snprintf(r.command, sizeof r.command, "%s", command.c_str());
        return r;
    }

    // One message of len body bytes as the local message layer frames it.
    bool send_raw(uint32_t evtcod, const void *body, uint32_t len)
    {
        knl_ipc_hdr_t h;
        h.pdu_len = len + 20;
        h.sndpid = (uint32_t)getpid();
        h.PID = (uint32_t)getpid();
        h.sbs = 22;
        h.evtcod = evtcod;
        h.msglen = len;
        std::string bytes((const char *)&h, sizeof h);
        bytes.append((const char *)body, len);
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += (size_t)n;
        }
        return true;
    }

    bool send(const cif_cmd_req_t &r) { return send_raw(CIF_EVT_COMMAND, &r, cif_req_msg_len(&r)); }

    // Bytes within the deadline; false at the end of the stream or time-out.
    bool read_exact(void *buf, size_t n, std::chrono::steady_clock::time_point deadline)
    {
        size_t got = 0;
        while (got < n) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now())
                           .count();
            if (left <= 0)
                return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                continue;
            ssize_t r = recv(fd, (char *)buf + got, n - got, 0);
            if (r <= 0)
                return false;
            got += (size_t)r;
        }
        return true;
    }

    // The next response, or false (the link closed, or nothing in time).
    bool next(road_rsp_t *out, int timeout_ms = 60000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        knl_ipc_hdr_t h;
        if (!read_exact(&h, sizeof h, deadline) || h.msglen < sizeof(cif_cmd_rsp_t) || h.msglen > IPC_MSGMAX)
            return false;
        std::vector<char> body(h.msglen);
        if (!read_exact(body.data(), body.size(), deadline))
            return false;
        std::memcpy(&out->head, body.data(), sizeof out->head);
        out->text.assign(body.data() + sizeof out->head, body.size() - sizeof out->head);
        while (!out->text.empty() && out->text.back() == '\0')
            out->text.pop_back();
        return true;
    }

    // The responses up to and including the next final one: the text lines
    // joined, the final status.  False when no final response came.
    bool until_final(std::string *text, zeb_status_t *status, cif_cmd_rsp_t *final_head = nullptr,
                     int timeout_ms = 60000)
    {
        text->clear();
        road_rsp_t r;
        while (next(&r, timeout_ms)) {
            if (r.head.reply_code == cif_rsp_final) {
                *status = r.head.rsp_sts;
                if (final_head != nullptr)
                    *final_head = r.head;
                if (!r.text.empty())
                    *text += "[final]" + r.text;
                return true;
            }
            *text += r.text;
        }
        return false;
    }

    // True when the server closed the link (nothing more within the time).
    bool closed_by_peer(int timeout_ms = 30000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        char c;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            ssize_t r = recv(fd, &c, 1, 0);
            if (r == 0)
                return true;
            if (r < 0)
                return errno == ECONNRESET;
        }
        return false;
    }
};

#endif
