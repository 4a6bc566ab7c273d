// The Connection API's PATCH of a sender's and a receiver's staged
// parameters on any body: the check, the staging, activations at once and
// scheduled ones (each then cancelled, so that at most one waits).

#include "FuzzRoot.h"

#include "nmos/ConnectionApi.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

// One sender and one receiver registered with a Connection API object, plus the staged path of
// each. The constructor fills the description first, since both Refresh calls and the resource ids
// are taken from it.
struct Node {
    Node()
    {
        description.config.nics.push_back({"eth0", "eth0", ZQ::CMacAddress("02:00:00:00:00:10"),
                                           ZQ::CIpAddress("192.0.2.10")});
        Nmos::VideoSender_t sender;
        sender.label = "Video_sender.1";
        Nmos::VideoReceiver_t receiver;
        receiver.label = "Video_receiver.1";
        // Both legs share one group address and the eth0 interface and differ by port: 5000 for
        // leg 0, 5001 for leg 1.
        for (int i = 0; i < 2; ++i) {
            sender.connection[i].address = receiver.connection[i].address = ZQ::CIpAddress("239.1.1.1");
            sender.connection[i].port = receiver.connection[i].port = uint16_t(5000 + i);
            sender.interfaceName[i] = receiver.interfaceName[i] = "eth0";
        }
        description.videoSenders[sender.label] = sender;
        description.videoReceivers[receiver.label] = receiver;
        api.Refresh(description, sender.label, Nmos::UPDATE_ADD, true);
        api.Refresh(description, receiver.label, Nmos::UPDATE_ADD, true);
        // The ids in the paths come from the same description that each run builds its resources
        // from, so they name the same sender and receiver.
        const Nmos::NodeResources resources(description, {});
        senderPath = "single/senders/" + resources.SenderId(sender.label) + "/staged";
        receiverPath = "single/receivers/" + resources.ReceiverId(receiver.label) + "/staged";
    }
    Nmos::NodeDescription_t description;
    Nmos::ConnectionApi api{[](const Nmos::NmosBroadcaster::ResourceStatus_t&) {}};
    std::string senderPath, receiverPath;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::Setup();
    // Built on the first input, after Setup has set the system root, then kept: staged parameters
    // carry over from one input to the next.
    static Node node;
    const std::string body(reinterpret_cast<const char*>(data), size);
    const Nmos::NodeResources resources(node.description, {});
    for (const std::string* path : {&node.senderPath, &node.receiverPath}) {
        const Nmos::ApiReply_t reply = node.api.Patch(*path, body, resources);
        if (reply.status != 200 && reply.status != 202 && reply.status != 400 && reply.status != 423)
            __builtin_trap();
        // 202 marks an activation left scheduled; a null mode cancels it before the next path or
        // input.
        if (reply.status == 202)
            node.api.Patch(*path, R"({"activation": {"mode": null}})", resources);
        (void)node.api.Get(*path, resources);
    }
    if (node.api.PendingActivations() > 2)
        __builtin_trap();
    return 0;
}
