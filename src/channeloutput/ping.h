#pragma once
/*
 * Reachability test of a controller: one ICMP echo request and its reply,
 * sent from this process without a shell or an external program.
 *
 * The socket is an unprivileged ICMP datagram socket where the system allows
 * it (net.ipv4.ping_group_range), else a raw ICMP socket (needs root or
 * CAP_NET_RAW). Blocks the calling thread for up to timeoutMs, plus the name
 * look-up when `host` is a host name; thread-safe.
 */

#include <string>

// Returns the round-trip time in milliseconds (at least 1) when `host`
// answered within timeoutMs; 0 when it did not answer in time or cannot be
// reached (no route); and kPingCouldNotTest when this machine could not test
// it at all (a host text that is neither a dotted IPv4 address nor a host
// name, a name that does not resolve, no ICMP socket or descriptor, a send
// refused for lack of buffers). Only 0 says anything about the host.
constexpr int kPingCouldNotTest = -1;
int ping(std::string host, int timeoutMs);
