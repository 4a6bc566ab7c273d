#pragma once
// The unit's NMOS node. Describes the unit, its senders and receivers to
// the NMOS library (Nmos::NmosConfigurator) from the unit's variables,
// owns group `Nmos` and the lists `NmosDevice` and `NmosDeviceStream`, and
// re-registers with the library after configuration changes.
//
// Everything that changes the library's records is done on one thread,
// "NMOS-EVENT-PROC": library callbacks, variable changes, the node's own
// operations and the debounced re-registration only queue an event, which
// the thread takes in queue order (NmosEventQueue.cpp).
//
// Registration (NmosRegistration.cpp): the general configuration is built
// from the variables at construction; a change reaches the library through
// a re-registration, requested 800 ms after the last change (one run for a
// burst) and retried every 1000 ms while the chosen interface has no
// carrier ("/sys/class/net/<nic>/carrier").
//
// Connection results (NmosConnections.cpp) change other components'
// variables only through client operations to this server ("trm.webservice",
// NmosClient.h), on the worker; the peer private-control channel
// (NmosPrivateCtl.cpp) posts on the worker and answers on the library's
// thread; remote profiles (NmosProfiles.cpp) are fetched on download threads
// that the destructor ends.
//
// Tags (NmosTags.cpp, NmosTagUpdates.cpp, NmosDeviceResource.cpp): two
// constant tables name every tag and the variable that feeds it per unit
// mode; Start follows those variables and the worker sets the changed tag
// on the device, sender or receiver and publishes it.
//
// Threads: HandleEvent, HandleTrmEvent, ExecuteOp, the row handlers and the
// validator run on the engine's threads; Start and ReRegister retries on the
// shared schedule; UpdateUsbIpServerStatus on the USB subsystem's thread;
// the event handlers on "NMOS-EVENT-PROC". m_ConfigLock guards
// m_GeneralConfig, m_ReRegisterLock the replacement of m_ReRegisterEvent,
// m_ResourceMutex the device record and its companions (every writer holds
// it). The sender and receiver tables and bindings are touched only by the
// thread that starts the node and by the worker. No scheduled task and no
// event runs after the destructor.

#include "common/IpmxCommon.h"
#include "common/MediaTypes.h"
#include "nmos/NmosConfigurator.h"
#include "nmos/NmosTags.h"
#include "trm/DbThread.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "trm/Param.h"
#include "zq/Delegate.h"
#include "zq/EventSet.h"
#include "zq/Functor.h"
#include "zq/Mutex.h"
#include "zq/Schedule.h"
#include "zq/Thread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class IpFpgaHal;
namespace TRM { class CDataEngine; class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

// Refuses an `nmosPort` that is a well-known public port or not a port,
// and a temporary profile while the unit has no profile store to make it.
class NmosValidator : public TRM::ITrmHandler {
public:
    explicit NmosValidator(const TRM::CDataEngine& engine) : m_Engine(engine) {}
    TRM::CRet ValidateOpDependency(TRM::CDBImage& image, TRM::ValidateCondition_e condition,
                                   TRM::ActionOnInvalid_e action) override;

private:
    const TRM::CDataEngine& m_Engine;
};

class NmosSubsystemController : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static constexpr uint32_t REREGISTER_DELAY_MS = 800;
    static constexpr uint32_t NIC_RETRY_MS = 1000;
    static constexpr const char* LOG_FILE = "/var/log/server/nmos.log";
    static constexpr size_t LOG_FILE_SIZE = 0xa00000;
    // The private-control message that makes a peer transmitter's encoder
    // start a new group of pictures.
    static constexpr const char* RESTART_GOP_MESSAGE = "ReStartVcuGop";
    static constexpr const char* PRIVATE_CTL_PATH = "/x-nmos-ext/privateCtl";
    static constexpr long PRIVATE_CTL_TIMEOUT_S = 5;
    // A message the peer refuses (403: it does not know this unit yet, as
    // after a restart of either) is posted again once the peer has had time
    // to look at its peers again, at most this often.
    static constexpr uint32_t PRIVATE_CTL_RETRY_MS = 2000;
    static constexpr unsigned PRIVATE_CTL_RETRIES = 10;
    // Alternatives of a remote profile path fetched at most.
    static constexpr size_t MAX_PROFILE_ALTERNATIVES = 8;
    // The profile store's operations (the store is another component's; a
    // unit without one refuses what would need them).
    static constexpr const char* CREATE_PROFILE = "profileCreateProfile";
    static constexpr const char* DELETE_PROFILE = "profileDeleteProfile";
    static constexpr const char* APPLY_PROFILE = "profileApplyProfile";
    // The `nmosTemporaryProfile` value that deletes the temporary profile.
    static constexpr const char* TEMPORARY_NONE = "NULL";

    enum NmosResourceType_e { NMOS_RESOURCE_DEVICE = 0 };
    // What a peer stream is to the peer, and the IP group it is carried on.
    enum NmosStreamType_e : int32_t { NMOS_STREAM_SENDER = 1, NMOS_STREAM_RECEIVER = 2 };
    enum StreamChannel_e : int32_t { STREAM_CHANNEL_NONE = 0, STREAM_CHANNEL_JXS = 1, STREAM_CHANNEL_H26X = 2 };
    // `nmosRegistrationMode`: 2 registers with the registry given by
    // `nmosManualAddress` and `nmosManualPort`.
    enum RegistrationMode_e : uint32_t {
        REGISTRATION_MODE_NONE = 0,
        REGISTRATION_MODE_AUTO = 1,
        REGISTRATION_MODE_MANUAL = 2,
    };

    // The tag tables (NmosTags.cpp): tag names by type and key, and the
    // labels that feed the tags by type, key and unit mode.
    using TagType_e = NmosTags::TagType_e;
    using TagsKey_e = NmosTags::TagsKey_e;
    using TagsKeyMap_t = std::map<TagType_e, std::map<TagsKey_e, std::string>>;
    using TagsRegisterMap_t = std::map<TagType_e, std::map<TagsKey_e, std::map<UnitMode_e, std::string>>>;
    static const TagsKeyMap_t m_TagsKeyMap;
    static const TagsRegisterMap_t m_TagsRegisterMap;
    static const std::string& TagName(TagType_e type, TagsKey_e key);
    // The label that feeds a tag in a unit mode ("" for none).
    static const std::string& TagLabel(TagType_e type, TagsKey_e key, UnitMode_e mode);

    // One queued event; the fields a type does not use stay empty.
    struct NmosEvent_t {
        int type = 0;
        std::string streamInst;
        std::string label;
        TRM::COid inst;
        std::string value;
        Nmos::NmosBroadcaster::ResourceStatus_t resourceStatus;
        Nmos::NmosBroadcaster::P2pStatus_t p2pStatus;
        Nmos::Update_e updateType = Nmos::UPDATE_ADD;
        NmosResourceType_e resourceType = NMOS_RESOURCE_DEVICE;
        bool updateFlag = false;
        std::string peerIp;
        std::string peerPort;
        std::string message;
        unsigned attempt = 0; // 8: the posts of the message so far
    };

    using ResourceStatus_t = Nmos::NmosBroadcaster::ResourceStatus_t;

    // One alternative of a remote profile; the two counters are shared by
    // the alternatives of one request (guarded by m_DownloadMutex).
    struct FtpThreadArgs {
        std::string url;
        std::string localPath;
        std::string fileName;
        std::shared_ptr<unsigned> done;    // 1 after the first success
        std::shared_ptr<unsigned> pending; // alternatives not yet finished (and the pass itself)
    };

    // A row of a table read: (row instance, the row's values by label).
    using AdapterRow = std::pair<std::string, TRM::CParam>;

    NmosSubsystemController(TRM::CTrmServer& server, ZQ::CSchedule& schedule, IpFpgaHal& ipFpgaHal);
    ~NmosSubsystemController() override;
    NmosSubsystemController(const NmosSubsystemController&) = delete;
    NmosSubsystemController& operator=(const NmosSubsystemController&) = delete;

    void Start();

    long SubscribeRestartEncoderStreamGop(const ZQ::CFunctor<void()>& f);
    void UnsubscribeRestartEncoderStreamGop(const ZQ::CFunctor<void()>& f);
    void ProcessVarsEvent(const std::string& label, const std::string& inst, const std::string& value);

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;
    void HandleTrmEvent(TrmEvent_e event) override;
    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    // The rows of the RS-232 bridge's custom commands, mirrored into the
    // device's tags (NmosDeviceResource.cpp).
    void ExecuteRowCreate(TRM::CRowS& row, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void ExecuteRowDestroy(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;

    // The device record and its tags (NmosDeviceResource.cpp).
    void UpdateDeviceTag(const std::string& label, const std::string& instance, const std::string& value,
                         TagsKey_e key);
    void UpdateUsbIpServerStatus();
    void UpdateUsbSubscriptionId();
    void UpdateSerialSubscriptionId();
    // The device as the node holds it now.
    Nmos::Device_t GetDevice() const;

    // Sender and receiver tags (NmosTagUpdates.cpp).
    void UpdateVideoTag(const std::string& label, const std::string& instance, const std::string& value,
                        TagType_e type, TagsKey_e key);
    void UpdateAudioTag(const std::string& label, const std::string& instance, const std::string& value,
                        TagType_e type, TagsKey_e key);
    void UpdateAncTag(const std::string& label, const std::string& instance, const std::string& value,
                      TagType_e type, TagsKey_e key);
    void UpdateStreamTag(const std::string& label, const TRM::COid& instance, const std::string& value,
                         TagsKey_e key);

    // The event queue (NmosEventQueue.cpp).
    void InsertNmosEvent(const NmosEvent_t& event);
    void ClearNmosEvent();
    void InsertNmosReRegisterEvent();
    void InsertResourceStatusEvent(const Nmos::NmosBroadcaster::ResourceStatus_t& status);
    void InsertReceiveP2pInfoEvent(const Nmos::NmosBroadcaster::P2pStatus_t& status);
    void InsertHandleVarsEvent(const std::string& label, const std::string& inst, const std::string& value);
    void InsertUpdateResourceEvent(Nmos::Update_e kind, NmosResourceType_e type, bool flag);
    bool HandleNmosEvent();
    void HandleVarsEvent(const std::string& label, const std::string& inst, const std::string& value);
    // Remote profiles and the temporary profile (NmosProfiles.cpp). One
    // pass per request (again when another came meanwhile).
    bool DownloadRemoteProfile();
    void GetFtpFileThread(const FtpThreadArgs& args);
    void ApplyRemoteProfile();
    void CreateProfile(const std::string& name);
    void DeleteProfile(const std::string& name);

    // Connection results the library reports for the unit's senders and
    // receivers (NmosConnections.cpp).
    void ReceiveResourceStatus(const ResourceStatus_t& status);
    void UpdateEnabledStatus(const ResourceStatus_t& status);
    void UpdateConnectionInfo(const ResourceStatus_t& status);
    void UpdateSenderEnabledStatus(const TRM::COid& inst, const ResourceStatus_t& status);
    void UpdateReceiverEnabledStatus(const TRM::COid& inst, const ResourceStatus_t& status);
    void UpdateSenderConnection(const TRM::COid& inst, const ResourceStatus_t& status);
    void UpdateReceiverConnection(const TRM::COid& inst, const ResourceStatus_t& status);

    // The peers' private-control channel (NmosPrivateCtl.cpp).
    void InsertPrivateCtlEvent(const std::string& peerIp, const std::string& peerPort, const std::string& message);
    // Posts one message; the peer's HTTP status, 0 when none came.
    long SendPrivateCtlHttpReq(const std::string& peerIp, const std::string& peerPort,
                               const std::string& message) const;
    void HandlePrivateCtl(const Nmos::NmosBroadcaster::PrivateCtlStatus_t& status);
    // A decimal port number from 1 to 65535.
    static bool ParsePort(const std::string& text, long& port);
    // The variable is in the data model and its group instance or list row
    // exists: an operation on it can be carried out.
    static bool VariableExists(const TRM::CDataEngine& engine, const std::string& label, const TRM::COid& inst);

    // The peers the library reports, mirrored into `NmosDevice` and
    // `NmosDeviceStream`, and connections to their streams (NmosPeers.cpp).
    void ReceiveP2pInfo(const Nmos::NmosBroadcaster::P2pStatus_t& status);
    bool InsertVideoStreamToDb(const std::string& key, const Nmos::NmosBroadcaster::DeviceInfo_t& device,
                               const Nmos::NmosBroadcaster::StreamInfo_t& stream, NmosStreamType_e type,
                               int32_t& channel, bool& lastConnect);
    void UpdateVideoStreamDb(const Nmos::NmosBroadcaster::DeviceInfo_t& device,
                             const Nmos::NmosBroadcaster::StreamInfo_t& stream);
    // One tag value of a peer resource; "" for anything missing or malformed.
    static std::string GetValueFromTags(const std::map<std::string, std::string>& tags, const std::string& id,
                                        const std::string& tag, unsigned index);
    void ConnectToStream(const std::string& inst, bool request);
    void DisconnectStream(const std::string& inst);

    // Configuration and registration (NmosRegistration.cpp).
    void InitConfig(unsigned long inst);
    bool CheckNicStatus();
    // Puts the interface named newName first; true when that changed the
    // order. One that is no adapter keeps oldName, written back to `nmosNic`.
    bool HandleNicUpdate(const std::string& oldName, const std::string& newName);
    void ReRegister();
    void ExecuteReRegister();
    void EnableMdnsNetworkFilter();
    static bool CompareNetworkAdapters(const AdapterRow& a, const AdapterRow& b);
    void SortNetworkAdapters(std::vector<AdapterRow>& rows);

    // Senders of a transmitter, one per IP group and stream type of the
    // `IpmxOutput` rows (NmosSenders.cpp).
    bool IpmxOutputConfig();
    void NmosConnectionConfig();
    void HandleConnectionInfo(const std::string& label, const TRM::COid& inst, const std::string& value);
    void HandleEnabled(const std::string& label, const TRM::COid& inst, const std::string& value);
    void HandleSenderAudioInfo(const std::string& label, const TRM::COid& inst, const std::string& value);
    void HandleSenderVideoInfo(const std::string& label, const TRM::COid& inst, const std::string& value);
    void UpdateSender(IpmxCommon::IpmxType_e type, const TRM::COid& key);
    void UpdateResource(Nmos::Update_e kind, NmosResourceType_e type, bool flag);

    // Receivers of a receiver, one per IP group and stream type of the
    // `IpmxInput` rows (NmosReceivers.cpp).
    bool IpmxInputConfig();
    void NmosReceiverConnectionConfig();
    void HandleReceiverConnectionInfo(const std::string& label, const TRM::COid& inst, const std::string& value);
    void HandleReceiverEnabled(const std::string& label, const TRM::COid& inst, const std::string& value);
    void UpdateReceiver(IpmxCommon::IpmxType_e type, const TRM::COid& key);

    // The unit's values as the NMOS library takes them (NmosTranslate.cpp).
    static bool Translate(RegistrationMode_e mode);
    static uint32_t Translate(VideoChromaFormat_e chroma);
    static uint32_t Translate(VideoFrameRate_e rate);
    static bool Translate(VideoScanType_e scan);
    static uint8_t Translate(VideoColorDepth_e depth);
    static uint32_t TranslateWidth(uint32_t width);
    static uint32_t TranslateHeight(uint32_t height);
    static uint32_t GetTranslatedColorimetry(Colorimetry_e colorimetry);

    bool CheckStartUpFlag();
    bool IsStarted() const { return m_Started.load(std::memory_order_acquire); }
    Nmos::GeneralConfig_t GetGeneralConfig() const;
    // The library facade, for the servers that serve it.
    Nmos::NmosConfigurator& GetConfigurator() { return m_Configurator; }

private:
    void CreateDataGroup();
    void DeviceConfig();
    // The device's tags as the variables give them now, with the companions
    // of the list-valued tags.
    struct DeviceTags_t {
        Nmos::Tags tags;
        std::map<std::string, unsigned> commandIndex;
        std::map<std::string, std::map<TagsKey_e, std::string>> adapterValues;
    };
    DeviceTags_t BuildDeviceTags(bool transmitter, const std::string& nmosInterface, const std::string& nmosAddress);
    std::string NmosAddress(const std::string& nmosInterface) const;
    void FollowTagVariables();
    void UnfollowTagVariables();
    void HandleTagStep(const std::string& label, const std::string& inst, const std::string& value);
    void UpdateSubscriptionId(const char* enableLabel, const char* addressLabel, const char* idLabel);
    void AddSender();
    void RemoveSender();
    void AddReceiver();
    void RemoveReceiver();
    void AddDevice();
    void RemoveDevice();
    void ClearPeers();
    // The connection bookkeeping of a video path-1 result: the previous
    // peer stream row is marked not connected, the one named by peerId
    // connected; a receiver result also selects the video IP group.
    void UpdateLastConnection(const ResourceStatus_t& status, bool receiverResult);
    void UpdateAudioIpGroup(const ResourceStatus_t& status);
    // The enable flags of the resource of an instance; the unset address is
    // written when they change to off.
    void UpdateEnableFlags(const TRM::COid& inst, bool enabled, bool sender);
    void LaunchProfileDownload(const FtpThreadArgs& args);
    void ProfileDownloadEnded(const FtpThreadArgs& args, bool downloaded, const std::string& tempFile);
    void StopProfileDownloads();
    void InsertProfileEvent(const std::string& label, const std::string& name);
    void SendProfileOperation(const std::string& label, const std::string& name);
    // Event 8: the message posted; one the peer refused is queued again later.
    void PostPrivateCtl(const NmosEvent_t& event);
    // The first of the profile store's operations (or its upload row) that
    // does not exist; "" when the store is there.
    std::string MissingProfileStore(std::initializer_list<const char*> operations) const;
    void HandleTemporaryProfile(const std::string& value);
    void HandleRemoteProfilePath(const std::string& value);
    void ApplySenderRow(const std::string& label, const TRM::COid& inst, const std::string& value);
    void ApplyReceiverRow(const std::string& label, const TRM::COid& inst, const std::string& value);
    void SetVideoFormat(Nmos::VideoSender_t& sender, const TRM::COid& group) const;
    void BuildVideoSenderTags(Nmos::VideoSender_t& sender, const TRM::COid& key, const TRM::COid& group);
    void BuildAudioSenderTags(Nmos::AudioSender_t& sender);
    void BuildVideoReceiverTags(Nmos::VideoReceiver_t& receiver);
    void BuildAudioReceiverTags(Nmos::AudioReceiver_t& receiver, const TRM::COid& key);
    void RewriteGroupHints(const std::string& name);
    void FollowStream(const std::string& label, const std::string& pattern);
    void PublishPtpStatus(const std::string& state);
    void AfterDelay(void (NmosSubsystemController::*task)(), uint32_t delayMs);
    std::string ReadText(const std::string& label, const TRM::COid& inst) const;
    uint32_t ReadNumber(const std::string& label, const TRM::COid& inst) const;
    void SetVar(const std::string& label, const TRM::COid& inst, const std::string& value);

    TRM::CServerDataEngine& m_DataEngine;
    TRM::CTrmServer& m_Server;
    std::mutex m_EventMutex;
    ZQ::CSchedule& m_Schedule;
    NmosValidator m_Validator;
    mutable std::mutex m_ConfigLock; // m_GeneralConfig
    Nmos::GeneralConfig_t m_GeneralConfig;
    Nmos::Device_t m_Device;
    std::map<std::string, Nmos::VideoSender_t> m_VideoSenders;
    std::map<std::string, Nmos::AudioSender_t> m_AudioSenders;
    std::map<std::string, Nmos::AncSender_t> m_AncSenders;
    std::map<std::string, Nmos::VideoReceiver_t> m_VideoReceivers;
    std::map<std::string, Nmos::AudioReceiver_t> m_AudioReceivers;
    std::map<std::string, Nmos::AncReceiver_t> m_AncReceivers;
    // Variable key (label followed by instance text) to the sender or
    // receiver key whose tag it feeds; audio receivers take a list.
    std::map<std::string, TRM::COid> m_VideoSenderTagBindings;
    std::map<std::string, TRM::COid> m_AudioSenderTagBindings;
    std::map<std::string, TRM::COid> m_AncSenderTagBindings;
    std::map<std::string, TRM::COid> m_VideoReceiverTagBindings;
    std::map<std::string, std::vector<TRM::COid>> m_AudioReceiverTagBindings;
    std::map<std::string, TRM::COid> m_AncReceiverTagBindings;
    // IPMX row instance text to the label of its sender or receiver.
    std::map<std::string, std::string> m_SenderLabels;
    std::map<std::string, std::string> m_ReceiverLabels;
    std::set<std::pair<std::string, std::string>> m_StreamFollows; // (label, instance) of the stream rows
    Nmos::NmosConfigurator m_Configurator;
    IpFpgaHal& m_IpFpgaHal;
    std::atomic<bool> m_ConfigChanged{false};
    std::atomic<bool> m_HostNamePending{false};
    std::mutex m_ReRegisterLock; // m_ReRegisterEvent and m_Stopping
    ZQ::CSchedule::CEvent m_ReRegisterEvent;
    bool m_Stopping = false;
    ZQ::CEventSet m_Retries; // Start, ReRegister and private-control retries
    std::atomic<bool> m_Started{false};
    std::atomic<bool> m_RemoteProfilePending{false};
    bool m_StopEvents = false;
    ZQ::CThread m_EventThread;
    std::condition_variable m_EventCond;
    std::deque<NmosEvent_t> m_Events;
    log4cpp::Category& m_Logger;
    std::map<std::string, Nmos::NmosBroadcaster::DeviceInfo_t> m_PeerDevices;
    TRM::COid m_LastConnectOid;
    std::multimap<std::string, std::pair<TagType_e, TagsKey_e>> m_TagVariables;
    std::vector<std::pair<std::string, std::string>> m_TagFollows; // (label, instance) followed by Start
    ZQ::CMutex m_PeerMutex;
    mutable ZQ::CMutex m_ResourceMutex; // m_Device and the companions below
    std::map<std::string, std::map<TagsKey_e, std::string>> m_AdapterTagValues;
    std::map<std::string, unsigned> m_CustomerCmdIndex;
    int32_t m_RxBitrateTagCount = 0;
    int32_t m_TxBitrateTagCount = 0;
    std::map<std::string, std::map<std::string, std::vector<std::string>>> m_PeerStreamIds;
    // A mirrored peer stream row: its device key, type and channel.
    struct PeerStream_t {
        std::string key;
        NmosStreamType_e type = NMOS_STREAM_SENDER;
        int32_t channel = STREAM_CHANNEL_NONE;
    };
    std::map<std::string, PeerStream_t> m_PeerStreams; // by row instance text
    ZQ::CDelegate<void()> m_RestartGopDelegate;
    std::vector<std::pair<std::string, std::string>> m_AdapterFollows; // (label, row) followed by InitConfig
    // The connection of the video path 1 (with m_LastConnectOid, under
    // m_PeerMutex): the peer's address and the IP group of the audio.
    std::string m_PeerIp;
    uint32_t m_AudioIpGroup = 0;
    // Remote profiles: the path of the last request, the download threads
    // (each with its ended flag) and the temporary profile (engine thread).
    ZQ::CMutex m_DownloadMutex; // m_RemoteProfilePath, m_Downloads, the counters of FtpThreadArgs
    std::string m_RemoteProfilePath;
    unsigned m_RemoteProfileRequests = 0;
    struct Download_t {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::list<Download_t> m_Downloads;
    std::atomic<bool> m_StopDownloads{false};
    std::string m_TemporaryProfile;
    // Last: ended first, before anything its body uses.
    TRM::CDbThread m_DownloadThread;
};
