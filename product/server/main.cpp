// qrl-server: the control and media server of the endpoint.

#include "core/CoreDumps.h"
#include "core/QuorlinServer.h"
#include "hal/SimBoardSetup.h"
#include "sys/Root.h"
#include "sys/RootLock.h"
#include "trm/DebugLogConfig.h"
#include "trm/ServerOpts.h"
#include "zq/Daemon.h"
#include "zq/Fs.h"

#include <log4cpp/Category.hh>

#include <cstdio>
#include <memory>

namespace {
const char* const STALE_TRM_FILE = "/tmp/TRM.in";
const char* const LOG_CONFIG_FILE = "/etc/log4cpp/server-log4cpp.init";
} // namespace

int main(int argc, char** argv)
{
    // The console log goes to standard output: line by line also when it is
    // redirected to a file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The options come first: they choose the system root and the back end,
    // so the tidy-up below works on the board's files (the simulated board's
    // off the board) and never on the machine's own.
    TRM::CServerOpts opts(argc, argv, "", "");

    // One server per root: a second one changes nothing of it, the settings
    // journal least of all.
    const Sys::RootLock rootLock;
    if (!rootLock.Held()) {
        const std::string root = Sys::Root::Get().empty() ? "/" : Sys::Root::Get();
        if (rootLock.Holder() > 0)
            std::fprintf(stderr, "qrl-server: the system root %s is held by the server with pid %d\n", root.c_str(),
                         static_cast<int>(rootLock.Holder()));
        else
            std::fprintf(stderr, "qrl-server: the system root %s is held by another server\n", root.c_str());
        return 1;
    }

    CoreDumps::Prune();
    ZQ::CFs::DelFile(STALE_TRM_FILE);

    TRM::CDebugLogConfig logConfig(LOG_CONFIG_FILE);
    log4cpp::Category& logger = log4cpp::Category::getInstance("qrl.server.main");

    ZQ::CDaemon daemon(opts.GetDaemonFlag(), opts.GetDaemonText());
    rootLock.WritePid();
    logger.debug("Starting server.");

    // Off the board the device models and sysfs GPIO stand in for the board
    // from here on, before any hardware class is built; they outlive the
    // server object.
    const std::unique_ptr<SimBoardSetup> simBoard = SimBoardSetup::SetUp();
    QuorlinServer server(opts);
    daemon.Block();
    logger.info("exiting");
    // A server that could not listen for its clients stopped at once.
    return server.IsReachable() ? 0 : 1;
}
