#pragma once
// A client connection to a framework server (the client protocol over TCP,
// see README "Client protocol"), for components that change variables the
// way a management client does, so that validators and owners see the
// operation, and for the command-line client.
//
// One request at a time per object; every call may come from any thread.
// A request that fails to get its answer in time drops the connection (the
// next request connects again).

#include "trm/Param.h"
#include "trm/Ret.h"

#include <memory>
#include <string>
#include <vector>

namespace TRM {

class CTrmClient {
public:
    // server: "host:port", or a service name ("trm.webservice", "trm.server")
    // meaning this process's own listener. timeoutMs bounds every request.
    CTrmClient(const std::string& server, unsigned timeoutMs);
    ~CTrmClient();
    CTrmClient(const CTrmClient&) = delete;
    CTrmClient& operator=(const CTrmClient&) = delete;

    bool Connect();
    bool IsConnected() const;
    void Close();

    // One operation as a transaction of its own.
    CRet SendOp(const std::string& user, const std::string& label, const std::string& inst, const std::string& value);
    struct Op_t {
        std::string label, inst, value;
    };
    CRet SendTxn(const std::string& user, const std::vector<Op_t>& ops);
    // value = the value text of "label.inst".
    CRet Get(const std::string& user, const std::string& path);
    // value = {label: {inst: value}}.
    CRet List(const std::string& user, const std::string& pattern);

    // Follows the variables matching a pattern ("alarmState.%", "unit%");
    // their changes arrive through WaitEvent.
    CRet Watch(const std::string& user, const std::string& pattern);
    CRet Unwatch(const std::string& user, const std::string& pattern);
    // The next change of a followed variable: {"event": "change", "label",
    // "inst", "old", "new"}. False when none came within timeoutMs or the
    // connection ended.
    bool WaitEvent(CParam& event, unsigned timeoutMs);

    // Sends a file of this machine into the row's upload (row: an `Upload`
    // row instance such as ".1.2"); the server stores it under the name and
    // hands it to the row's owner. value = {"path", "size"}.
    CRet Upload(const std::string& user, const std::string& row, const std::string& localFile,
                const std::string& storedName);

    // Sends any request object (an "id" is added) and returns the answer's
    // value, or its error as the failure message.
    CRet Request(const CParam& request);

    // The address of this process's listener, used for the service names.
    static void SetLocalServer(const std::string& hostPort);

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
};

} // namespace TRM
