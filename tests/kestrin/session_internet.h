// A stand-in for internet play's hole-punch session, as the session library is handed it: its
// "punched" control and data holes are UDP sockets connected to loopback peers (the simulated
// console's RUDP end and its network-test and stream ports). It counts what the library calls.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "kestrin/holepunch_link.h"

namespace sessiontest {

// Counts entries in /proc/self/fd, skipping names that begin with '.', and subtracts the
// descriptor opendir holds. With 0, 1, 2 and the directory open, it returns 3. Returns -1 when the
// directory cannot be opened.
inline int OpenFdCount() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            count++;
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

// Port 0 leaves the socket unconnected. A failed connect closes the socket and returns -1.
inline int UdpSocketTo(const std::string &addr, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (port != 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Chooses how PunchHoles answers a data-port request.
enum class DataHole {
    Punch,     // the data socket connects to the data peer
    Fail,      // the punch fails at once
    NeverAnswers,  // the punch waits until it is cancelled
};

class FakeHolepunch {
public:
    FakeHolepunch() = default;
    ~FakeHolepunch() { CloseAll(); }
    FakeHolepunch(const FakeHolepunch &) = delete;
    FakeHolepunch &operator=(const FakeHolepunch &) = delete;

    // The object's own address serves as the opaque record, and From casts it back. The record is
    // valid only while this object lives; copying is deleted, so no second object shares it.
    KestrinHolepunchSession *record() { return reinterpret_cast<KestrinHolepunchSession *>(this); }

    // Control hole towards ctrl_port (0: an unconnected socket), data hole towards data_port.
    void PunchLoopbackHoles(const std::string &addr = "127.0.0.1", uint16_t ctrl_port = 0, uint16_t data_port = 0) {
        addr_ = addr;
        ctrl_port_ = ctrl_port;
        data_port_ = data_port;
        // Only the control socket is opened here; the data socket waits for a data punch.
        // ctrl_sock_ is -1 if opening failed.
        ctrl_sock_ = UdpSocketTo(addr, ctrl_port);
    }
    void set_data_hole(DataHole mode) { data_hole_ = mode; }
    // The port GetCtrlPort reports, 9295 unless set here.
    void set_console_ctrl_port(uint16_t port) { console_ctrl_port_ = port; }

    // The counters are read under mutex_ because the operations run on the session thread.
    int fini_calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fini_calls_;
    }
    int offers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return offers_;
    }
    int data_punches() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_punches_;
    }

    static const KestrinHolepunchOps kOps;

private:
    static FakeHolepunch *From(KestrinHolepunchSession *s) { return reinterpret_cast<FakeHolepunch *>(s); }

    void CloseAll() {
        // Each descriptor is reset to -1, so Fini followed by the destructor closes nothing twice.
        for (kestrin_socket_t *fd : {&ctrl_sock_, &data_sock_}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }

    static KestrinErrorCode CreateOffer(KestrinHolepunchSession *s) {
        std::lock_guard<std::mutex> lock(From(s)->mutex_);
        From(s)->offers_++;
        return KESTRIN_ERR_SUCCESS;
    }
    static KestrinErrorCode PunchHoles(KestrinHolepunchSession *s, KestrinHolepunchPortType type) {
        FakeHolepunch *self = From(s);
        std::unique_lock<std::mutex> lock(self->mutex_);
        // Only the data hole is punched on request; a control-port request is refused.
        if (type != KESTRIN_HOLEPUNCH_PORT_TYPE_DATA)
            return KESTRIN_ERR_INVALID_DATA;
        self->data_punches_++;
        switch (self->data_hole_) {
        case DataHole::Fail: return KESTRIN_ERR_NETWORK;
        case DataHole::NeverAnswers:
            // Waits up to 60 s for Cancel and returns CANCELED even on timeout. cancelled_ is
            // reset so a later punch waits again.
            self->cond_.wait_for(lock, std::chrono::seconds(60), [self] { return self->cancelled_; });
            self->cancelled_ = false;
            return KESTRIN_ERR_CANCELED;
        case DataHole::Punch: break;
        }
        // Opened while mutex_ is held; a failed socket or connect reports a network error.
        self->data_sock_ = UdpSocketTo(self->addr_, self->data_port_);
        return self->data_sock_ >= 0 ? KESTRIN_ERR_SUCCESS : KESTRIN_ERR_NETWORK;
    }
    static kestrin_socket_t *GetSock(KestrinHolepunchSession *s, KestrinHolepunchPortType type) {
        switch (type) {
        // Returns the field's address, so a caller can read or replace the descriptor in place;
        // after CloseAll it holds -1.
        case KESTRIN_HOLEPUNCH_PORT_TYPE_CTRL: return &From(s)->ctrl_sock_;
        case KESTRIN_HOLEPUNCH_PORT_TYPE_DATA: return &From(s)->data_sock_;
        }
        // Any other port type has no socket.
        return nullptr;
    }
    static void GetConsoleAddr(KestrinHolepunchSession *s, char out[KESTRIN_HOLEPUNCH_ADDR_SIZE]) {
        // The address is cut to fit KESTRIN_HOLEPUNCH_ADDR_SIZE.
        snprintf(out, KESTRIN_HOLEPUNCH_ADDR_SIZE, "%s", From(s)->addr_.c_str());
    }
    static uint16_t GetCtrlPort(KestrinHolepunchSession *s) { return From(s)->console_ctrl_port_; }
    static void GetRegistInfo(KestrinHolepunchRegistInfo *out, KestrinHolepunchSession *s) {
        // Fixed byte blocks: data1[i] is 0x10 + i, data2[i] is 0x20 + i, custom_data1[i] is 0x30 +
        // i; for example data2[3] is 0x23.
        for (int i = 0; i < KESTRIN_HOLEPUNCH_DATA_SIZE; i++) {
            out->data1[i] = static_cast<uint8_t>(0x10 + i);
            out->data2[i] = static_cast<uint8_t>(0x20 + i);
            out->custom_data1[i] = static_cast<uint8_t>(0x30 + i);
        }
        snprintf(out->regist_local_ip, sizeof(out->regist_local_ip), "%s", From(s)->addr_.c_str());
    }
    // The flag argument is ignored; setting cancelled_ under the lock wakes a NeverAnswers punch.
    static void Cancel(KestrinHolepunchSession *s, bool) {
        FakeHolepunch *self = From(s);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->cancelled_ = true;
        self->cond_.notify_all();
    }
    // Like the real record's: closes the punched sockets that nobody took.
    static void Fini(KestrinHolepunchSession *s) {
        FakeHolepunch *self = From(s);
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Counts calls so tests can check that finalisation happens exactly once.
        self->fini_calls_++;
        self->CloseAll();
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::string addr_ = "127.0.0.1";
    uint16_t ctrl_port_ = 0;
    uint16_t data_port_ = 0;
    uint16_t console_ctrl_port_ = 9295;
    kestrin_socket_t ctrl_sock_ = -1;
    kestrin_socket_t data_sock_ = -1;
    DataHole data_hole_ = DataHole::Punch;
    bool cancelled_ = false;
    int fini_calls_ = 0;
    int offers_ = 0;
    int data_punches_ = 0;
};

// Positional initialisation: the order must match the field order of KestrinHolepunchOps.
inline const KestrinHolepunchOps FakeHolepunch::kOps = {
    FakeHolepunch::CreateOffer, FakeHolepunch::PunchHoles,    FakeHolepunch::GetSock, FakeHolepunch::GetConsoleAddr,
    FakeHolepunch::GetCtrlPort, FakeHolepunch::GetRegistInfo, FakeHolepunch::Cancel,  FakeHolepunch::Fini,
};

}  // namespace sessiontest
