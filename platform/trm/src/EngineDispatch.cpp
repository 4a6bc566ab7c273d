// Deliveries: followers of variables, condition messages, handler events and
// system events.

#include "EngineCore.h"

#include "trm/TrmFunctor.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <ctime>

namespace TRM {

namespace {

const size_t kMaxSysEvents = 256;

// A follower's instance pattern: exact instance, "%"/".%" for every
// instance, or an instance text with '%'.
bool MatchInstPattern(const std::string& pattern, const COid& inst)
{
    if (pattern == "%" || pattern == ".%")
        return true;
    if (pattern.find('%') != std::string::npos)
        return WildcardMatch(pattern, std::string(), inst);
    // Text that does not parse as an instance matches nothing; it is not reported as an error.
    COid wanted;
    return wanted.Parse(pattern) && wanted == inst;
}

} // namespace

bool IsConditionLabel(const std::string& label)
{
    // The size is tested first: for a shorter label size() - 4 would wrap around and compare would
    // throw. "Cond" by itself passes, "cond" does not.
    return label.size() >= 4 && label.compare(label.size() - 4, 4, "Cond") == 0;
}

bool CEngineCore::Subscribe(const std::string& label, IManagedEventSink* sink, const std::string& pattern)
{
    if (label.empty() || !sink)
        return false;
    std::lock_guard<std::mutex> g(m_Lock);
    auto& subs = m_Subs[label];
    // Following again with the same sink and pattern succeeds without a second entry, so a single
    // Unsubscribe undoes repeated calls.
    for (const auto& s : subs)
        if (s.sink == sink && s.pattern == pattern)
            return true;
    // Ids are not reused, so Deliver can tell a follower that left and came back from the
    // subscription it picked earlier.
    subs.push_back(Sub_t{m_NextSubId++, sink, pattern});
    return true;
}

bool CEngineCore::Unsubscribe(const std::string& label, IManagedEventSink* sink, const std::string& pattern)
{
    std::unique_lock<std::mutex> g(m_Lock);
    bool removed = false;
    auto it = m_Subs.find(label);
    if (it != m_Subs.end()) {
        auto& subs = it->second;
        const auto end = std::remove_if(subs.begin(), subs.end(),
                                        [&](const Sub_t& s) { return s.sink == sink && s.pattern == pattern; });
        removed = end != subs.end();
        subs.erase(end, subs.end());
        if (subs.empty())
            m_Subs.erase(it);
    }
    // Waits, with m_Lock released meanwhile, until no other thread is inside a callback on this
    // sink, whatever the label. Calls on the calling thread are not waited for, so a sink may
    // unsubscribe from its own HandleEvent. The caller must hold no lock that HandleEvent needs,
    // or both threads block.
    WaitForCallsLocked(g, sink);
    return removed;
}

void CEngineCore::UnsubscribeAll(IManagedEventSink* sink)
{
    std::unique_lock<std::mutex> g(m_Lock);
    for (auto it = m_Subs.begin(); it != m_Subs.end();) {
        auto& subs = it->second;
        subs.erase(std::remove_if(subs.begin(), subs.end(), [&](const Sub_t& s) { return s.sink == sink; }),
                   subs.end());
        it = subs.empty() ? m_Subs.erase(it) : std::next(it);
    }
    WaitForCallsLocked(g, sink);
}

bool CEngineCore::HasFollowersLocked(const std::string& label) const
{
    auto it = m_Subs.find(label);
    return it != m_Subs.end() && !it->second.empty();
}

void CEngineCore::Deliver(const std::string& label, const COid& inst, const std::string& oldText,
                          const std::string& newText, const CParam& value)
{
    // One delivery per follower, in the order they followed.
    std::vector<std::pair<uint64_t, IManagedEventSink*>> targets;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        auto it = m_Subs.find(label);
        if (it == m_Subs.end())
            return;
        for (const auto& s : it->second) {
            if (!MatchInstPattern(s.pattern, inst))
                continue;
            // A sink that follows with both "%" and ".1" gets one call for instance .1, under the
            // id of its first matching subscription.
            const bool seen = std::any_of(targets.begin(), targets.end(),
                                          [&](const std::pair<uint64_t, IManagedEventSink*>& t) {
                                              return t.second == s.sink;
                                          });
            if (!seen)
                targets.emplace_back(s.id, s.sink);
        }
    }
    for (const auto& target : targets) {
        {
            // Skipped when the follower left meanwhile: it may be gone.
            std::lock_guard<std::mutex> g(m_Lock);
            auto it = m_Subs.find(label);
            // Unsubscribe erases a label with its last follower, so none of the remaining targets
            // can still be registered.
            if (it == m_Subs.end())
                break;
            const bool still = std::any_of(it->second.begin(), it->second.end(),
                                           [&](const Sub_t& s) { return s.id == target.first; });
            if (!still)
                continue;
            // Noted under the same lock as the check: a concurrent Unsubscribe either removes the
            // entry before the check or finds this call and waits for it.
            BeginCallLocked(target.second);
        }
        // Ends the call noted above even when HandleEvent throws; otherwise a later Unsubscribe
        // from another thread would wait forever.
        CallScope scope(*this, target.second);
        target.second->HandleEvent(label, inst, oldText, newText, value);
    }
}

void CEngineCore::RunCondition(const std::string& label, const COid& inst, const std::string& text)
{
    std::unique_ptr<CTrmFunctor> functor = CTrmFunctorRegistry::Create("quorlin.logmsg." + label);
    if (!functor)
        return;
    CParam args;
    args["newVal"] = text;
    args["label"] = label;
    args["inst"] = inst.OidStr();
    const CRet ret = functor->Execute(args, *m_Engine);
    const std::string msg = ret.GetValue()["msg"].ToString();
    // A failed functor is logged at debug level only; a successful one with an empty message logs
    // nothing.
    if (!ret)
        EngineLog().debug("condition %s%s: %s", label.c_str(), inst.OidStr().c_str(), ret.GetMessage().c_str());
    else if (!msg.empty())
        EngineLog().notice("%s", msg.c_str());
}

void CEngineCore::RaiseTrmEvent(ITrmHandler::TrmEvent_e event)
{
    std::vector<ITrmHandler*> handlers;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        // A copy, because handlers run without m_Lock and may register or unregister others
        // meanwhile; each one is looked up again before its call.
        handlers = m_EventHandlers;
    }
    for (ITrmHandler* h : handlers) {
        {
            std::lock_guard<std::mutex> g(m_Lock);
            if (std::find(m_EventHandlers.begin(), m_EventHandlers.end(), h) == m_EventHandlers.end())
                continue;
            BeginCallLocked(h);
        }
        CallScope scope(*this, h);
        h->HandleTrmEvent(event);
    }
}

CRet CEngineCore::RaiseSysEvent(const std::string& name, const COid& inst, const CParam& value)
{
    // This text is for the log line only; the stored event keeps the value with its structure.
    const std::string text = value.IsObject() || value.IsArray() ? value.Serialize() : value.ToString();
    EngineLog().notice("system event %s%s: %s", name.c_str(), inst.OidStr().c_str(), text.c_str());
    CParam event;
    event["name"] = name;
    event["inst"] = inst.OidStr();
    event["value"] = value;
    event["time"] = CParam(static_cast<int64_t>(std::time(nullptr)));
    std::lock_guard<std::mutex> g(m_EventsLock);
    m_SysEvents.push_back(event);
    // The oldest events go first: the 257th pushes out the first, which bounds the memory used.
    while (m_SysEvents.size() > kMaxSysEvents)
        m_SysEvents.pop_front();
    return CRet::Ok();
}

CParam CEngineCore::GetSysEvents() const
{
    std::lock_guard<std::mutex> g(m_EventsLock);
    CParam list(CParam::TYPE_ARRAY);
    for (const auto& e : m_SysEvents)
        list.Append(e);
    return list;
}

} // namespace TRM
