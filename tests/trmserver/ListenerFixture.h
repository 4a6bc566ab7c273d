#pragma once
// A data engine with the framework's and the product's model, the group
// `Unit` and the list `Upload`, and a client listener on a free loopback port.

#include "ClientListener.h"
#include "RawClient.h"
#include "TempRoot.h"
#include "TestEngine.h"
#include "trm/DataEngine.h"
#include "trm/Versions.h"

#include <gtest/gtest.h>

#include <memory>

namespace TrmServerTest {

class ListenerFixture : public ::testing::Test {
protected:
    class Owner : public TRM::ITrmHandler {
    };

    void StartListener(TRM::ListenerLimits_t limits = TRM::ListenerLimits_t(), unsigned pollMs = 20)
    {
        limits.pollMs = pollMs;
        engine.reset(new TRM::CServerDataEngine(TestSupport::ProductModel()));
        engine->CreateGroup("Unit", TRM::COid(0), &owner);
        engine->CreateList("Upload", TRM::COid(0), &owner);
        listener.reset(new TRM::CClientListener(*engine, versions, limits));
        ASSERT_TRUE(listener->Start("127.0.0.1", 0));
        address = listener->GetAddress();
    }

    void TearDown() override
    {
        listener.reset();
        if (engine) {
            engine->UnregHandler(&owner);
            engine->Stop();
        }
    }

    std::string Read(const std::string& path)
    {
        return TestSupport::ReadVar(*engine, path);
    }

    TestSupport::TempRoot root;
    Owner owner;
    std::unique_ptr<TRM::CServerDataEngine> engine;
    TRM::CVersions versions;
    std::unique_ptr<TRM::CClientListener> listener;
    std::string address;
};

} // namespace TrmServerTest
