#include "service/QzTELU.h"

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "platform/SpecialFolders.h"
#include "platform/Win32Error.h"
#include "qzdba/Interfaces.h"
#include "service/ServiceModule.h"
#include "service/TELUCore.h"

namespace telu {

using platform::ComArgs;
using platform::ComPtr;
using platform::Guid;
using platform::HRESULT;

namespace {

constexpr char16_t kProxyStubClsid[] = u"{00020424-0000-0000-C000-000000000046}";

struct ClassScript
{
    const char16_t* clsid;
    const char16_t* progId;
    const char16_t* versionIndependent;
    const char16_t* text;
    bool programmable;
};

constexpr ClassScript kClassScripts[] = {
    {kClsidQzTELU, u"TELU.QzTELU.1", u"TELU.QzTELU", u"QzTELU Class", true},
    {kClsidCallback, u"TELU.QzTELU_Convt15to21Callback.1", u"TELU.QzTELU_Convt15to21Callback",
     u"QzTELU_Convt15to21Callback Class", false},
};

struct InterfaceEntry
{
    const char16_t* iid;
    const char16_t* name;
};

constexpr InterfaceEntry kInterfaces[] = {
    {kIidQzTELU, u"IQzTELU"},
    {kIidQzTELU2, u"IQzTELU2"},
    {kIidCallback, u"IQzTELU_Convt15to21Callback"},
};

// The type library TELULib 1.0: its types, their members' DISPIDs (an
// enumeration's values) and help strings. Registration keeps them under the
// library's key; the classes answer look-ups of members by name from it.
struct MemberEntry
{
    const char16_t* name;
    int32_t id;
    const char16_t* help;
};

struct TypeEntry
{
    const char16_t* name;
    const char16_t* guid;  // null for the enumeration
    const char16_t* help;
    std::initializer_list<MemberEntry> members;
};

const TypeEntry kTypeLibrary[] = {
    {u"IQzTELU",
     kIidQzTELU,
     u"IQzTELU-Schnittstelle",
     {{u"Convert15to21", kDispConvert15to21,
       u"Method Convert15to21. Possible results: S_OK, E_FAIL, E_ABORT( user cancelld opration - see "
       u"wC15to21_Cancel), E_PENDING( connection error possibly caused by firewall), STG_E_MEDIUMFULL( nopt enough "
       u"disc psace to perform operation) "},
      {u"StartWatchingFileChanges", kDispStartWatchingFileChanges, u"Method StartWatchingFileChanges"},
      {u"AutoBackup", kDispAutoBackup, u"Method AutoBackup"},
      {u"NotifyWatchDirChanged", kDispNotifyWatchDirChanged, u"Method NotifyWatchDirChanged"}}},
    {u"IQzTELU2",
     kIidQzTELU2,
     u"IQzTELU2-Schnittstelle",
     {{u"StartRegistryProtection", kDispStartRegistryProtection, u"Methode StartRegistryProtection"}}},
    {u"IQzTELU_Convt15to21Callback",
     kIidCallback,
     u"IQzTELU_Convt15to21Callback-Schnittstelle",
     {{u"OnProgress", kDispOnProgress, u"Method OnProgress"}}},
    {u"EQzTELU_Convt15to21Control",
     nullptr,
     u"",
     {{u"wC15to21_Continue", wC15to21_Continue, u""}, {u"wC15to21_Cancel", wC15to21_Cancel, u""}}},
    {u"QzTELU", kClsidQzTELU, u"QzTELU Class", {}},
    {u"QzTELU_Convt15to21Callback", kClsidCallback, u"QzTELU_Convt15to21Callback Class", {}},
};

// A member of an interface by its name, compared without case as IDispatch
// does. IDispatch stands for IQzTELU, the dual interface.
HRESULT LookUpMember(const Guid& iid, const CWideString& name, int32_t& dispid)
{
    dispid = -1;
    const Guid wanted = iid == platform::IID_IDispatch ? platform::GuidFromText(kIidQzTELU) : iid;
    for (const TypeEntry& type : kTypeLibrary)
    {
        if (type.guid == nullptr || platform::GuidFromText(type.guid) != wanted)
            continue;
        for (const MemberEntry& member : type.members)
            if (name.CompareNoCase(member.name) == 0)
                return dispid = member.id, platform::S_OK;
    }
    return platform::DISP_E_UNKNOWNNAME;
}

// Writes a key's default value (and makes the key); 0 or the Win32 error.
uint32_t SetKeyText(const CWideString& path, const CWideString& text, const char16_t* valueName = u"")
{
    platform::RegKey key;
    if (const uint32_t error = platform::RegKey::Create(platform::RegRoot::ClassesRoot, path, platform::KEY_ALL_ACCESS, key))
        return error;
    return key.SetString(CWideString(valueName), text);
}

void DeleteKeyTree(const CWideString& path)
{
    platform::RegKey root;
    if (platform::RegKey::Open(platform::RegRoot::ClassesRoot, CWideString(), platform::KEY_ALL_ACCESS, root) == 0)
        root.DeleteTree(path);
}

// %MODULE%: the program's host path, quoted when it holds a blank.
CWideString ModuleText()
{
    const std::string path = platform::ProgramHostPath();
    const CWideString wide = CWideString::FromUtf8(path);
    return path.find(' ') == std::string::npos ? wide : CWideString(u"\"") + wide + u"\"";
}

// The service's object as the access library calls it.
class CTeluClient : public qzdba::IQzTELU
{
public:
    CTeluClient(ComPtr object, bool ownApartment) : m_object(std::move(object)), m_ownApartment(ownApartment) {}
    ~CTeluClient() override
    {
        m_object.Reset();
        if (m_ownApartment)
            platform::CoUninitialize();
    }
    int32_t StartWatchingFileChanges() override { return m_object.Call(kDispStartWatchingFileChanges); }
    int32_t AutoBackup() override { return m_object.Call(kDispAutoBackup); }
    int32_t NotifyWatchDirChanged() override { return m_object.Call(kDispNotifyWatchDirChanged); }

private:
    ComPtr m_object;
    bool m_ownApartment;
};

// An apartment for the span of a client call on a thread that has none.
class CApartment
{
public:
    CApartment() : m_initialised(platform::Succeeded(platform::CoInitialize())) {}
    ~CApartment()
    {
        if (m_initialised)
            platform::CoUninitialize();
    }
    CApartment(const CApartment&) = delete;
    CApartment& operator=(const CApartment&) = delete;

private:
    bool m_initialised;
};

HRESULT CreateServiceObject(const Guid& iid, ComPtr& out)
{
    return platform::CoCreateInstance(ClsidQzTELU(), platform::CLSCTX_LOCAL_SERVER, iid, out);
}

}  // namespace

Guid ClsidQzTELU() { return platform::GuidFromText(kClsidQzTELU); }
Guid ClsidCallback() { return platform::GuidFromText(kClsidCallback); }
Guid IidQzTELU() { return platform::GuidFromText(kIidQzTELU); }
Guid IidQzTELU2() { return platform::GuidFromText(kIidQzTELU2); }
Guid IidCallback() { return platform::GuidFromText(kIidCallback); }

// ---- CQzTELU

CQzTELU::CQzTELU(CTELUCore& core, CServiceModule& module) : m_core(core), m_module(module)
{
    m_module.Lock();
}

CQzTELU::~CQzTELU()
{
    m_module.Unlock();
}

HRESULT CQzTELU::QueryInterface(const Guid& iid)
{
    return iid == platform::IID_IUnknown || iid == platform::IID_IDispatch || iid == IidQzTELU() || iid == IidQzTELU2()
               ? platform::S_OK
               : platform::E_NOINTERFACE;
}

HRESULT CQzTELU::Invoke(const Guid& iid, int32_t dispid, const ComArgs& in, ComArgs&)
{
    std::lock_guard<std::recursive_mutex> calls(m_core.CallLock());
    if (iid == IidQzTELU2())
    {
        if (dispid != kDispStartRegistryProtection)
            return platform::DISP_E_MEMBERNOTFOUND;
        return m_core.StartRegistryProtection();
    }
    if (iid != IidQzTELU() && iid != platform::IID_IDispatch)
        return platform::E_NOINTERFACE;
    switch (dispid)
    {
    case kDispConvert15to21:
        return Convert15to21(in);
    case kDispStartWatchingFileChanges:
        m_core.StartWatchingFileChanges();
        return platform::S_OK;
    case kDispAutoBackup:
        m_core.AutoBackup(0, 1);
        return platform::S_OK;
    case kDispNotifyWatchDirChanged:
        return m_core.NotifyWatchDirChanged();
    default:
        return platform::DISP_E_MEMBERNOTFOUND;
    }
}

HRESULT CQzTELU::GetIDOfName(const Guid& iid, const CWideString& name, int32_t& dispid)
{
    dispid = -1;
    if (QueryInterface(iid) != platform::S_OK)
        return platform::E_NOINTERFACE;
    return LookUpMember(iid, name, dispid);
}

// The core's progress callback on the caller's callback object: an answer
// that comes back replaces the caller's; without one the caller's stays.
class CCallbackSink : public IConvertProgressSink
{
public:
    explicit CCallbackSink(ComPtr callback) : m_callback(std::move(callback)) {}
    int32_t OnProgress(uint32_t promille, int32_t& control) override
    {
        ComArgs out;
        const HRESULT hr = m_callback.Call(kDispOnProgress, {promille}, out);
        int32_t answer = wC15to21_Continue;
        if (platform::Succeeded(hr) && !out.empty() && platform::ValueAsInt32(out[0], answer))
            control = answer;
        return hr;
    }

private:
    ComPtr m_callback;
};

std::unique_ptr<IConvertProgressSink> MakeProgressSink(ComPtr callback)
{
    return std::make_unique<CCallbackSink>(std::move(callback));
}

HRESULT CQzTELU::Convert15to21(const ComArgs& in)
{
    if (in.size() != 2)
        return platform::DISP_E_BADPARAMCOUNT;
    ComPtr callback;
    uint32_t testRun = 0;
    if (!platform::ValueAsObject(in[0], callback) || !platform::ValueAsUInt32(in[1], testRun))
        return platform::DISP_E_TYPEMISMATCH;
    std::unique_ptr<IConvertProgressSink> sink;
    if (callback)
    {
        ComPtr typed;
        if (const HRESULT hr = callback.QueryInterface(IidCallback(), typed); platform::Failed(hr))
            return hr;
        sink = MakeProgressSink(std::move(typed));
    }
    return m_core.Convert15to21(sink.get(), testRun);
}

// ---- CQzTELU_Convt15to21Callback

CQzTELU_Convt15to21Callback::CQzTELU_Convt15to21Callback(CServiceModule& module) : m_module(module)
{
    m_module.Lock();
}

CQzTELU_Convt15to21Callback::~CQzTELU_Convt15to21Callback()
{
    m_module.Unlock();
}

HRESULT CQzTELU_Convt15to21Callback::QueryInterface(const Guid& iid)
{
    return iid == platform::IID_IUnknown || iid == IidCallback() ? platform::S_OK : platform::E_NOINTERFACE;
}

HRESULT CQzTELU_Convt15to21Callback::Invoke(const Guid& iid, int32_t dispid, const ComArgs& in, ComArgs& out)
{
    if (iid != IidCallback() && iid != platform::IID_IUnknown)
        return platform::E_NOINTERFACE;
    if (dispid != kDispOnProgress)
        return platform::DISP_E_MEMBERNOTFOUND;
    if (in.size() != 1)
        return platform::DISP_E_BADPARAMCOUNT;
    // The caller's answer is left as it is: no out-value goes back.
    out.clear();
    return platform::S_OK;
}

HRESULT CQzTELU_Convt15to21Callback::GetIDOfName(const Guid& iid, const CWideString& name, int32_t& dispid)
{
    dispid = -1;
    if (QueryInterface(iid) != platform::S_OK)
        return platform::E_NOINTERFACE;
    return LookUpMember(iid, name, dispid);
}

// ---- class objects

uint32_t CClassObjects::Register(CTELUCore& core, CServiceModule& module)
{
    const uint32_t context = platform::CLSCTX_LOCAL_SERVER | platform::CLSCTX_REMOTE_SERVER;
    const auto make = [](platform::IComObject* object, const Guid& iid, ComPtr& out) -> HRESULT {
        ComPtr holder(object, platform::IID_IUnknown);
        if (const HRESULT hr = object->QueryInterface(iid); platform::Failed(hr))
            return hr;
        out = ComPtr(object, iid);
        return platform::S_OK;
    };
    const HRESULT first = platform::CoRegisterClassObject(
        ClsidQzTELU(),
        [&core, &module, make](const Guid& iid, ComPtr& out) { return make(new CQzTELU(core, module), iid, out); },
        context, platform::REGCLS_MULTIPLEUSE, m_cookies[0]);
    m_registered[0] = platform::Succeeded(first);
    // A plain local server beside the running service finds the service's
    // class there: it serves nothing then, and that is no fault to report.
    const bool besideServer =
        first == platform::HresultFromWin32(platform::ERROR_ALREADY_EXISTS) && !module.IsService();
    if (!m_registered[0] && !besideServer)
    {
        CWideString text;
        text.Format(u"The class QzTELU could not be registered: 0x%08X", static_cast<uint32_t>(first));
        module.LogEvent(platform::FullDiskSaidFirst(text), platform::EVENTLOG_ERROR_TYPE);
        const uint32_t code = static_cast<uint32_t>(first);
        return (code & 0xFFFF0000u) == 0x80070000u ? code & 0xFFFFu : platform::ERROR_GEN_FAILURE;
    }
    const HRESULT second = platform::CoRegisterClassObject(
        ClsidCallback(),
        [&module, make](const Guid& iid, ComPtr& out) { return make(new CQzTELU_Convt15to21Callback(module), iid, out); },
        context, platform::REGCLS_MULTIPLEUSE, m_cookies[1]);
    m_registered[1] = platform::Succeeded(second);
    return 0;
}

void CClassObjects::Revoke()
{
    for (int i = 0; i < 2; ++i)
    {
        if (m_registered[i])
            platform::CoRevokeClassObject(m_cookies[i]);
        m_registered[i] = false;
    }
}

// ---- registration

uint32_t RegisterAppIDScript()
{
    if (const uint32_t error = SetKeyText(CWideString(u"AppID\\") + kAppID, u"TELU"))
        return error;
    return SetKeyText(u"AppID\\TELU.EXE", kAppID, u"AppID");
}

void UnregisterAppIDScript()
{
    DeleteKeyTree(CWideString(u"AppID\\") + kAppID);
    DeleteKeyTree(u"AppID\\TELU.EXE");
}

uint32_t RegisterClassScripts(bool typeLibrary)
{
    const CWideString module = ModuleText();
    uint32_t first = 0;
    auto note = [&first](uint32_t error) {
        if (first == 0)
            first = error;
    };
    for (const ClassScript& c : kClassScripts)
    {
        const CWideString progId(c.progId), independent(c.versionIndependent), text(c.text);
        note(SetKeyText(progId, text));
        note(SetKeyText(progId + u"\\CLSID", c.clsid));
        note(SetKeyText(independent, text));
        note(SetKeyText(independent + u"\\CLSID", c.clsid));
        note(SetKeyText(independent + u"\\CurVer", progId));
        // The class's key is removed and written anew.
        const CWideString classKey = CWideString(u"CLSID\\") + c.clsid;
        DeleteKeyTree(classKey);
        note(SetKeyText(classKey, text));
        note(SetKeyText(classKey, kAppID, u"AppID"));
        note(SetKeyText(classKey + u"\\ProgID", progId));
        note(SetKeyText(classKey + u"\\VersionIndependentProgID", independent));
        if (c.programmable)
        {
            platform::RegKey key;
            note(platform::RegKey::Create(platform::RegRoot::ClassesRoot, classKey + u"\\Programmable",
                                          platform::KEY_ALL_ACCESS, key));
        }
        note(SetKeyText(classKey + u"\\LocalServer32", module));
        note(SetKeyText(classKey + u"\\TypeLib", kLibID));
    }
    if (typeLibrary)
    {
        const CWideString version = CWideString(u"TypeLib\\") + kLibID + u"\\1.0";
        note(SetKeyText(version, u"TELU 1.0 Typbibliothek"));
        note(SetKeyText(version + u"\\0\\win32", module));
        note(SetKeyText(version + u"\\FLAGS", u"0"));
        note(SetKeyText(version + u"\\HELPDIR",
                        CWideString::FromUtf8(std::filesystem::path(platform::ProgramHostPath()).parent_path().string())));
        // The stand-in for the library file: each type with its help string
        // and GUID, each member with its help string and DISPID.
        for (const TypeEntry& type : kTypeLibrary)
        {
            const CWideString typeKey = version + u"\\Types\\" + type.name;
            note(SetKeyText(typeKey, type.help));
            if (type.guid != nullptr)
                note(SetKeyText(typeKey, type.guid, u"GUID"));
            for (const MemberEntry& member : type.members)
            {
                const CWideString memberKey = typeKey + u"\\Members\\" + member.name;
                note(SetKeyText(memberKey, member.help));
                platform::RegKey key;
                note(platform::RegKey::Open(platform::RegRoot::ClassesRoot, memberKey, platform::KEY_ALL_ACCESS, key));
                note(key.SetDword(u"DISPID", static_cast<uint32_t>(member.id)));
            }
        }
        for (const InterfaceEntry& i : kInterfaces)
        {
            const CWideString key = CWideString(u"Interface\\") + i.iid;
            note(SetKeyText(key, i.name));
            note(SetKeyText(key + u"\\ProxyStubClsid32", kProxyStubClsid));
            note(SetKeyText(key + u"\\TypeLib", kLibID));
            note(SetKeyText(key + u"\\TypeLib", u"1.0", u"Version"));
        }
    }
    return first;
}

void UnregisterClassScripts()
{
    for (const ClassScript& c : kClassScripts)
    {
        DeleteKeyTree(c.progId);
        DeleteKeyTree(c.versionIndependent);
        DeleteKeyTree(CWideString(u"CLSID\\") + c.clsid);
    }
    DeleteKeyTree(CWideString(u"TypeLib\\") + kLibID);
    for (const InterfaceEntry& i : kInterfaces)
        DeleteKeyTree(CWideString(u"Interface\\") + i.iid);
}

// ---- the client side

HRESULT CallServiceStartRegistryProtection()
{
    CApartment apartment;
    ComPtr object;
    if (const HRESULT hr = CreateServiceObject(IidQzTELU(), object); platform::Failed(hr))
        return hr;
    ComPtr second;
    if (const HRESULT hr = object.QueryInterface(IidQzTELU2(), second); platform::Failed(hr))
        return hr;
    return second.Call(kDispStartRegistryProtection);
}

HRESULT CallServiceNotifyWatchDirChanged()
{
    CApartment apartment;
    ComPtr object;
    if (const HRESULT hr = CreateServiceObject(IidQzTELU(), object); platform::Failed(hr))
        return hr;
    return object.Call(kDispNotifyWatchDirChanged);
}

void InstallTeluClient()
{
    qzdba::SetTeluClientFactory([]() -> qzdba::IQzTELU* {
        const bool own = !platform::IsComInitialized() && platform::Succeeded(platform::CoInitialize());
        ComPtr object;
        if (platform::Failed(CreateServiceObject(IidQzTELU(), object)))
        {
            if (own)
                platform::CoUninitialize();
            return nullptr;
        }
        return new CTeluClient(std::move(object), own);
    });
}

}  // namespace telu
