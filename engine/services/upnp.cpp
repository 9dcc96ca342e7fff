/*
 * Finds a UPnP internet gateway on a background thread through miniupnpc, then maps, unmaps and
 * queries UDP ports on it. kestrin_holepunch_upnp_discover allocates the urls and data records and
 * starts the thread. It then waits under the shared state lock until thread_running clears,
 * canceled is set or the wait times out. The thread runs the search and the gateway lookup, then
 * sets state; on failure it frees the records. fini joins a thread that is still unjoined, deletes
 * the given mappings when records remain, and frees them.
 */
#include "services/upnp.h"

#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The device types a gateway may answer to, in the order miniupnpc's own search asks for them.
const char *const kSearchTypes[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "upnp:rootdevice",
};
// Each type is searched for 2 s in all, as two searches of 1 s (the shortest miniupnpc makes), so
// that a stop is seen within a second instead of after the whole search of about 8 s.
constexpr int kSearchSliceMs = 1000;
// A search that finds nothing runs 4 types × 2 slices × 1000 ms, about 8 s. That is longer than
// the 7000 ms wait in discover, so discover returns with state UNAVAILABLE and fini joins the
// thread.
constexpr int kSearchSlicesPerType = 2;

// canceled is read under the state lock, as the header's rule for that field asks.
bool DiscoveryCanceled(KestrinHolepunchUpnp *upnp) {
    kestrin_mutex_lock(upnp->state_mutex);
    bool canceled = upnp->canceled;
    kestrin_mutex_unlock(upnp->state_mutex);
    return canceled;
}

// The gateway search: the first type that finds a device ends it; a cancel ends it early with
// nothing found. err: miniupnpc's error of the last search.
UPNPDev *Search(KestrinHolepunchUpnp *upnp, int *err) {
    *err = UPNPDISCOVER_SUCCESS;
    for (const char *type : kSearchTypes) {
        for (int slice = 0; slice < kSearchSlicesPerType; slice++) {
            // The cancel check comes before each slice, so a cancel waits at most one 1 s slice.
            if (DiscoveryCanceled(upnp)) {
                *err = UPNPDISCOVER_UNKNOWN_ERROR;
                return nullptr;
            }
            // The arguments are no multicast interface, any local port, IPv4 (0) and a multicast
            // TTL of 2.
            UPNPDev *devlist = upnpDiscoverDevice(type, kSearchSliceMs, nullptr, upnp->discovery_socket,
                                                  UPNP_LOCAL_PORT_ANY, 0, 2, err);
            // A non-null list ends the search at once, and err is reset so the caller's success
            // check passes.
            if (devlist) {
                *err = UPNPDISCOVER_SUCCESS;
                return devlist;
            }
        }
    }
    // Every slice came back empty, so err holds the last slice's error.
    return nullptr;
}

// Under the state lock.
void FreeRecords(KestrinHolepunchUpnp *upnp) {
    // FreeUPNPUrls releases what the struct points to before the struct itself is freed. The
    // pointers are then nulled, so a second call does nothing and fini sees no gateway.
    if (upnp->urls) FreeUPNPUrls(upnp->urls);
    free(upnp->urls);
    free(upnp->data);
    upnp->urls = nullptr;
    upnp->data = nullptr;
}

}  // namespace

void kestrin_holepunch_upnp_init(KestrinHolepunchUpnp *upnp, KestrinLog *log, KestrinMutex *state_mutex,
                                 KestrinCond *state_cond) {
    // Zeroing leaves urls and data null and both thread flags false, so fini with no discover
    // frees and joins nothing.
    memset(upnp, 0, sizeof(*upnp));
    upnp->state = KESTRIN_UPNP_STATE_UNKNOWN;
    upnp->log = log;
    upnp->state_mutex = state_mutex;
    upnp->state_cond = state_cond;
}

void kestrin_holepunch_upnp_set_discovery_socket(KestrinHolepunchUpnp *upnp, const char *path) {
    upnp->discovery_socket = path;
}

KestrinErrorCode kestrin_upnp_get_valid_igd(KestrinLog *log, KestrinHolepunchUpnp *upnp) {
    int err = 0;
    UPNPDev *devlist = Search(upnp, &err);
    if (!devlist || err != UPNPDISCOVER_SUCCESS) {
        KESTRIN_LOGI(log, "Failed to find UPnP-capable devices on network: err=%d", err);
        if (devlist) freeUPNPDevlist(devlist);
        return KESTRIN_ERR_NETWORK;
    }
#if MINIUPNPC_API_VERSION >= 18
    // The two extra arguments of the newer API are passed empty.
    int r = UPNP_GetValidIGD(devlist, upnp->urls, upnp->data, upnp->lan_addr, sizeof(upnp->lan_addr), nullptr, 0);
#else
    int r = UPNP_GetValidIGD(devlist, upnp->urls, upnp->data, upnp->lan_addr, sizeof(upnp->lan_addr));
#endif
    freeUPNPDevlist(devlist);
    // Only 1, a valid connected gateway, counts as found; every other result fails.
    if (r != 1) {
        KESTRIN_LOGI(log, "Failed to discover internet gateway via UPnP: err=%d", r);
        return KESTRIN_ERR_NETWORK;
    }
    return KESTRIN_ERR_SUCCESS;
}

void *kestrin_upnp_discover_thread_func(void *user) {
    auto *upnp = static_cast<KestrinHolepunchUpnp *>(user);
    // The lookup runs without the lock held; only the results are written under it.
    KestrinErrorCode err = kestrin_upnp_get_valid_igd(upnp->log, upnp);
    kestrin_mutex_lock(upnp->state_mutex);
    if (err == KESTRIN_ERR_SUCCESS) {
        upnp->state = KESTRIN_UPNP_STATE_GATEWAY_FOUND;
    } else {
        upnp->state = KESTRIN_UPNP_STATE_UNAVAILABLE;
        FreeRecords(upnp);
    }
    // Clearing thread_running and signalling under the same lock means the waiting discover cannot
    // miss the change.
    upnp->thread_running = false;
    kestrin_cond_signal(upnp->state_cond);
    kestrin_mutex_unlock(upnp->state_mutex);
    return nullptr;
}

KestrinErrorCode kestrin_holepunch_upnp_discover(KestrinHolepunchUpnp *upnp) {
    // The records must exist before the thread starts, because the gateway lookup writes into
    // them.
    auto *data = static_cast<IGDdatas *>(calloc(1, sizeof(IGDdatas)));
    auto *urls = static_cast<UPNPUrls *>(calloc(1, sizeof(UPNPUrls)));
    if (!data || !urls) {
        free(data);
        free(urls);
        return KESTRIN_ERR_MEMORY;
    }
    kestrin_mutex_lock(upnp->state_mutex);
    upnp->data = data;
    upnp->urls = urls;
    upnp->thread_running = true;
    kestrin_mutex_unlock(upnp->state_mutex);

    if (kestrin_thread_create(&upnp->thread, kestrin_upnp_discover_thread_func, upnp) != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(upnp->log, "Failed to create UPnP discovery thread, falling back to synchronous");
        kestrin_mutex_lock(upnp->state_mutex);
        upnp->thread_running = false;
        kestrin_mutex_unlock(upnp->state_mutex);
        // Without a thread, discovery runs here to its end. It returns success even when nothing
        // is found; state tells the outcome.
        KestrinErrorCode err = kestrin_upnp_get_valid_igd(upnp->log, upnp);
        kestrin_mutex_lock(upnp->state_mutex);
        if (err == KESTRIN_ERR_SUCCESS) {
            upnp->state = KESTRIN_UPNP_STATE_GATEWAY_FOUND;
        } else {
            upnp->state = KESTRIN_UPNP_STATE_UNAVAILABLE;
            FreeRecords(upnp);
        }
        kestrin_mutex_unlock(upnp->state_mutex);
        return KESTRIN_ERR_SUCCESS;
    }
    // fini joins only when this flag is set, that is, only after a thread was created.
    upnp->thread_joinable = true;

    kestrin_mutex_lock(upnp->state_mutex);
    // Each pass waits the full KESTRIN_UPNP_DISCOVER_WAIT_MS again, so spurious wakeups can
    // stretch the total wait.
    while (upnp->thread_running && !upnp->canceled) {
        if (kestrin_cond_timedwait(upnp->state_cond, upnp->state_mutex, KESTRIN_UPNP_DISCOVER_WAIT_MS) ==
            KESTRIN_ERR_TIMEOUT)
            break;
    }
    bool still_running = upnp->thread_running;
    if (still_running && upnp->canceled) {
        // The discovery thread is joined at fini.
        kestrin_mutex_unlock(upnp->state_mutex);
        return KESTRIN_ERR_CANCELED;
    }
    // A late thread may still overwrite this with GATEWAY_FOUND and keep the records.
    if (still_running) {
        KESTRIN_LOGW(upnp->log, "UPnP discovery timed out after %d ms, skipping", KESTRIN_UPNP_DISCOVER_WAIT_MS);
        upnp->state = KESTRIN_UPNP_STATE_UNAVAILABLE;
    }
    kestrin_mutex_unlock(upnp->state_mutex);
    if (!still_running) {
        // The thread has already cleared thread_running, so this join returns once it leaves.
        kestrin_thread_join(&upnp->thread, nullptr);
        upnp->thread_joinable = false;
    }
    return KESTRIN_ERR_SUCCESS;
}

bool kestrin_upnp_add_mapping(KestrinLog *log, KestrinHolepunchUpnp *upnp, uint16_t external_port,
                              uint16_t internal_port) {
    // Eight bytes hold the longest port, "65535", plus the NUL.
    char ext[8], in[8];
    snprintf(ext, sizeof(ext), "%u", external_port);
    snprintf(in, sizeof(in), "%u", internal_port);
    // The null remote host allows any sender, and lease "0" requests a mapping without expiry.
    // Traffic goes to lan_addr from the gateway lookup. urls and data must be set, that is, a
    // gateway was found.
    int r = UPNP_AddPortMapping(upnp->urls->controlURL, upnp->data->first.servicetype, ext, in, upnp->lan_addr,
                                KESTRIN_UPNP_MAPPING_DESCRIPTION, "UDP", nullptr, "0");
    if (r != 0) {
        KESTRIN_LOGE(log, "UPNP error adding port mapping: %s", strupnperror(r));
        return false;
    }
    return true;
}

bool kestrin_upnp_get_external_address(KestrinLog *log, UPNPUrls *urls, IGDdatas *data, char *address) {
    // miniupnpc writes at most 16 bytes.
    char ext[KESTRIN_UPNP_ADDR_SIZE] = {};
    int r = UPNP_GetExternalIPAddress(urls->controlURL, data->first.servicetype, ext);
    if (r != 0) {
        KESTRIN_LOGE(log, "UPNP error getting external IP Address: %s", strupnperror(r));
        return false;
    }
    // The zero-filled local buffer is copied whole, so address is always NUL-terminated.
    memcpy(address, ext, KESTRIN_UPNP_ADDR_SIZE);
    return true;
}

bool kestrin_upnp_delete_mapping(KestrinLog *log, KestrinHolepunchUpnp *upnp, uint16_t port) {
    char text[8];
    snprintf(text, sizeof(text), "%u", port);
    // Removes the UDP mapping on the given external port; the gateway records must still be held.
    int r = UPNP_DeletePortMapping(upnp->urls->controlURL, upnp->data->first.servicetype, text, "UDP", nullptr);
    if (r != 0) {
        KESTRIN_LOGE(log, "UPNP error deleting port mapping: %s", strupnperror(r));
        return false;
    }
    return true;
}

void kestrin_holepunch_upnp_fini(KestrinHolepunchUpnp *upnp, uint16_t ctrl_port, uint16_t data_port) {
    // The join comes before the lock is taken for the deletions, because the thread may still be
    // writing the records.
    if (upnp->thread_joinable) {
        kestrin_mutex_lock(upnp->state_mutex);
        bool running = upnp->thread_running;
        kestrin_mutex_unlock(upnp->state_mutex);
        if (running) KESTRIN_LOGI(upnp->log, "Waiting for UPnP discovery thread to finish...");
        kestrin_thread_join(&upnp->thread, nullptr);
        upnp->thread_joinable = false;
    }
    kestrin_mutex_lock(upnp->state_mutex);
    // The records outlive a discovery only when it found a gateway (also one that came too late).
    if (upnp->data) {
        // A port of 0 means nothing was mapped for that channel.
        if (ctrl_port != 0) {
            if (kestrin_upnp_delete_mapping(upnp->log, upnp, ctrl_port))
                KESTRIN_LOGI(upnp->log, "Deleted UPNP local port ctrl mapping");
            else
                KESTRIN_LOGE(upnp->log, "Couldn't delete UPNP local port ctrl mapping");
        }
        if (data_port != 0) {
            if (kestrin_upnp_delete_mapping(upnp->log, upnp, data_port))
                KESTRIN_LOGI(upnp->log, "Deleted UPNP local port data mapping");
            else
                KESTRIN_LOGE(upnp->log, "Couldn't delete UPNP local port data mapping");
        }
    }
    // Runs in every case; when discovery failed the records are already null, so nothing happens.
    FreeRecords(upnp);
    kestrin_mutex_unlock(upnp->state_mutex);
}
