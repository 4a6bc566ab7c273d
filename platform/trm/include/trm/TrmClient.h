#pragma once
// A client connection to a framework server (the client protocol over TCP),
// for components that change variables the way a management client does, so
// that validators and owners see the operation.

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
    // One operation as a transaction of its own.
    CRet SendOp(const std::string& user, const std::string& label, const std::string& inst, const std::string& value);
    struct Op_t {
        std::string label, inst, value;
    };
    CRet SendTxn(const std::string& user, const std::vector<Op_t>& ops);
    CRet Get(const std::string& user, const std::string& path);
    // value = {label: {inst: value}}.
    CRet List(const std::string& user, const std::string& pattern);
    // Sends any request object and returns the reply object.
    CRet Request(const CParam& request);

    // The address of this process's listener, used for the service names.
    static void SetLocalServer(const std::string& hostPort);

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
};

} // namespace TRM
