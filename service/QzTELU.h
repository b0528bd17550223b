#pragma once
// The program's COM classes, their registration data, and the client side
// that reaches the running service through them.
#include <cstdint>
#include <memory>

#include "foundation/WideString.h"
#include "platform/Com.h"

namespace telu {

class CTELUCore;
class CServiceModule;
class IConvertProgressSink;

// DISPIDs of IQzTELU, IQzTELU2 and the progress callback.
inline constexpr int32_t kDispConvert15to21 = 1;
inline constexpr int32_t kDispStartWatchingFileChanges = 2;
inline constexpr int32_t kDispAutoBackup = 3;
inline constexpr int32_t kDispNotifyWatchDirChanged = 4;
inline constexpr int32_t kDispStartRegistryProtection = 1;
inline constexpr int32_t kDispOnProgress = 1;

// EQzTELU_Convt15to21Control
inline constexpr int32_t wC15to21_Continue = 0;
inline constexpr int32_t wC15to21_Cancel = 1;

platform::Guid ClsidQzTELU();
platform::Guid ClsidCallback();
platform::Guid IidQzTELU();
platform::Guid IidQzTELU2();
platform::Guid IidCallback();

// The class QzTELU: IQzTELU (also as IDispatch) and IQzTELU2, every method
// forwarded to the core. Each object holds one lock on the module.
class CQzTELU : public platform::ComObject
{
public:
    CQzTELU(CTELUCore& core, CServiceModule& module);
    ~CQzTELU() override;
    platform::HRESULT QueryInterface(const platform::Guid& iid) override;
    platform::HRESULT Invoke(const platform::Guid& iid, int32_t dispid, const platform::ComArgs& in,
                             platform::ComArgs& out) override;
    platform::HRESULT GetIDOfName(const platform::Guid& iid, const CWideString& name, int32_t& dispid) override;

private:
    platform::HRESULT Convert15to21(const platform::ComArgs& in);

    CTELUCore& m_core;
    CServiceModule& m_module;
};

// The class QzTELU_Convt15to21Callback: OnProgress succeeds and leaves the
// caller's answer as it was.
class CQzTELU_Convt15to21Callback : public platform::ComObject
{
public:
    explicit CQzTELU_Convt15to21Callback(CServiceModule& module);
    ~CQzTELU_Convt15to21Callback() override;
    platform::HRESULT QueryInterface(const platform::Guid& iid) override;
    platform::HRESULT Invoke(const platform::Guid& iid, int32_t dispid, const platform::ComArgs& in,
                             platform::ComArgs& out) override;
    platform::HRESULT GetIDOfName(const platform::Guid& iid, const CWideString& name, int32_t& dispid) override;

private:
    CServiceModule& m_module;
};

// The conversion's progress as the core reports it to a caller's callback
// object (IidCallback): an answer the callback sends back becomes the
// control value; without one the value the core set is kept.
std::unique_ptr<IConvertProgressSink> MakeProgressSink(platform::ComPtr callback);

// Class objects of the apartment that runs the message loop.
class CClassObjects
{
public:
    // 0, or the Win32 error when the program's class could not be
    // registered (an Error in the log): the program then serves nothing. A
    // plain local server that finds the running service's class there is
    // no failure.
    uint32_t Register(CTELUCore& core, CServiceModule& module);
    void Revoke();
    // Whether this process serves the program's class (a plain local server
    // beside the running service does not).
    bool ServesClass() const { return m_registered[0]; }

private:
    uint32_t m_cookies[2] = {0, 0};
    bool m_registered[2] = {false, false};
};

// Registrar script 100 (the application id) and its removal.
uint32_t RegisterAppIDScript();
void UnregisterAppIDScript();
// Scripts 101 and 102 (the classes, their ProgIDs) and, when asked, the
// type library; 0 or the first Win32 error.
uint32_t RegisterClassScripts(bool typeLibrary);
void UnregisterClassScripts();

// ---- the client side: the running service, started when needed
platform::HRESULT CallServiceStartRegistryProtection();
platform::HRESULT CallServiceNotifyWatchDirChanged();
// Lets the access library reach the service (its StartTELU).
void InstallTeluClient();

}  // namespace telu
