// ctest: TIMEOUT 300
#include "services/upnp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/upnp_router.h"

namespace {

using testsupport::SsdpDaemon;

// Service type used in the xmlns:u attribute of every action response; it is the same text as the
// WANIPConnection serviceType in DeviceDescription.
const char *kWanIp = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Root device with a nested WANDevice and WANConnectionDevice. Only the WANIPConnection service's
// control URL /ctl/ip is answered by Gateway::Handle; the other control, event and SCPD URLs in it
// get 404.
std::string DeviceDescription() {
    return "<?xml version=\"1.0\"?>\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major><minor>0</minor></specVersion>"
           "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
           "<friendlyName>Test gateway</friendlyName><UDN>uuid:test-igd</UDN><deviceList>"
           "<device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><UDN>uuid:test-wan</UDN>"
           "<serviceList><service>"
           "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>"
           "<controlURL>/ctl/cif</controlURL><eventSubURL>/evt/cif</eventSubURL><SCPDURL>/cif.xml</SCPDURL>"
           "</service></serviceList><deviceList>"
           "<device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
           "<UDN>uuid:test-conn</UDN><serviceList><service>"
           "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
           "<controlURL>/ctl/ip</controlURL><eventSubURL>/evt/ip</eventSubURL><SCPDURL>/ip.xml</SCPDURL>"
           "</service></serviceList></device></deviceList></device></deviceList></device></root>";
}

// Wraps an action response or fault in a SOAP 1.1 envelope and body, so each branch of Handle
// supplies only the inner element.
std::string Envelope(const std::string &inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>";
}

// Returns the text between the first <name> and the following </name> in a request body. A missing
// opening tag gives "<absent>", so a failed expectation prints a readable value instead of an
// empty string. Example: name "NewProtocol" (11 chars) moves start 13 past the opening tag, and
// for "<NewProtocol>UDP</NewProtocol>" the result is "UDP".
std::string Arg(const std::string &body, const std::string &name) {
    size_t start = body.find("<" + name + ">");
    if (start == std::string::npos) return "<absent>";
    start += name.size() + 2;
    return body.substr(start, body.find("</" + name + ">", start) - start);
}

// A gateway on loopback: the device description and the WANIPConnection actions, with the actions
// it was asked for kept in order. Its external address lies outside the reserved ranges, which
// miniupnpc does not accept from a connected gateway.
struct Gateway {
    // One recorded action request: the action name taken from the SOAPAction header and the raw
    // SOAP body, used by the tests to check the arguments sent.
    struct Call {
        std::string action;
        std::string body;
    };
    // Handle appends under this lock and Calls copies under it, so a test can read the log while
    // requests are still arriving.
    std::mutex mutex;
    std::vector<Call> calls;
    int refuse_code = 0;     // UPnP error code for mapping actions, 0 to accept
    int slow_ms = 0;         // delay of the status and address answers
    bool is_gateway = true;  // false: a device without the description

    // Declared after the fields Handle reads, so they are constructed before the peer and
    // destroyed after it.
    testsupport::HttpPeer http{[this](const testsupport::HttpRequest &req) { return Handle(req); }};

    // The description answers GETs of /desc.xml. Every other request except a POST to /ctl/ip gets
    // 404. Each POST is recorded before it is answered, so refused and unknown actions also appear
    // in calls.
    testsupport::HttpReply Handle(const testsupport::HttpRequest &req) {
        testsupport::HttpReply reply;
        reply.content_type = "text/xml; charset=\"utf-8\"";
        if (req.method == "GET" && req.path == "/desc.xml" && is_gateway) {
            reply.body = DeviceDescription();
            return reply;
        }
        if (req.method != "POST" || req.path != "/ctl/ip") {
            reply.status = 404;
            return reply;
        }
        // A SOAPAction such as "urn:...:1#AddPortMapping" (quoted) yields AddPortMapping once the
        // text up to '#' and the closing quote are cut. Without a '#', find returns npos, and npos
        // + 1 wraps to 0, so the whole value is kept.
        std::string soap = req.headers.count("soapaction") ? req.headers.at("soapaction") : "";
        std::string action = soap.substr(soap.find('#') + 1);
        if (!action.empty() && action.back() == '"') action.pop_back();
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back({action, req.body});
        }
        std::string u = "xmlns:u=\"" + std::string(kWanIp) + "\"";
        if (action == "GetStatusInfo") {
            // Only the status and address answers are delayed; the mapping actions always reply at
            // once.
            reply.delay_ms = slow_ms;
            reply.body = Envelope("<u:GetStatusInfoResponse " + u +
                                  "><NewConnectionStatus>Connected</NewConnectionStatus>"
                                  "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError>"
                                  "<NewUptime>1000</NewUptime></u:GetStatusInfoResponse>");
        } else if (action == "GetExternalIPAddress") {
            reply.delay_ms = slow_ms;
            reply.body = Envelope("<u:GetExternalIPAddressResponse " + u +
                                  "><NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>"
                                  "</u:GetExternalIPAddressResponse>");
        } else if ((action == "AddPortMapping" || action == "DeletePortMapping") && refuse_code == 0) {
            reply.body = Envelope("<u:" + action + "Response " + u + "/>");
        } else {
            // Faults use HTTP 500 with a UPnPError detail. The code is refuse_code, or 401 for an
            // action this gateway does not serve while nothing is refused.
            reply.status = 500;
            int code = refuse_code ? refuse_code : 401;
            reply.body = Envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                                  "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                                  std::to_string(code) +
                                  "</errorCode><errorDescription>refused</errorDescription></UPnPError></detail>"
                                  "</s:Fault>");
        }
        return reply;
    }

    // Copies the matching calls in arrival order, so tests can index them, e.g. deletes[0] before
    // deletes[1].
    std::vector<Call> Calls(const std::string &action) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Call> out;
        for (const Call &c : calls)
            if (c.action == action) out.push_back(c);
        return out;
    }
};

// Moves the calling thread (and the threads it starts) into a network namespace of its own whose
// one interface, loopback, also carries the SSDP group: a search of the network multicasts there
// and reaches nothing beyond it. False when no namespace can be made here.
bool SearchOnOwnLoopback() {
    // unshare affects only the calling thread, and threads it starts later inherit the namespace.
    // That is why the test calls this from the thread that then runs discovery.
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo = {};
    snprintf(lo.ifr_name, sizeof(lo.ifr_name), "lo");
    // ok carries each step's result. Once a step fails, the && short-circuits every later ioctl,
    // and the function returns false after closing the socket.
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    // A fresh network namespace has its loopback down; setting IFF_UP is needed before any route
    // or traffic can use it.
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    rtentry route = {};
    auto *group = reinterpret_cast<sockaddr_in *>(&route.rt_dst);
    group->sin_family = AF_INET;
    inet_pton(AF_INET, "239.255.255.250", &group->sin_addr);
    auto *mask = reinterpret_cast<sockaddr_in *>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    // An all-ones mask with RTF_HOST makes a route for exactly the multicast address. It sends the
    // search's datagrams to lo, the only device, instead of failing for lack of a route.
    mask->sin_addr.s_addr = INADDR_BROADCAST;
    route.rt_flags = RTF_UP | RTF_HOST;
    route.rt_dev = lo.ifr_name;
    ok = ok && ioctl(fd, SIOCADDRT, &route) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// Mutex and condition are initialised before the UPnP state, which is given pointers to them and
// to the log. TearDown releases only those two; each test calls kestrin_holepunch_upnp_fini
// itself, with the ports it wants deleted.
class UpnpTest : public ::testing::Test {
protected:
    void SetUp() override {
        kestrin_mutex_init(&mutex_);
        kestrin_cond_init(&cond_);
        kestrin_holepunch_upnp_init(&upnp_, &log_.log, &mutex_, &cond_);
    }
    void TearDown() override {
        kestrin_cond_fini(&cond_);
        kestrin_mutex_fini(&mutex_);
    }
    // Points discovery at the fake SSDP daemon's socket instead of the network. The ASSERT only
    // returns from this helper, so callers check the state afterwards.
    void Discover(SsdpDaemon &ssdp) {
        kestrin_holepunch_upnp_set_discovery_socket(&upnp_, ssdp.path());
        ASSERT_EQ(kestrin_holepunch_upnp_discover(&upnp_), KESTRIN_ERR_SUCCESS);
    }

    LogCapture log_;
    KestrinMutex mutex_;
    KestrinCond cond_;
    KestrinHolepunchUpnp upnp_;
    Gateway gateway_;
};

// With ctrl port 40001 and data port 40002 passed to fini, the deletes arrive in that order and
// are logged as ctrl then data. Afterwards the library's urls and data are released.
TEST_F(UpnpTest, GatewayMapsReportsAddressAndFiniDeletesBothMappings) {
    SsdpDaemon ssdp(gateway_.http.Url("/desc.xml"), "uuid:test-igd");
    Discover(ssdp);
    ASSERT_EQ(upnp_.state, KESTRIN_UPNP_STATE_GATEWAY_FOUND) << log_.All();
    EXPECT_NE(upnp_.lan_addr[0], '\0');

    ASSERT_TRUE(kestrin_upnp_add_mapping(&log_.log, &upnp_, 40001, 40001)) << log_.All();
    auto adds = gateway_.Calls("AddPortMapping");
    ASSERT_EQ(adds.size(), 1u);
    const std::string &body = adds[0].body;
    EXPECT_EQ(Arg(body, "NewExternalPort"), "40001");
    EXPECT_EQ(Arg(body, "NewInternalPort"), "40001");
    EXPECT_EQ(Arg(body, "NewProtocol"), "UDP");
    EXPECT_EQ(Arg(body, "NewInternalClient"), std::string(upnp_.lan_addr));
    EXPECT_EQ(Arg(body, "NewPortMappingDescription"), "Kestrin Streaming");
    EXPECT_EQ(Arg(body, "NewLeaseDuration"), "0");

    char external[KESTRIN_UPNP_ADDR_SIZE] = {};
    ASSERT_TRUE(kestrin_upnp_get_external_address(&log_.log, upnp_.urls, upnp_.data, external));
    EXPECT_STREQ(external, "1.2.3.4");

    kestrin_holepunch_upnp_fini(&upnp_, 40001, 40002);
    auto deletes = gateway_.Calls("DeletePortMapping");
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(Arg(deletes[0].body, "NewExternalPort"), "40001");
    EXPECT_EQ(Arg(deletes[1].body, "NewExternalPort"), "40002");
    EXPECT_EQ(Arg(deletes[1].body, "NewProtocol"), "UDP");
    EXPECT_TRUE(log_.Contains("Deleted UPNP local port ctrl mapping"));
    EXPECT_TRUE(log_.Contains("Deleted UPNP local port data mapping"));
    EXPECT_EQ(upnp_.data, nullptr);
    EXPECT_EQ(upnp_.urls, nullptr);
}

TEST_F(UpnpTest, RefusedMappingsAreReportedAndUnsetPortsSkipped) {
    // The test expects the library to name this code ConflictInMappingEntry in its log. It also
    // refuses the later DeletePortMapping.
    gateway_.refuse_code = 718;
    SsdpDaemon ssdp(gateway_.http.Url("/desc.xml"), "uuid:test-igd");
    Discover(ssdp);
    ASSERT_EQ(upnp_.state, KESTRIN_UPNP_STATE_GATEWAY_FOUND) << log_.All();
    EXPECT_FALSE(kestrin_upnp_add_mapping(&log_.log, &upnp_, 40001, 40001));
    EXPECT_TRUE(log_.Contains("UPNP error adding port mapping: ConflictInMappingEntry")) << log_.All();

    // A data port of 0 is skipped: exactly one delete is sent, for the ctrl port, and no
    // data-mapping line is logged.
    kestrin_holepunch_upnp_fini(&upnp_, 40001, 0);
    EXPECT_EQ(gateway_.Calls("DeletePortMapping").size(), 1u);
    EXPECT_TRUE(log_.Contains("UPNP error deleting port mapping: "));
    EXPECT_TRUE(log_.Contains("Couldn't delete UPNP local port ctrl mapping"));
    EXPECT_FALSE(log_.Contains("data mapping"));
}

TEST_F(UpnpTest, DeviceThatIsNoGatewayLeavesUpnpUnavailable) {
    // Without the description the GET gets 404, discovery finds no gateway, and fini has no urls
    // to send deletes to.
    gateway_.is_gateway = false;
    SsdpDaemon ssdp(gateway_.http.Url("/desc.xml"), "uuid:test-igd");
    Discover(ssdp);
    EXPECT_EQ(upnp_.state, KESTRIN_UPNP_STATE_UNAVAILABLE);
    EXPECT_TRUE(log_.Contains("Failed to discover internet gateway via UPnP: err=0")) << log_.All();
    EXPECT_EQ(upnp_.data, nullptr);
    EXPECT_EQ(upnp_.urls, nullptr);
    kestrin_holepunch_upnp_fini(&upnp_, 40001, 40002);
    EXPECT_TRUE(gateway_.Calls("DeletePortMapping").empty());
}

// The gateway takes longer than the wait: the connect goes on without UPnP, the late result still
// lands in the state, and fini waits for the thread and then cleans up on the gateway.
TEST_F(UpnpTest, SlowGatewayTimesOutThenFiniWaitsAndDeletes) {
    // Each of the status and address answers waits 3800 ms; the two together take 7600 ms, past
    // the 7000 ms wait named in the expected log line.
    gateway_.slow_ms = 3800;
    SsdpDaemon ssdp(gateway_.http.Url("/desc.xml"), "uuid:test-igd");
    Discover(ssdp);
    EXPECT_TRUE(log_.Contains("UPnP discovery timed out after 7000 ms, skipping")) << log_.All();
    // The discovery thread is still running and writes these fields, so they are read under the
    // same mutex it uses.
    kestrin_mutex_lock(&mutex_);
    bool running = upnp_.thread_running;
    uint32_t state = upnp_.state;
    kestrin_mutex_unlock(&mutex_);
    EXPECT_TRUE(running);
    EXPECT_EQ(state, KESTRIN_UPNP_STATE_UNAVAILABLE);

    // fini waits for the thread. Its late result sets GATEWAY_FOUND, and the ctrl mapping is then
    // deleted on the gateway.
    kestrin_holepunch_upnp_fini(&upnp_, 40001, 0);
    EXPECT_TRUE(log_.Contains("Waiting for UPnP discovery thread to finish..."));
    EXPECT_EQ(upnp_.state, KESTRIN_UPNP_STATE_GATEWAY_FOUND);
    EXPECT_EQ(gateway_.Calls("DeletePortMapping").size(), 1u);
    EXPECT_TRUE(log_.Contains("Deleted UPNP local port ctrl mapping"));
}

// A network without a gateway keeps the search going for seconds; a stop (the session's cancel)
// ends both the wait and the search thread within a second, so fini has nothing left to wait for.
// The search multicasts: it runs in a network namespace of the test's own.
TEST_F(UpnpTest, StopEndsASearchWithoutGateway) {
    // A daemon given no description URL, so the daemon search finds no gateway and discovery moves
    // on to the multicast search.
    SsdpDaemon ssdp("");
    kestrin_holepunch_upnp_set_discovery_socket(&upnp_, ssdp.path());
    std::atomic<bool> returned{false};
    // Written by the connect thread once it has tried to enter its own namespace; the main thread
    // polls it. It is atomic because both threads touch it without a lock.
    std::atomic<int> own_network{-1};  // 1: the search runs on its own loopback; 0: it cannot
    KestrinErrorCode result = KESTRIN_ERR_SUCCESS;
    std::thread connect([&] {
        own_network = SearchOnOwnLoopback() ? 1 : 0;
        if (own_network == 0) return;
        result = kestrin_holepunch_upnp_discover(&upnp_);
        returned = true;
    });
    while (own_network < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (own_network == 0) {
        // The thread must be joined before skipping; destroying a joinable std::thread calls
        // std::terminate.
        connect.join();
        GTEST_SKIP() << "no network namespace can be made here, and the search must not reach the network";
    }
    // The stop comes once the search has asked the daemon and gone on to the network.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         ssdp.searches() == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(ssdp.searches(), 1);
    auto stop_at = std::chrono::steady_clock::now();
    // canceled is set under the mutex, and the broadcast wakes any wait on cond_, so discover can
    // return KESTRIN_ERR_CANCELED.
    kestrin_mutex_lock(&mutex_);
    upnp_.canceled = true;
    kestrin_cond_broadcast(&cond_);
    kestrin_mutex_unlock(&mutex_);
    connect.join();
    // Ports 0 and 0 mean no deletes. fini is timed together with the join, so a thread still
    // running would push the elapsed time past the bound.
    kestrin_holepunch_upnp_fini(&upnp_, 0, 0);
    // Well under the whole search of about 8 s, with room for a loaded machine beyond the 1-s slice.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::milliseconds(4000));
    EXPECT_TRUE(returned);
    EXPECT_EQ(result, KESTRIN_ERR_CANCELED);
    EXPECT_FALSE(upnp_.thread_running);
    EXPECT_FALSE(upnp_.thread_joinable);
    EXPECT_EQ(upnp_.data, nullptr);
}

}  // namespace
