#pragma once
// The one gate of every action on a network link (IGMP memberships and
// source filters, gratuitous ARP, ARP lookups, PTP). On the board it is
// open. On the simulated board it is open only while the process runs in a
// lab: a network namespace that `ip netns` named (scripts/netns-lab, which
// scripts/run --lab and the tests' labs use), other than the machine's
// initial one. So a server on the simulated board never sends IGMP or ARP
// on the host's interfaces, and one in a namespace of its own without the
// unit's port (a test's private namespace) behaves as outside a lab. A
// closed gate logs once per action and interface; the caller then treats
// the action as failed.

#include <string>

namespace Sys {

class LinkGate {
public:
    // True when link-level actions may be made now.
    static bool IsOpen();
    // As IsOpen; when closed, logs "<action> on <ifname>: ..." the first time
    // that pair is refused.
    static bool Allow(const std::string& action, const std::string& ifname);
    // True when the process's network namespace is the machine's initial
    // one ("/proc/self/ns/net" equals "/proc/1/ns/net"). When either cannot
    // be read (the first process belongs to a container's supervisor), it
    // counts as the initial one unless it is a namespace named by `ip netns`
    // (below "/var/run/netns/"), as the test labs' are.
    static bool InInitialNetNamespace();
    // True when the process's network namespace is one `ip netns` named.
    static bool InNamedNetNamespace();
    // Forgets which refusals were logged (tests).
    static void ForgetLogged();
};

} // namespace Sys
