#pragma once
// The unit's fixed ports (NMOS APIs 8181, USB/IP 3240 and 65128, RS-232
// bridge 65129) are one per network namespace: outside a lab a simulated
// unit beside another finds them taken. A service whose fixed port is taken
// asks Taken: on the simulated board outside a lab it says so once per port
// (which port, by which service, and that a lab gives each unit its own) and
// answers true: the service retries quietly. On the board and in a lab a
// taken port is a fault the service reports itself (false).

namespace Sys {

class FixedPort {
public:
    static bool Taken(int port, const char* service);
    // Forgets which ports were said (tests).
    static void ForgetSaid();
};

} // namespace Sys
