// The peers' private-control channel: short text messages posted to a peer
// unit at "http://<address>:<port>/x-nmos-ext/privateCtl", the address and
// port the library reports for the peer. Outgoing messages are queued and
// posted by the worker, one at a time, each within 5 s; a message the peer
// refuses with 403 (it takes messages only from units it knows, and after a
// restart of either it may not know this one yet) is queued again 2 s later,
// ten times at most; any other refusal is logged. Incoming ones come on the
// library's thread. "ReStartVcuGop" makes the encoder start a new group of
// pictures.

#include "nmos/NmosSubsystemController.h"

#include "common/UrlFetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <log4cpp/Category.hh>

#include <memory>

namespace {

// Only a plain dotted IPv4 address is taken from a peer's report.
bool IsDottedIpv4(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The peer's answer is not looked at.
size_t Discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

} // namespace

bool NmosSubsystemController::ParsePort(const std::string& text, long& port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stol(text);
    return port >= 1 && port <= 65535;
}

void NmosSubsystemController::InsertPrivateCtlEvent(const std::string& peerIp, const std::string& peerPort,
                                                    const std::string& message)
{
    NmosEvent_t event;
    event.type = 8;
    event.peerIp = peerIp;
    event.peerPort = peerPort;
    event.message = message;
    InsertNmosEvent(event);
}

long NmosSubsystemController::SendPrivateCtlHttpReq(const std::string& peerIp, const std::string& peerPort,
                                                    const std::string& message) const
{
    long port = 0;
    if (!IsDottedIpv4(peerIp) || !ParsePort(peerPort, port)) {
        m_Logger.warn("%s() peer address %s port %s is not an IPv4 address and port: %s dropped", __func__,
                      peerIp.c_str(), peerPort.c_str(), message.c_str());
        return 0;
    }
    UrlFetch::InitCurl();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return 0;
    const std::string url = "http://" + peerIp + ":" + peerPort + PRIVATE_CTL_PATH;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, message.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(message.size()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, PRIVATE_CTL_TIMEOUT_S);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        m_Logger.debug("curl_easy_perform() failed: %s", curl_easy_strerror(rc));
        return 0;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300)
        m_Logger.debug("HTTP request sent successfully to %s", url.c_str());
    else
        m_Logger.warn("%s() %s refused by %s (HTTP %ld)", __func__, message.c_str(), url.c_str(), status);
    return status;
}

void NmosSubsystemController::PostPrivateCtl(const NmosEvent_t& event)
{
    if (SendPrivateCtlHttpReq(event.peerIp, event.peerPort, event.message) != 403)
        return;
    if (event.attempt >= PRIVATE_CTL_RETRIES) {
        m_Logger.error("%s() %s refused by %s:%s %u times: dropped", __func__, event.message.c_str(),
                       event.peerIp.c_str(), event.peerPort.c_str(), event.attempt + 1);
        return;
    }
    NmosEvent_t again = event;
    ++again.attempt;
    m_Retries.Add(m_Schedule.AddEvent(ZQ::CSchedule::Task([this, again] { InsertNmosEvent(again); }),
                                      PRIVATE_CTL_RETRY_MS, false));
    // Said once the post is armed: what follows the line finds it on the schedule.
    m_Logger.info("%s() %s to %s:%s posted again in %u ms", __func__, event.message.c_str(), event.peerIp.c_str(),
                  event.peerPort.c_str(), PRIVATE_CTL_RETRY_MS);
}

void NmosSubsystemController::HandlePrivateCtl(const Nmos::NmosBroadcaster::PrivateCtlStatus_t& status)
{
    m_Logger.debug("HandlePrivateCtl message = %s", status.message.c_str());
    if (status.message == RESTART_GOP_MESSAGE)
        m_RestartGopDelegate();
}
