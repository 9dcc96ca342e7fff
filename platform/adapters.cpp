/*
 * Sends adapter listing through a replaceable function: a set lister answers ListAdapters, an
 * empty one hands it back to ListAdaptersSystem.
 */
#include "platform/adapters.h"

#include <utility>

namespace orvane::platform {
namespace {

AdapterLister &CurrentLister() {
    static AdapterLister lister;
    return lister;
}

}  // namespace

bool ListAdapters(std::vector<AdapterAddress> &out) {
    AdapterLister &lister = CurrentLister();
    if (lister) return lister(out);
    return ListAdaptersSystem(out);
}

void SetAdapterLister(AdapterLister lister) { CurrentLister() = std::move(lister); }

}  // namespace orvane::platform
