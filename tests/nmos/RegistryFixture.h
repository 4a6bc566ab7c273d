#pragma once
// scripts/nmos-registry on a free loopback port (or a given address and
// port, in the namespace of the starting thread): a registry that checks
// every registration against the published schemas and lists the requests
// it got. Skips the test without the schemas or python3-jsonschema.

#include "PipedPeer.h"
#include "RealPeer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace NmosTest {

class Registry {
public:
    // The schemas beside the project (QRL_NMOS_SCHEMAS names another folder).
    static std::string Schemas()
    {
        const char* folder = std::getenv("QRL_NMOS_SCHEMAS");
        return folder ? folder : std::string(QRL_SOURCE_DIR) + "/../shared/nmos";
    }
    // Why a registry cannot run here ("" when it can).
    static std::string Missing()
    {
        if (!std::filesystem::exists(Schemas() + "/is-04-v1.3"))
            return "the NMOS schemas are not in " + Schemas();
        std::string out;
        if (TestSupport::RunPeer({"/usr/bin/python3", "-c", "import jsonschema"}, out) != 0)
            return "python3-jsonschema is missing (scripts/install-deps installs it)";
        return "";
    }

    // port 0: a free one.
    void Start(int port = 0, const std::string& address = "127.0.0.1")
    {
        m_Address = address;
        m_Peer = std::make_unique<TestSupport::PipedPeer>(
            std::vector<std::string>{"/usr/bin/python3", "-u", std::string(QRL_SOURCE_DIR) + "/scripts/nmos-registry", Schemas(),
                                     std::to_string(port), address});
        // "registry port N\n"
        std::string line;
        while (line.find('\n') == std::string::npos) {
            const std::string more = m_Peer->Read(1);
            if (more.empty())
                break;
            line += more;
        }
        const size_t at = line.find("port ");
        ASSERT_NE(at, std::string::npos) << "registry did not start: " << line;
        m_Port = std::atoi(line.c_str() + at + 5);
    }
    void Kill() { m_Peer.reset(); }

    int Port() const { return m_Port; }
    std::string Url() const { return "http://" + m_Address + ":" + std::to_string(m_Port); }

    // Every request so far: time, method, path, status, errors, body.
    nlohmann::json Log() const
    {
        nlohmann::json log = Parse(Call("GET", "/_test/log", ""));
        return log.is_array() ? log : nlohmann::json::array();
    }
    // Forgets everything registered.
    void Reset() const { Call("POST", "/_test/reset", "{}"); }
    // The next count registration requests are answered with status
    // (count -1: every one until the next call; status 0: read and never
    // answered). Fail(0, 0) serves them again.
    void Fail(int status, int count) const
    {
        Call("POST", "/_test/fail", nlohmann::json{{"status", status}, {"count", count}}.dump());
    }
    nlohmann::json Query(const std::string& kind) const
    {
        return Parse(Call("GET", "/x-nmos/query/v1.3/" + kind, ""));
    }

    // The requests of the log with the method and a path beginning with prefix.
    nlohmann::json Requests(const std::string& method, const std::string& prefix) const
    {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& r : Log())
            if (r["method"] == method && r["path"].get<std::string>().rfind(prefix, 0) == 0)
                out.push_back(r);
        return out;
    }

private:
    // A registry that does not answer, or answers no JSON, fails the test
    // here rather than in whatever the test reads from the value.
    static nlohmann::json Parse(const std::string& text)
    {
        nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
        if (value.is_discarded()) {
            ADD_FAILURE() << "registry answered no JSON: \"" << text.substr(0, 200) << "\"";
            return nlohmann::json();
        }
        return value;
    }
    static size_t Collect(char* data, size_t size, size_t count, void* out)
    {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }
    std::string Call(const std::string& method, const std::string& path, const std::string& body) const
    {
        std::string out;
        CURL* curl = curl_easy_init();
        const std::string url = Url() + path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
        if (method == "POST")
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        return out;
    }

    std::unique_ptr<TestSupport::PipedPeer> m_Peer;
    std::string m_Address;
    int m_Port = 0;
};

} // namespace NmosTest
