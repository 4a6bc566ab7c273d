#include "audio/DanteDep.h"

#include "sys/CommandRunner.h"
#include "trm/Param.h"

#include <log4cpp/Category.hh>

namespace {

int RunScript(const char* command)
{
    return Sys::CommandRunner::Run({DanteDep::SCRIPT, command});
}

std::string CommandText(const char* command)
{
    return Sys::CommandRunner::ToText({DanteDep::SCRIPT, command});
}

// Statuses of the runner that are no answer of the script: it could not
// start (-1), was found but not executable (126) or not found (127), or was
// ended by a signal (128 + signal).
bool ScriptDidNotAnswer(int status)
{
    return status < 0 || status == 126 || status == 127 || status > 128;
}

} // namespace

DanteDep::DanteDep()
    : m_Logger(log4cpp::Category::getInstance("qrl.DanteDep"))
{
}

void DanteDep::Start()
{
    if (m_Started) {
        m_Logger.error("%s:%d DEP has started", "Start", __LINE__);
        return;
    }
    if (RunScript("start") != 0) {
        m_Logger.error("%s()%d: Failed to run command:%s", "Start", __LINE__, CommandText("start").c_str());
        return;
    }
    m_Started = true;
}

void DanteDep::Stop()
{
    if (!m_Started) {
        m_Logger.error("%s:%d DEP has stoped", "Stop", __LINE__);
        return;
    }
    if (RunScript("stop") != 0) {
        m_Logger.error("%s()%d: Failed to run command:%s", "Stop", __LINE__, CommandText("stop").c_str());
        return;
    }
    m_Started = false;
}

void DanteDep::Restart()
{
    // A service this object has not started is only started: its stop
    // would be refused, which is no fault of a first start.
    if (m_Started)
        Stop();
    Start();
}

bool DanteDep::IsRunning() const
{
    const int status = RunScript("check");
    if (ScriptDidNotAnswer(status)) {
        m_Logger.error("%s()%d: Failed to run command:%s (status %d)", "IsRunning", __LINE__,
                       CommandText("check").c_str(), status);
        return false;
    }
    if (status == 1) {
        // A fault only when this object started it; before a first start
        // (or after its own stop) a stopped service is what is expected.
        m_Logger.log(m_Started ? log4cpp::Priority::ERROR : log4cpp::Priority::DEBUG,
                     "%s()%d: The dante dep is stopped", "IsRunning", __LINE__);
        return false;
    }
    m_Logger.debug("%s()%d: The dante dep is running", "IsRunning", __LINE__);
    return true;
}

bool DanteDep::UpdateConfigFile(const Config_t& config)
{
    TRM::CParam tree;
    if (!tree.DeserializeFile(CONFIG_FILE)) {
        m_Logger.error("%s()%d: Failed to DeserializeFile %s", "UpdateConfigFile", __LINE__, CONFIG_FILE);
        return false;
    }
    if (tree.IsObject() && tree.HasMember("product")) {
        TRM::CParam& product = tree["product"];
        if (product.IsObject() && product.HasMember("devicePrefix"))
            product["devicePrefix"] = TRM::CParam(config.devicePrefix);
    }
    if (tree.IsObject() && tree.HasMember("network")) {
        TRM::CParam& network = tree["network"];
        if (network.IsObject() && network.HasMember("interfaces")) {
            TRM::CParam& interfaces = network["interfaces"];
            if (interfaces.IsArray() && interfaces.Length() != 0)
                interfaces[size_t(0)] = TRM::CParam(config.interfaceName);
        }
    }
    if (!tree.SerializeToFile(CONFIG_FILE)) {
        m_Logger.error("%s()%d: Failed to SerializeToFile %s", "UpdateConfigFile", __LINE__, CONFIG_FILE);
        return false;
    }
    m_Logger.debug("%s()%d: Success to SerializeToFile %s", "UpdateConfigFile", __LINE__, CONFIG_FILE);
    return true;
}
