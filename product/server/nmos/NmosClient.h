#pragma once
// The node's client connection to this unit's own server: it changes the
// variables of other components (and asks the profile store) only as a
// management client would, so that their validators and owners see each
// operation. Results are not examined. A call blocks its thread until the
// server answered or the time-out passed; the engine's own threads must
// never make one (the server runs the operation on its engine thread).

#include "common/DbAuthUser.h"
#include "trm/TrmClient.h"

#include <string>

class NmosClient {
public:
    static constexpr const char* SERVER = "trm.webservice";
    static constexpr unsigned TIMEOUT_MS = 240000;

    NmosClient() : m_Client(SERVER, TIMEOUT_MS) {}

    void Send(const std::string& label, const std::string& inst, const std::string& value)
    {
        m_Client.SendOp(DB_AUTH_USER, label, inst, value);
    }

private:
    TRM::CTrmClient m_Client;
};
