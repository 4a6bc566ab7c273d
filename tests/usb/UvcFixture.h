#pragma once
// A camera imported at the simulated host port ("3-1", the virtual host
// controller's bus) and the composite gadget in the simulated configfs; the
// V4L2 nodes of SimBoard::V4l2Dev emptied around each test. UvcRig goes on
// to the bound gadget with the camera's UVC function, its two nodes and a
// UvcFunction on them (thread not started).

#include "LogCapture.h"
#include "UsbFixture.h"
#include "WaitFor.h"
#include "simboard/GadgetConfigfs.h"
#include "simboard/V4l2Dev.h"
#include "sys/CommandRunner.h"
#include "usb/GadgetController.h"
#include "usb/UvcCreater.h"
#include "usb/UvcFunction.h"

#include <memory>

namespace UsbTest {

constexpr UsbDeviceId_t WEBCAM_ID{0x1d6b, 0x0301};
const std::string CAMERA_BUS = "3-1";

class UvcFixture : public UsbFixture {
protected:
    UvcFixture() { Sys::CommandRunner::ClearJournal(); }
    void SetUp() override
    {
        UsbFixture::SetUp();
        V4l2().Reset();
    }
    void TearDown() override
    {
        V4l2().Reset();
        UsbFixture::TearDown();
    }
    static SimBoard::V4l2Dev& V4l2() { return SimBoard::V4l2Dev::Instance(); }
    std::string Attr(const std::string& boardPath) const
    {
        std::string t = root.Read(boardPath);
        while (!t.empty() && t.back() == '\n')
            t.pop_back();
        return t;
    }

    // The webcam plugged, the gadget made with its UVC function and bound.
    std::unique_ptr<UvcCreater> BoundWebcamFunction()
    {
        auto creater = std::make_unique<UvcCreater>(WEBCAM_ID, controller, 1);
        EXPECT_TRUE(Host().Plug(CAMERA_BUS, SimBoard::UsbCatalogue::WebcamWithMicrophone()));
        EXPECT_EQ(0, controller.CreateGadget());
        EXPECT_EQ(0, creater->AddUvcFunctions());
        EXPECT_EQ(0, controller.EnableGadget());
        return creater;
    }

    SimBoard::GadgetConfigfs configfs;
    GadgetController controller;
};

class UvcRig : public UvcFixture {
protected:
    void SetUp() override
    {
        UvcFixture::SetUp();
        creater = BoundWebcamFunction();
        ASSERT_TRUE(creater->GetUvcFunctionPath(path));
        creater->GetUvcFunctionId(functionId);
        function = std::make_unique<UvcFunction>(path);
        ASSERT_TRUE(function->Initialize(functionId));
        capture = path.devicePath;
        output = path.functionPath;
    }
    void TearDown() override
    {
        function.reset();
        UvcFixture::TearDown();
    }
    UvcEvents& Events() { return function->Events(); }
    UvcStream& Stream() { return function->Stream(); }

    std::unique_ptr<UvcCreater> creater;
    std::unique_ptr<UvcFunction> function;
    UsbFunctionPath_t path;
    std::string functionId;
    std::string capture;
    std::string output;
};

} // namespace UsbTest
