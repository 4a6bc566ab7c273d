#pragma once
// A stand-in for the server's client listener: speaks the client protocol
// on loopback, answers every request with success and records the
// operations of each transaction as "label inst value" in arrival order.
// While it lives, the service names ("trm.webservice", "trm.server") point
// at it.

#include "LoopbackServer.h"
#include "trm/Param.h"
#include "trm/TrmClient.h"

#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

class ClientOpRecorder {
public:
    ClientOpRecorder() : m_Server([this](std::string& input, bool&) { return Answer(input); })
    {
        TRM::CTrmClient::SetLocalServer(m_Server.Address());
    }
    ~ClientOpRecorder() { TRM::CTrmClient::SetLocalServer(""); }
    ClientOpRecorder(const ClientOpRecorder&) = delete;
    ClientOpRecorder& operator=(const ClientOpRecorder&) = delete;

    bool IsRunning() const { return m_Server.Port() != 0; }
    std::vector<std::string> Ops() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Ops;
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::vector<std::string> ops;
        ops.swap(m_Ops);
        return ops;
    }

private:
    std::string Answer(std::string& input)
    {
        std::string answers;
        for (size_t nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
            TRM::CParam request;
            const bool parsed = request.Deserialize(input.substr(0, nl)) && request.IsObject();
            input.erase(0, nl + 1);
            if (!parsed)
                continue;
            if (request["op"].ToString("") == "txn") {
                const TRM::CParam& ops = request["ops"];
                std::lock_guard<std::mutex> g(m_Lock);
                for (size_t i = 0; i < ops.Length(); ++i)
                    m_Ops.push_back(ops[i]["label"].ToString("") + " " + ops[i]["inst"].ToString("") + " " +
                                    ops[i]["value"].ToString(""));
            }
            TRM::CParam answer;
            answer["id"] = request["id"];
            answer["ok"] = TRM::CParam(true);
            answers += answer.Serialize() + "\n";
        }
        return answers;
    }

    mutable std::mutex m_Lock;
    std::vector<std::string> m_Ops;
    LoopbackServer m_Server; // last: stops before the rest goes
};

} // namespace TestSupport
