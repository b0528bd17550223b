// The service module against a service manager whose access-list call
// fails: no service without its access list is left behind; its control
// handler and its service main outside the service manager.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/EventLog.h"
#include "platform/ServiceManager.h"
#include "service/QzTELU.h"
#include "service/ServiceModule.h"
#include "service/TELUCore.h"

namespace {

class AccessListFails : public platform::ServiceManager
{
public:
    std::vector<std::string> deleted;
    uint32_t SetAccessList(const CWideString&, const std::vector<uint8_t>&) override { return 5; }
    uint32_t DeleteService(const CWideString& name) override
    {
        deleted.push_back(name.ToUtf8());
        return platform::ServiceManager::DeleteService(name);
    }
};

// A record that the uninstall before marked for delete while its service
// still stops: it opens, refuses changes and a new record, until the
// service has stopped (after `pending` refusals of a new record).
class DeletePending : public platform::ServiceManager
{
public:
    int pending = 3;
    int creates = 0;
    uint32_t OpenService(const CWideString& name) override
    {
        return pending > 0 ? 0 : platform::ServiceManager::OpenService(name);
    }
    uint32_t ChangeConfig(const CWideString& name, const platform::ServiceConfigChange& change) override
    {
        return pending > 0 ? platform::ERROR_SERVICE_MARKED_FOR_DELETE
                           : platform::ServiceManager::ChangeConfig(name, change);
    }
    uint32_t CreateService(const CWideString& name, const platform::ServiceConfig& config) override
    {
        ++creates;
        if (pending > 0)
        {
            --pending;
            return platform::ERROR_SERVICE_MARKED_FOR_DELETE;
        }
        return platform::ServiceManager::CreateService(name, config);
    }
};

}  // namespace

TEST(ServiceModule, InstallOverARecordMarkedForDeleteWaitsAndMakesANewOne)
{
    DeletePending scm;
    platform::IServiceControl* previous = platform::SetServiceControl(&scm);
    telu::CServiceModule module;
    EXPECT_TRUE(module.Install());
    EXPECT_EQ(scm.creates, 4);
    platform::ServiceConfig config;
    EXPECT_EQ(scm.QueryConfig(u"Telu", config), 0u);
    EXPECT_EQ(scm.DeleteService(u"Telu"), 0u);
    platform::SetServiceControl(previous);
}

TEST(ServiceModule, InstallWhoseAccessListFailsDeletesTheServiceAndFails)
{
    AccessListFails scm;
    platform::IServiceControl* previous = platform::SetServiceControl(&scm);
    telu::CServiceModule module;
    EXPECT_FALSE(module.Install());
    EXPECT_EQ(scm.deleted, std::vector<std::string>{"Telu"});
    platform::ServiceStatus status;
    EXPECT_EQ(scm.QueryStatus(u"Telu", status), platform::ERROR_SERVICE_DOES_NOT_EXIST);
    platform::SetServiceControl(previous);

    std::string log;
    {
        FILE* file = std::fopen(platform::EventLogPath(u"Telu").c_str(), "r");
        ASSERT_NE(file, nullptr);
        char buffer[4096];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
            log.append(buffer, got);
        std::fclose(file);
    }
    EXPECT_NE(log.find("The service's access list could not be set: 5"), std::string::npos) << log;
}

namespace {

int EventLines(const std::string& text)
{
    int count = 0;
    FILE* file = std::fopen(platform::EventLogPath(u"Telu").c_str(), "r");
    if (file == nullptr)
        return 0;
    char line[4096];
    while (std::fgets(line, sizeof line, file) != nullptr)
        count += std::string(line).find(text) != std::string::npos ? 1 : 0;
    std::fclose(file);
    return count;
}

bool WaitUntil(const std::function<bool()>& condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

// Pause, continue, interrogate and shutdown change nothing and say nothing;
// any other code is written to the log; stop ends the loop.
TEST(ServiceModule, ControlCodesTwoToFiveAreIgnoredOthersAreLogged)
{
    telu::CServiceModule module;
    std::thread loop([&] { module.RunMessageLoop(); });
    ASSERT_TRUE(WaitUntil([&] { return module.CurrentState() == platform::SERVICE_RUNNING; }));
    const int wrong = EventLines("Fehlerhafte Dienstanforderung");
    const int stopped = EventLines("Dienst angehalten");
    for (uint32_t code : {platform::SERVICE_CONTROL_PAUSE, platform::SERVICE_CONTROL_CONTINUE,
                          platform::SERVICE_CONTROL_INTERROGATE, platform::SERVICE_CONTROL_SHUTDOWN})
    {
        module.Handler(code);
        EXPECT_EQ(module.CurrentState(), platform::SERVICE_RUNNING) << code;
        EXPECT_EQ(EventLines("Fehlerhafte Dienstanforderung"), wrong) << code;
    }
    for (uint32_t code : {0u, 6u, 200u})
        module.Handler(code);
    EXPECT_EQ(EventLines("Fehlerhafte Dienstanforderung"), wrong + 3);
    EXPECT_EQ(module.CurrentState(), platform::SERVICE_RUNNING);
    EXPECT_EQ(EventLines("Dienst angehalten"), stopped);

    module.Handler(platform::SERVICE_CONTROL_STOP);
    EXPECT_EQ(module.CurrentState(), platform::SERVICE_STOP_PENDING);
    loop.join();
}

// Outside the service manager no handler can be registered: the service's
// main function says so and never runs the loop.
TEST(ServiceModule, ServiceMainWithoutTheServiceManagerWritesHandlerNotInstalled)
{
    telu::CServiceModule module;
    const int before = EventLines("Handler not installed");
    const int started = EventLines("Dienst gestartet");
    std::atomic<bool> returned{false};
    std::thread main([&] {
        module.ServiceMain({});
        returned = true;
    });
    const bool ended = WaitUntil([&] { return returned.load(); });
    if (!ended)
        module.PostQuit();
    main.join();
    EXPECT_TRUE(ended) << "the loop ran";
    EXPECT_EQ(EventLines("Handler not installed"), before + 1);
    EXPECT_EQ(EventLines("Dienst gestartet"), started);
    EXPECT_NE(module.CurrentState(), platform::SERVICE_RUNNING);
}

// The progress callback class: OnProgress succeeds and sends no answer back,
// so the caller's answer stays as the caller set it; its one member is found
// by name, in any case.
TEST(ServiceModule, TheCallbackClassLeavesTheAnswerAndNamesItsMember)
{
    telu::CServiceModule module;
    platform::ComPtr callback(new telu::CQzTELU_Convt15to21Callback(module), telu::IidCallback());
    platform::ComArgs out{int32_t{7}};
    EXPECT_EQ(callback.Call(telu::kDispOnProgress, {uint32_t{500}}, out), platform::S_OK);
    EXPECT_TRUE(out.empty()) << "no out-value: the caller's answer is left alone";
    int32_t dispid = 0;
    EXPECT_EQ(callback.GetIDOfName(u"onprogress", dispid), platform::S_OK);
    EXPECT_EQ(dispid, telu::kDispOnProgress);
    EXPECT_EQ(callback.GetIDOfName(u"AutoBackup", dispid), platform::DISP_E_UNKNOWNNAME);
    EXPECT_EQ(dispid, -1);
}

namespace {

// A progress callback that sends an answer back with its result.
class AnsweringCallback : public platform::ComObject
{
public:
    AnsweringCallback(platform::HRESULT result, platform::ComArgs answer)
        : m_result(result), m_answer(std::move(answer))
    {
    }
    platform::HRESULT QueryInterface(const platform::Guid& iid) override
    {
        return iid == platform::IID_IUnknown || iid == telu::IidCallback() ? platform::S_OK : platform::E_NOINTERFACE;
    }
    platform::HRESULT Invoke(const platform::Guid&, int32_t, const platform::ComArgs&, platform::ComArgs& out) override
    {
        out = m_answer;
        return m_result;
    }

private:
    platform::HRESULT m_result;
    platform::ComArgs m_answer;
};

}  // namespace

// The core's side of OnProgress: the control value the core set stays when
// the callback sends none back (the program's own callback class among
// them), and only a successful call's answer replaces it.
TEST(ServiceModule, ProgressKeepsTheCallersAnswerUnlessTheCallbackSendsOne)
{
    telu::CServiceModule module;
    struct Case
    {
        const char* name;
        platform::IComObject* callback;
        int32_t preset;
        int32_t expected;
    };
    const Case cases[] = {
        {"own class, continue", new telu::CQzTELU_Convt15to21Callback(module), telu::wC15to21_Continue,
         telu::wC15to21_Continue},
        {"own class, cancel", new telu::CQzTELU_Convt15to21Callback(module), telu::wC15to21_Cancel,
         telu::wC15to21_Cancel},
        {"no value, cancel", new AnsweringCallback(platform::S_OK, {}), telu::wC15to21_Cancel, telu::wC15to21_Cancel},
        {"answers cancel", new AnsweringCallback(platform::S_OK, {int32_t{telu::wC15to21_Cancel}}),
         telu::wC15to21_Continue, telu::wC15to21_Cancel},
        {"answers continue", new AnsweringCallback(platform::S_OK, {int32_t{telu::wC15to21_Continue}}),
         telu::wC15to21_Cancel, telu::wC15to21_Continue},
        {"fails with an answer", new AnsweringCallback(platform::E_FAIL, {int32_t{telu::wC15to21_Cancel}}),
         telu::wC15to21_Continue, telu::wC15to21_Continue},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<telu::IConvertProgressSink> sink =
            telu::MakeProgressSink(platform::ComPtr(c.callback, telu::IidCallback()));
        int32_t control = c.preset;
        const int32_t hr = sink->OnProgress(250, control);
        EXPECT_EQ(control, c.expected);
        EXPECT_EQ(platform::Succeeded(hr), std::string(c.name) != "fails with an answer");
    }
}
