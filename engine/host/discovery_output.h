// The discovery threads' output to the client: host lists and the discovery's log lines go to a
// writer thread of their own, so that a client that reads slowly, or a pipe that is full, never
// holds up the searches (a search missed for 2 s drops every console from the list). A host list
// not yet written is replaced by a newer one; log lines wait in order, up to a limit.
#pragma once

#include "kestrin/log.h"
#include "protocol/writer.h"

// Starts the writer (before the discovery threads run); false when no thread could be made.
bool StartDiscoveryOutput();
// Writes what waits, then ends the writer (after the discovery threads have ended), so that no
// discovery message follows the stop.
void StopDiscoveryOutput();

// Hands a Msg::DiscoveryHosts to the writer; never waits for the client.
void SendDiscoveryHosts(ove::Writer msg);

// The log the discovery service writes to: lines as the engine log sends them, through the writer.
KestrinLog *DiscoveryLog();
