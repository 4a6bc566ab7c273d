/*
 * Joins two pseudo-terminals like a serial cable: bytes written to one linked path come out of the
 * other. The constructor opens both pairs, links their slave names to the given paths and starts a
 * thread, in which Relay() passes bytes between the two masters until the destructor signals
 * m_Stop. If a set-up step fails the constructor returns early, with m_Ready not set and no thread
 * running.
 */
#include "simboard/SerialLine.h"

#include "sys/Root.h"

#include <log4cpp/Category.hh>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace SimBoard {

SerialLine::SerialLine(const std::string& devicePath, const std::string& peerPath)
{
    log4cpp::Category& logger = log4cpp::Category::getInstance("qrl.simboard.serial");
    const std::string paths[2] = {devicePath, peerPath};
    for (int i = 0; i < 2; ++i) {
        char name[128] = {};
        // The slave stays open in this object too, so the master does not report a hang-up
        // whenever a user of the path closes it.
        if (openpty(&m_Master[i], &m_Slave[i], name, nullptr, nullptr) != 0) {
            logger.error("no pseudo-terminal for %s: %s", paths[i].c_str(), std::strerror(errno));
            return;
        }
        fcntl(m_Master[i], F_SETFD, FD_CLOEXEC);
        fcntl(m_Slave[i], F_SETFD, FD_CLOEXEC);
        // One thread serves both directions, so a write to a full end must not block it.
        fcntl(m_Master[i], F_SETFL, fcntl(m_Master[i], F_GETFL) | O_NONBLOCK);
        termios tty{};
        tcgetattr(m_Slave[i], &tty);
        // Raw mode turns off echo, line editing and newline translation, so binary data passes
        // unchanged.
        cfmakeraw(&tty);
        tcsetattr(m_Slave[i], TCSANOW, &tty);
        const std::filesystem::path link = Sys::Path(paths[i]);
        std::error_code error;
        std::filesystem::create_directories(link.parent_path(), error);
        // A link left at this path would make create_symlink fail.
        std::filesystem::remove(link, error);
        std::filesystem::create_symlink(name, link, error);
        if (error) {
            logger.error("cannot link %s: %s", link.c_str(), error.message().c_str());
            return;
        }
        m_Links[i] = link.string();
    }
    m_Stop = eventfd(0, EFD_CLOEXEC);
    if (m_Stop < 0)
        return;
    m_Ready = true;
    m_Thread = std::thread(&SerialLine::Relay, this);
}

SerialLine::~SerialLine()
{
    // The thread uses the descriptors, so it must be joined before they are closed.
    if (m_Thread.joinable()) {
        const uint64_t one = 1;
        while (write(m_Stop, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
        m_Thread.join();
    }
    std::error_code error;
    for (int i = 0; i < 2; ++i) {
        if (!m_Links[i].empty())
            std::filesystem::remove(m_Links[i], error);
        if (m_Master[i] >= 0)
            close(m_Master[i]);
        if (m_Slave[i] >= 0)
            close(m_Slave[i]);
    }
    if (m_Stop >= 0)
        close(m_Stop);
}

void SerialLine::Relay()
{
    // held[i]: bytes read from end i that the other end did not take yet.
    // While some are held, what end i sends next queues behind them; end i
    // is not read while kHold bytes wait.
    std::string held[2];
    // A limit on when to read, not on size: with 65,535 bytes held, one more read can bring it to
    // 69,631.
    const size_t kHold = 64 * 1024;
    for (;;) {
        pollfd entries[3] = {};
        for (int i = 0; i < 2; ++i) {
            entries[i].fd = m_Master[i];
            // POLLOUT is asked for only while bytes wait for this end; otherwise a writable end
            // would make poll return at once, over and over.
            entries[i].events = static_cast<short>((held[i].size() < kHold ? POLLIN : 0) |
                                                   (held[1 - i].empty() ? 0 : POLLOUT));
        }
        entries[2] = {m_Stop, POLLIN, 0};
        if (poll(entries, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (entries[2].revents)
            return;
        for (int i = 0; i < 2; ++i) {
            std::string& out = held[1 - i];
            if ((entries[i].revents & POLLOUT) && !out.empty()) {
                const ssize_t n = write(m_Master[i], out.data(), out.size());
                if (n > 0)
                    out.erase(0, static_cast<size_t>(n));
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (!(entries[i].revents & POLLIN))
                continue;
            // Straight to the other end; only what it does not take is held.
            char buffer[4096];
            const ssize_t n = read(m_Master[i], buffer, sizeof(buffer));
            if (n <= 0)
                continue;
            size_t passed = 0;
            // Writing directly past held bytes would reorder the stream.
            if (held[i].empty()) {
                const ssize_t written = write(m_Master[1 - i], buffer, static_cast<size_t>(n));
                // A failed write, such as on a full terminal, counts as nothing passed, so the
                // whole buffer is held.
                passed = written > 0 ? static_cast<size_t>(written) : 0;
            }
            held[i].append(buffer + passed, static_cast<size_t>(n) - passed);
        }
    }
}

} // namespace SimBoard
