// The simulated console's side of internet play as the PSN session manager relays it: the push
// notifications that report the console joining the session and publishing its customData1, its
// session messages (its OFFER for a hole, acknowledgements, its ACCEPT), and its answers to the
// session messages the client posts. Texts are built and read here with a JSON library of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace simconsole {

struct SimPsnConsoleConfig {
    std::string session_id;
    uint8_t duid[32] = {};
    uint8_t hashed_id[20] = {};
    uint16_t sid = 0;
    // The candidate the console offers for a hole (its check peer's address and port).
    std::string candidate_addr = "127.0.0.1";
    uint16_t candidate_port = 0;
    uint8_t custom_data1[16] = {};
    // Bytes appended to customData1 before it is encoded (the console may publish up to 4 extra).
    int custom_data1_extra = 0;
};

class SimPsnConsole {
public:
    explicit SimPsnConsole(SimPsnConsoleConfig config);

    // The candidate offered from now on (the check peer's port is known only once it runs).
    void SetCandidate(const std::string &addr, uint16_t port);

    std::string DuidHex() const;
    // Push notifications (websocket text frames) as the session manager sends them.
    std::string MemberJoined() const;
    std::string CustomData1Updated() const;
    std::string Offer(int req_id) const;
    std::string Deleted() const;

    // The client's POST body of one session message. Returns the notifications with which the
    // console answers: a RESULT for an OFFER, its own ACCEPT for the client's ACCEPT.
    std::vector<std::string> Receive(const std::string &post_body);

    // The identity the client's OFFERs carried (its sid and local hashed id), one per OFFER, in
    // order: what its check datagrams must carry.
    struct ClientIdentity {
        uint16_t sid = 0;
        std::vector<uint8_t> hashed_id;
    };
    std::vector<ClientIdentity> client_offers();

    // "OFFER 2", "RESULT 4", "ACCEPT 3 <addr>:<port>" for every message received, in order.
    std::vector<std::string> received();
    // Mismatches found in the client's messages, empty when all were as the console expects.
    std::vector<std::string> faults();

private:
    std::string MessageNotification(const std::string &message) const;
    void Fault(const std::string &text);

    SimPsnConsoleConfig config_;
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::vector<ClientIdentity> client_offers_;
    std::vector<std::string> faults_;
};

}  // namespace simconsole
