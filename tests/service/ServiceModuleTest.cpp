// The service module against a service manager whose access-list call
// fails: no service without its access list is left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/EventLog.h"
#include "platform/ServiceManager.h"
#include "service/QzTELU.h"
#include "service/ServiceModule.h"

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

}  // namespace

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
