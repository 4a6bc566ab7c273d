/*
 * Turns the latest device list into a running gadget on one builder thread that sleeps on a
 * semaphore. A new list or a due retry signals the semaphore; UpdateGadget then tears down the old
 * gadget, sorts the devices by kind, adds their functions, binds the gadget and enables the
 * functions. A failing step ends in Failed, which resets everything and books a retry while the
 * count allows it. The mutex covers only the data shared with callers, not the slow build itself.
 */
#include "usb/GadgetProcessor.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <mutex>

namespace {
const char* const LOGGER = "qrl.usbgdgtproc";
}

GadgetProcessor::GadgetProcessor(ZQ::CSchedule& schedule)
    : m_Schedule(schedule),
      m_HidDevice(m_Controller),
      m_UvcDevice(m_Controller),
      m_UacDevice(m_Controller),
      m_Mutex("GadgetProcessor"),
      m_Thread("QRL-GdgtProc", ZQ::CThread::Body(this, &GadgetProcessor::UpdateGadget), ZQ::CThread::GetPriority(),
               ZQ::CThread::GetPolicy()),
      m_Logger(log4cpp::Category::getInstance(LOGGER))
{
    // Started here and not in the initializer list, because the retry event, failure count and
    // logger are declared after the thread and must exist before UpdateGadget runs.
    m_Thread.Run();
}

GadgetProcessor::~GadgetProcessor()
{
    // The thread waits on the semaphore without limit: closing it ends the wait.
    m_Semaphore.Close();
    m_Thread.Cancel();
    RemoveGadget();
    ZQ::CSchedule::CEvent retry;
    {
        ZQ::CAutoLock lock(m_Mutex);
        // Collected after the thread's cancellation, since a failing build is what books a retry.
        // The event is swapped out under the lock and cancelled outside it.
        retry = m_RetryEvent;
        m_RetryEvent = ZQ::CSchedule::CEvent();
    }
    retry.Cancel();
}

void GadgetProcessor::SetUnitModel(const std::string& model)
{
    m_Controller.SetUnitModel(model);
}

void GadgetProcessor::GetUsbDeviceList(const std::vector<UsbDeviceId_t>& list)
{
    ZQ::CSchedule::CEvent retry;
    {
        ZQ::CAutoLock lock(m_Mutex);
        // The new list replaces any pending retry and gets the full number of attempts, whatever
        // happened to the list before it.
        retry = m_RetryEvent;
        m_RetryEvent = ZQ::CSchedule::CEvent();
        m_FailureCount = 0;
        m_DeviceList = list;
    }
    retry.Cancel();
    m_Semaphore.Signal();
}

void GadgetProcessor::ScheduleRecreateGadget()
{
    m_Semaphore.Signal();
}

unsigned GadgetProcessor::FailureCount() const
{
    ZQ::CAutoLock lock(m_Mutex);
    return m_FailureCount;
}

void GadgetProcessor::ClassifyDevices()
{
    std::vector<UsbDeviceId_t> devices;
    {
        ZQ::CAutoLock lock(m_Mutex);
        // Works on a copy, so a list arriving meanwhile waits for its own rebuild and does not
        // change this one. A device with several kinds of function lands in several lists.
        devices = m_DeviceList;
    }
    m_HidDevices.clear();
    m_UvcDevices.clear();
    m_UacDevices.clear();
    for (const UsbDeviceId_t& id : devices) {
        if (HasHidFunctions(id)) {
            m_Logger.debug("found out HID functions in device %04x:%04x", id.vendorId, id.productId);
            // Two devices of one model need a single entry: HidDevice enumerates by vendor and
            // product id and finds the interfaces of both. A second entry would create each
            // function twice.
            if (std::find(m_HidDevices.begin(), m_HidDevices.end(), id) == m_HidDevices.end()) {
                m_HidDevices.push_back(id);
                m_Logger.debug("add HID device %04x:%04x", id.vendorId, id.productId);
            }
        }
        if (HasUacFunctions(id)) {
            m_Logger.debug("Found out UAC functions in device %04x:%04x ", id.vendorId, id.productId);
            if (m_UacDevices.empty())
                m_UacDevices.push_back(id);
        }
        if (HasUvcFunctions(id)) {
            m_Logger.debug("found out UVC functions in device %04x:%04x", id.vendorId, id.productId);
            if (m_UvcDevices.empty()) {
                m_UvcDevices.push_back(id);
                m_Logger.debug("add UVC device %04x:%04x", id.vendorId, id.productId);
            }
        }
    }
}

bool GadgetProcessor::UpdateGadget()
{
    // A failed wait is the one case that returns false; failed builds return true.
    if (!m_Semaphore.Wait())
        return false;
    // The function objects are disabled before the gadget whose device nodes they use is removed.
    m_HidDevice.ClearFunctions();
    m_UvcDevice.ClearFunctions();
    m_UacDevice.ClearFunctions();
    m_Controller.RemoveGadget();

    ClassifyDevices();
    // An empty or unusable list ends here with the old gadget gone and no new one made.
    if (m_HidDevices.empty() && m_UvcDevices.empty() && m_UacDevices.empty())
        return true;

    if (m_Controller.CreateGadget() != 0)
        return Failed();
    // The call stands left of "&& added" in the following lines, so each set is tried even after
    // an earlier one failed. The order also fixes the instance numbers and the product id.
    bool added = m_UvcDevice.AddFunctions(m_UvcDevices);
    added = m_HidDevice.AddFunctions(m_HidDevices) && added;
    added = m_UacDevice.AddFunctions(m_UacDevices) && added;
    if (!added)
        return Failed();
    if (m_Controller.EnableGadget() != 0)
        return Failed();
    // Nodes such as /dev/hidg0 appear only with the binding, so the functions are enabled after it
    // and after this pause.
    ZQ::CThread::Sleep(FUNCTIONS_DELAY_MS);
    bool enabled = m_HidDevice.EnableFunctions();
    enabled = m_UacDevice.EnableFunctions() && enabled;
    enabled = m_UvcDevice.EnableFunctions() && enabled;
    if (!enabled)
        return Failed();

    {
        ZQ::CAutoLock lock(m_Mutex);
        m_FailureCount = 0;
    }
    m_Logger.debug("create gadget success");
    return true;
}

bool GadgetProcessor::Failed()
{
    unsigned count;
    bool retry;
    {
        ZQ::CAutoLock lock(m_Mutex);
        // With a limit of 4, failures one to four raise the count and book a retry. The fifth
        // finds 4 < 4 false and books nothing, so the list gets five builds in all until a new one
        // resets the count.
        retry = m_FailureCount < FAILURE_RETRY_LIMIT;
        if (retry)
            ++m_FailureCount;
        count = m_FailureCount;
    }
    if (retry) {
        m_UvcDevice.ClearFunctions();
        m_HidDevice.ClearFunctions();
        m_UacDevice.ClearFunctions();
        m_Controller.ResetGadget();
        // The lock is taken only after the slow reset and then held over check and store, so a new
        // list cannot slip in between and miss the event. The count is at least 1 here, so a reset
        // to 0 shows.
        ZQ::CAutoLock lock(m_Mutex);
        // A list that arrived meanwhile reset the count: it brings its own rebuild.
        if (m_FailureCount == count)
            m_RetryEvent = m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &GadgetProcessor::ScheduleRecreateGadget),
                                               RETRY_DELAY_MS, false);
    }
    m_Logger.debug("create gadget failure %d times", static_cast<int>(count));
    return true;
}

void GadgetProcessor::RemoveGadget()
{
    {
        ZQ::CAutoLock lock(m_Mutex);
        // Emptied first, so that a later rebuild finds no devices and creates no gadget.
        m_DeviceList.clear();
    }
    m_HidDevice.ClearFunctions();
    m_UvcDevice.ClearFunctions();
    m_UacDevice.ClearFunctions();
    m_Controller.RemoveGadget();
}
