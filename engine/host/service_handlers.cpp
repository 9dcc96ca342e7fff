/*
 * Handles the client's discovery, wake, registration and PSN device-list requests by driving the
 * kestrin services and answering with frames. Discovery and registration each keep one global
 * service object and a running flag set only by their Start and Stop functions, so a repeated
 * start is ignored or replaces the running one, and a stop does nothing when nothing runs. Library
 * callbacks run on the library's threads: host lists go through the discovery writer, and
 * registration results go straight through WriteFrame. Each device-list request runs on a detached
 * thread counted under a mutex, so the end of input can wait for them with a bound.
 */
#include "host/service_handlers.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "host/discovery_output.h"
#include "host/engine_io.h"
#include "platform/adapters.h"
#include "protocol/wire_values.h"
#include "protocol/writer.h"
#include "services/discovery.h"
#include "services/psn_device_list.h"
#include "services/psn_requests.h"
#include "kestrin/regist.h"

namespace platform = orvane::platform;

namespace {

// Passed to the discovery service in its options: at most 16 hosts, a ping every 500 ms, and a
// drop count of 3 pings.
constexpr size_t kDiscoveryHostsMax = 16;
constexpr uint64_t kDiscoveryHostDropPings = 3;
constexpr uint64_t kDiscoveryPingMs = 500;
constexpr size_t kWakeKeySize = 16;

DiscoveryTarget g_discovery_target;  // set once by the entry point, before any message

KestrinDiscoveryService g_discovery;
bool g_discovery_running = false;
KestrinRegist g_regist;
bool g_regist_running = false;

// Serialises a U32 count, then for each host its state, five strings, the PS5 flag and the version
// target. A null string goes out empty, and any state other than ready or standby goes out as
// Other.
void OnDiscoveryHosts(const KestrinDiscoveryHost *hosts, size_t count, void *) {
    ove::Writer msg(ove::Msg::DiscoveryHosts);
    msg.U32(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; i++) {
        const KestrinDiscoveryHost &host = hosts[i];
        ove::ConsoleState state = ove::ConsoleState::Other;
        if (host.state == KESTRIN_DISCOVERY_HOST_STATE_READY) state = ove::ConsoleState::Ready;
        if (host.state == KESTRIN_DISCOVERY_HOST_STATE_STANDBY) state = ove::ConsoleState::Standby;
        msg.U8(ove::WireValue(state));
        msg.Str(host.host_name ? host.host_name : "");
        msg.Str(host.host_addr ? host.host_addr : "");
        msg.Str(host.host_id ? host.host_id : "");
        msg.Str(host.system_version ? host.system_version : "");
        msg.Str(host.running_app_name ? host.running_app_name : "");
        msg.Bool(kestrin_discovery_host_is_ps5(&host));
        msg.U32(kestrin_discovery_host_system_version_target(&host));
    }
    // Called on the discovery threads under the service's lock: the writer takes it from here.
    SendDiscoveryHosts(std::move(msg));
}

void SendRegistrationFailure(const std::string &text) {
    ove::Writer msg(ove::Msg::RegistrationResult);
    msg.Bool(false);
    msg.Str(text);
    WriteFrame(msg);
}

// Event types other than the three finished ones send nothing. The success frame carries true and
// an empty text, then the host's nickname, MAC, target, both keys, key type and console PIN.
void OnRegistrationEvent(const KestrinRegistEvent *event, void *) {
    switch (event->type) {
        case KESTRIN_REGIST_EVENT_TYPE_FINISHED_CANCELED:
            SendRegistrationFailure(ove::kRegistrationCancelledText);
            break;
        case KESTRIN_REGIST_EVENT_TYPE_FINISHED_FAILED:
            SendRegistrationFailure(
                "the console rejected the code (check the 8-digit code and that both devices are on the same "
                "network)");
            break;
        case KESTRIN_REGIST_EVENT_TYPE_FINISHED_SUCCESS: {
            const KestrinRegisteredHost *host = event->registered_host;
            ove::Writer msg(ove::Msg::RegistrationResult);
            msg.Bool(true);
            msg.Str("");
            // The nickname is a fixed array that may lack a NUL, so strnlen keeps its length
            // within the array.
            msg.Str(std::string(host->server_nickname, strnlen(host->server_nickname, sizeof(host->server_nickname))));
            msg.Bytes(host->server_mac, sizeof(host->server_mac));
            msg.U32(host->target);
            msg.Bytes(host->rp_regist_key, sizeof(host->rp_regist_key));
            msg.Bytes(host->rp_key, sizeof(host->rp_key));
            msg.U32(host->rp_key_type);
            msg.U32(host->console_pin);
            WriteFrame(msg);
            break;
        }
    }
}

}  // namespace

std::vector<sockaddr_in> ListBroadcastSubnets() {
    std::vector<sockaddr_in> subnets;
    std::vector<platform::AdapterAddress> adapters;
    if (!platform::ListAdapters(adapters)) return subnets;
    for (const platform::AdapterAddress &adapter : adapters) {
        if (adapter.kind != platform::AdapterKind::Ethernet && adapter.kind != platform::AdapterKind::Wireless)
            continue;
        in_addr address, mask;
        if (inet_pton(AF_INET, adapter.address.c_str(), &address) != 1 ||
            inet_pton(AF_INET, adapter.mask.c_str(), &mask) != 1 || address.s_addr == 0)
            continue;
        sockaddr_in subnet = {};
        subnet.sin_family = AF_INET;
        // Both values are in network byte order, and OR and NOT act on each bit alike in any byte
        // order.
        subnet.sin_addr.s_addr = address.s_addr | ~mask.s_addr;
        subnets.push_back(subnet);
    }
    return subnets;
}

void SetDiscoveryTarget(const DiscoveryTarget &target) { g_discovery_target = target; }

void StartDiscovery() {
    if (g_discovery_running) return;
    std::vector<sockaddr_in> subnets = ListBroadcastSubnets();
    std::vector<sockaddr_storage> broadcast_addrs(subnets.size());
    // The service takes sockaddr_storage entries, so each sockaddr_in is copied into the start of
    // one.
    for (size_t i = 0; i < subnets.size(); i++) memcpy(&broadcast_addrs[i], &subnets[i], sizeof(subnets[i]));

    sockaddr_in send_addr = {};
    send_addr.sin_family = AF_INET;
    send_addr.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    KestrinDiscoveryServiceOptions options = {};
    const DiscoveryTarget &target = g_discovery_target;
    if (target.set) {
        send_addr.sin_addr = target.address;
        options.ps4_port = target.ps4_port;
        options.ps5_port = target.ps5_port;
    }
    options.hosts_max = kDiscoveryHostsMax;
    options.host_drop_pings = kDiscoveryHostDropPings;
    options.ping_ms = kDiscoveryPingMs;
    options.ping_initial_ms = 0;
    options.send_addr = reinterpret_cast<sockaddr *>(&send_addr);
    options.send_addr_size = sizeof(send_addr);
    // With no usable adapter the service gets a null list and a count of 0.
    options.broadcast_addrs = broadcast_addrs.empty() ? nullptr : broadcast_addrs.data();
    options.broadcast_num = broadcast_addrs.size();
    options.cb = OnDiscoveryHosts;
    options.cb_user = nullptr;
    // The writer starts first because the service's threads may call OnDiscoveryHosts and log as
    // soon as init returns. If init fails, the writer is stopped again so no thread is left
    // behind.
    if (!StartDiscoveryOutput()) {
        SendLog(ove::LogLevel::Error, "Discovery failed to start: %s", kestrin_error_string(KESTRIN_ERR_THREAD));
        return;
    }
    KestrinErrorCode err = kestrin_discovery_service_init(&g_discovery, &options, DiscoveryLog());
    if (err != KESTRIN_ERR_SUCCESS) {
        StopDiscoveryOutput();
        SendLog(ove::LogLevel::Error, "Discovery failed to start: %s", kestrin_error_string(err));
        return;
    }
    g_discovery_running = true;
    SendLog(ove::LogLevel::Info, "Discovery running on %zu subnet(s)", subnets.size());
}

// The service is ended before its writer, so every discovery message has been handed in before the
// writer drains and exits.
void StopDiscovery() {
    if (!g_discovery_running) return;
    kestrin_discovery_service_fini(&g_discovery);
    StopDiscoveryOutput();
    g_discovery_running = false;
}

void HandleWake(ove::Reader &payload) {
    std::string host = payload.Str();
    char key[kWakeKeySize + 1] = {};
    payload.Bytes(key, kWakeKeySize);
    bool ps5 = payload.Bool();
    if (!payload.ok()) return;
    // The key is NUL-padded ASCII hex; one without a NUL must not be read past its 16 bytes.
    if (strnlen(key, kWakeKeySize) >= 9) {
        SendLog(ove::LogLevel::Error, "Wake: unexpected registration key format");
        return;
    }
    // Only up to 8 hex digits reach this point, so the value is at most 0xffffffff: "1a2b3c4d"
    // gives 0x1a2b3c4d. Parsing stops at the first character that is not hex.
    uint64_t credential = strtoull(key, nullptr, 16);
    const DiscoveryTarget &target = g_discovery_target;
    // Port 0 when no target is set, matching the zero ports StartDiscovery leaves in its options.
    uint16_t port = target.set ? (ps5 ? target.ps5_port : target.ps4_port) : 0;
    KestrinErrorCode err = kestrin_discovery_wakeup_port(EngineLog(), nullptr, host.c_str(), credential, ps5, port);
    if (err != KESTRIN_ERR_SUCCESS) {
        SendLog(ove::LogLevel::Error, "Wake failed: %s", kestrin_error_string(err));
        return;
    }
    SendLog(ove::LogLevel::Info, "Wake packet sent to %s", host.c_str());
}

// A new request replaces any registration in progress. Every field is read before ok() is checked,
// and a short payload is answered with a failed RegistrationResult, as is a failed start.
void StartRegistration(ove::Reader &payload) {
    StopRegistration();
    std::string host = payload.Str();
    uint32_t target = payload.U32();
    uint64_t account_id = payload.U64();
    uint32_t pin = payload.U32();
    uint32_t console_pin = payload.U32();
    if (!payload.ok()) {
        SendRegistrationFailure("bad request");
        return;
    }
    KestrinRegistInfo info = {};
    info.target = target;
    info.host = host.c_str();
    // Registration is broadcast only when the client sends the agreed broadcast host string.
    info.broadcast = host == ove::kRegistrationBroadcastHost;
    info.psn_online_id = nullptr;
    // The account id travels as 8 bytes little-endian, the same bytes the client stores.
    for (size_t i = 0; i < sizeof(info.psn_account_id); i++)
        info.psn_account_id[i] = static_cast<uint8_t>(account_id >> (8 * i));
    info.pin = pin;
    info.console_pin = console_pin;
    KestrinErrorCode err = kestrin_regist_start(&g_regist, EngineLog(), &info, OnRegistrationEvent, nullptr);
    if (err != KESTRIN_ERR_SUCCESS) {
        SendRegistrationFailure(std::string("could not start registration: ") + kestrin_error_string(err));
        return;
    }
    // Set only after a successful start, so StopRegistration never stops or finalises an object
    // whose start failed.
    g_regist_running = true;
}

void StopRegistration() {
    if (!g_regist_running) return;
    kestrin_regist_stop(&g_regist);
    kestrin_regist_fini(&g_regist);
    g_regist_running = false;
}

namespace {

// Allocated on the heap in StartPsnDeviceList. It is deleted by the thread that answers it, or by
// the catch branch when no thread starts.
struct PsnDeviceListRequest {
    uint32_t id;
    std::string token;
};

// The device-list threads still running, so that the end of input can wait for them: a process
// that exits under a thread still inside libcurl or OpenSSL loses that thread's state half-freed.
std::mutex g_psn_threads_mutex;
std::condition_variable g_psn_threads_done;
// Counts each thread from just before its creation until PsnDeviceListThreadEnded; guarded by
// g_psn_threads_mutex.
int g_psn_threads_running = 0;

void PsnDeviceListThreadEnded() {
    // OpenSSL's per-thread state (error queue, random generators) goes now rather than in the
    // thread's exit handlers, which may still be running when the process ends.
    OPENSSL_thread_stop();
    std::lock_guard<std::mutex> lock(g_psn_threads_mutex);
    g_psn_threads_running--;
    g_psn_threads_done.notify_all();
}

// Lists PS5 and then PS4 consoles; the PS4 query is refused by the library, so only PS5 consoles
// ever come back. The first failure's text is only sent when no console was found at all.
void PsnDeviceListThread(PsnDeviceListRequest *request) {
    static const uint32_t kTypes[] = {KESTRIN_HOLEPUNCH_CONSOLE_TYPE_PS5, KESTRIN_HOLEPUNCH_CONSOLE_TYPE_PS4};
    // Entries from both queries are appended here as name, DUID, PS5 flag and remote-play flag.
    // The reply copies only the payload bytes after the frame header, placed behind its own count.
    ove::Writer body(ove::Msg::PsnDeviceListReply);  // only its payload is used
    uint32_t found = 0;
    std::string error;
    for (uint32_t type : kTypes) {
        KestrinHolepunchDeviceInfo *devices = nullptr;
        size_t count = 0;
        KestrinErrorCode err =
            kestrin_holepunch_list_devices(request->token.c_str(), type, &devices, &count, EngineLog());
        if (err != KESTRIN_ERR_SUCCESS) {
            if (error.empty()) error = std::string("PSN device list failed: ") + kestrin_error_string(err);
            continue;
        }
        for (size_t i = 0; i < count; i++) {
            const KestrinHolepunchDeviceInfo &device = devices[i];
            body.Str(std::string(device.name, strnlen(device.name, sizeof(device.name))));
            body.Bytes(device.duid, sizeof(device.duid));
            body.Bool(device.device_type == KESTRIN_HOLEPUNCH_CONSOLE_TYPE_PS5);
            body.Bool(device.remote_play != 0);
            found++;
        }
        kestrin_holepunch_free_device_list(&devices);
    }
    ove::Writer reply(ove::Msg::PsnDeviceListReply);
    reply.U32(request->id);
    // If the first query fails and the second returns two consoles, the text is empty and found is
    // 2.
    reply.Str(found == 0 ? error : std::string());
    reply.U32(found);
    reply.Bytes(body.data() + ove::kFrameHeaderSize, body.payload_size());
    WriteFrame(reply);
    // The request is freed before the count drops, so the waiter never sees zero while the thread
    // still holds it.
    delete request;
    PsnDeviceListThreadEnded();
}

}  // namespace

void StartPsnDeviceList(uint32_t id, std::string token) {
    auto *request = new PsnDeviceListRequest{id, std::move(token)};
    {
        std::lock_guard<std::mutex> lock(g_psn_threads_mutex);
        // Counted before the thread exists, so a wait that starts right after this cannot see zero
        // while the thread is about to run.
        g_psn_threads_running++;
    }
    try {
        // Detached: nothing joins these threads, and only the counter tracks them.
        std::thread(PsnDeviceListThread, request).detach();
    } catch (const std::system_error &) {
        {
            std::lock_guard<std::mutex> lock(g_psn_threads_mutex);
            g_psn_threads_running--;
        }
        // Without a thread the client still gets its answer rather than waiting for ever.
        ove::Writer reply(ove::Msg::PsnDeviceListReply);
        reply.U32(id);
        reply.Str(std::string("PSN device list failed: ") + kestrin_error_string(KESTRIN_ERR_THREAD));
        reply.U32(0);
        WriteFrame(reply);
        delete request;
    }
}

void WaitForPsnDeviceLists() {
    // A request ends within its transfer time-out; a second more covers connecting and the reply.
    std::unique_lock<std::mutex> lock(g_psn_threads_mutex);
    // Returns when the count reaches zero or when the bound runs out, whichever comes first;
    // threads still running then are not waited for.
    g_psn_threads_done.wait_for(lock, std::chrono::seconds(KESTRIN_HOLEPUNCH_DEVICE_LIST_TIMEOUT_S + 1),
                                [] { return g_psn_threads_running == 0; });
}

void SendNewDeviceUid(uint32_t id) {
    // Zeroed so that a failed random source gives an empty uid rather than stack garbage.
    char uid[KESTRIN_HOLEPUNCH_CLIENT_DEVICE_UID_SIZE] = {};
    kestrin_holepunch_generate_client_device_uid(uid, sizeof(uid));
    ove::Writer reply(ove::Msg::NewDeviceUidReply);
    reply.U32(id);
    // strnlen keeps the read inside the buffer if the uid fills it without a NUL.
    reply.Str(std::string(uid, strnlen(uid, sizeof(uid))));
    WriteFrame(reply);
}

// The token is moved into the request, so the handler returns at once and the lookup runs on its
// own thread.
void HandlePsnDeviceList(ove::Reader &payload) {
    uint32_t id = payload.U32();
    std::string token = payload.Str();
    StartPsnDeviceList(id, std::move(token));
}

void HandleNewDeviceUid(ove::Reader &payload) { SendNewDeviceUid(payload.U32()); }
