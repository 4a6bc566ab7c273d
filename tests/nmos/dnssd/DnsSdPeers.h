#pragma once
// The real peers of the DNS-SD lab tests: python3-zeroconf (zeroconf_peer.py)
// and a unicast DNS responder (dns_responder.py), both run with Debian's
// python3 inside a lab host; and waiting for a line in a peer's log.

#include "../../support/RealPeer.h"
#include "../../support/WaitFor.h"

#include <fstream>
#include <sstream>
#include <string>

namespace DnsSdPeers {

using TestSupport::Python;

// A script of tests/nmos/dnssd.
inline std::string Script(const std::string& name)
{
    return std::string(QRL_SOURCE_DIR) + "/tests/nmos/dnssd/" + name;
}

// The skip message when python3-zeroconf is missing, else "".
inline std::string ZeroconfMissing()
{
    std::string out;
    if (TestSupport::RunPeer({Python(), "-c", "import zeroconf"}, out) != 0)
        return "install python3-zeroconf (scripts/install-deps)";
    return "";
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits until the file holds the text.
inline bool Logged(const std::string& path, const std::string& text, int limitMs = 20000)
{
    return TestSupport::WaitFor([&] { return ReadFile(path).find(text) != std::string::npos; }, limitMs);
}

} // namespace DnsSdPeers
