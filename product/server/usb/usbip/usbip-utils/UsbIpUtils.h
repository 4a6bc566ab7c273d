#pragma once
// The usbip helper layer for the USB-over-IP components: each operation runs
// the C level, times it where it may be slow, logs the outcome to
// "qrl.usbiputils" and returns bool or int. No state, no lock.

#include "common/MediaTypes.h"

#include <log4cpp/Category.hh>

#include <string>

class UsbIpUtils {
public:
    // The exporting side.
    static bool DaemonInit();
    static void DaemonUninit();
    static int DaemonListen();
    static int DaemonAccept(int listenFd);
    static bool DaemonReceiveAttaching(int connFd, std::string& busId);
    static bool BindDevice(const std::string& busId);
    static bool UnbindDevice(const std::string& busId);

    // The attaching side.
    static void ClientInit();
    static void ClientUninit();
    // The data socket (the caller's from then on), or -1.
    static int AttachDevice(const std::string& host, const std::string& busId, NetworkConnector_e connector);
    static bool DetachDevice(const std::string& busId);
    static bool GetRemoteInfo(const std::string& busId, std::string& host, std::string& remoteBusId, int& fd);

    static log4cpp::Category& m_Log;
};
