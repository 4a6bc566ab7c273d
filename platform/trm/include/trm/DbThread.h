#pragma once
// A thread bound to the data engine: attached before its first body call and
// detached after its last. Its body is a schedule's ProcessSchedule or a
// worker function.

#include "zq/Thread.h"

#include <string>

namespace TRM {

class CServerDataEngine;

class CDbThread : public ZQ::CThread {
public:
    CDbThread(CServerDataEngine& engine, const std::string& name, const Body& body, int priority = 0,
              int policy = 0);
    // Runs a schedule (see ZQ::CThread).
    CDbThread(CServerDataEngine& engine, const std::string& name, ZQ::CSchedule& schedule, int priority = 0,
              int policy = 0);
    ~CDbThread() override;

protected:
    void OnStart() override;
    void OnStop() override;

private:
    CServerDataEngine& m_Engine;
};

} // namespace TRM
