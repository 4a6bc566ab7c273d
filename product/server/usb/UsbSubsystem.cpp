/*
 * Builds one of two USB roles from the unit mode and wires its parts together: the exporting
 * server with a status relay, or the importing client feeding the gadget processor. Both roles
 * share the private schedule and its thread, which runs before either is built and is cancelled
 * before either is stopped.
 */
#include "usb/UsbSubsystem.h"

#include "common/CommonInterface.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

namespace {
const char* const USER = "trm.server";
const char* const LABEL_UNIT_MODEL = "unitModel";
} // namespace

UsbSubsystem::UsbSubsystem(TRM::CTrmServer& server, ZQ::CSchedule&)
    : m_Logger(log4cpp::Category::getInstance("qrl.usbsubsystem"))
    , m_ScheduleThread(server.GetDataEngine(), "QRL-UsbSchedule",
                       m_Schedule, ZQ::CThread::GetPriority())
{
    // Tasks the sides add while they are built run at once.
    m_ScheduleThread.Run();
    TRM::CServerDataEngine& engine = server.GetDataEngine();
    if (CommonInterface::GetUnitMode(engine, m_Logger) == UNIT_MODE_RECEIVER) {
        m_Server.reset(new UsbIpServer(server, m_Schedule));
        m_Server->SubscribeUsbStatus(StatusFunctor());
        m_Server->StartServer();
        return;
    }
    // The processor has to exist before DeviceListFunctor is called, as the functor holds its raw
    // pointer. The unit model is set and the subscription made before the client starts, so the
    // first device list finds both ready.
    m_Client.reset(new UsbIpClient(server, m_Schedule));
    m_GadgetProcessor.reset(new GadgetProcessor(m_Schedule));
    m_GadgetProcessor->SetUnitModel(engine.GetVar(USER, LABEL_UNIT_MODEL, TRM::COid(0)).GetValue().ToString(""));
    m_Client->SubscribeDeviceList(DeviceListFunctor());
    m_Client->StartClient();
}

UsbSubsystem::~UsbSubsystem()
{
    // No timed task may run while the sides are being taken down.
    m_ScheduleThread.Cancel();
    if (m_Server) {
        m_Server->StopServer();
        m_Server->UnsubscribeUsbStatus(StatusFunctor());
    }
    // The client is stopped and unsubscribed while the processor still exists, because its functor
    // points there.
    if (m_Client) {
        m_Client->StopClient();
        m_Client->UnsubscribeDeviceList(DeviceListFunctor());
    }
    m_StatusDelegate.Clear();
    // The gadget goes before the attaching side that fed it.
    m_GadgetProcessor.reset();
    m_Client.reset();
    m_Server.reset();
}

long UsbSubsystem::SubscribeUsbIpServerStatus(const ZQ::CFunctor<void()>& functor)
{
    return m_StatusDelegate.Subscribe(functor);
}

long UsbSubsystem::UnsubscribeUsbIpServerStatus(const ZQ::CFunctor<void()>& functor)
{
    return m_StatusDelegate.Unsubscribe(functor);
}

void UsbSubsystem::UpdateUsbIpServerStatus()
{
    m_StatusDelegate();
}

// Built anew for both subscribing and unsubscribing, so the two calls name the same object and
// method.
ZQ::CFunctor<void()> UsbSubsystem::StatusFunctor()
{
    return ZQ::CFunctor<void()>(this, &UsbSubsystem::UpdateUsbIpServerStatus);
}

UsbIpClient::DeviceListFunctor UsbSubsystem::DeviceListFunctor()
{
    return UsbIpClient::DeviceListFunctor(m_GadgetProcessor.get(), &GadgetProcessor::GetUsbDeviceList);
}
