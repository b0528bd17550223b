#pragma once
#include "platform/ServiceManager.h"

namespace telu::test {

// A service manager stand-in that answers every call with success and does
// nothing: a test's own stand-in overrides the calls it looks at.
class NullServices : public platform::IServiceControl {
 public:
  uint32_t CreateService(const CWideString&, const platform::ServiceConfig&) override { return 0; }
  uint32_t OpenService(const CWideString&) override { return 0; }
  uint32_t QueryConfig(const CWideString&, platform::ServiceConfig&) override { return 0; }
  uint32_t ChangeConfig(const CWideString&, const platform::ServiceConfigChange&) override { return 0; }
  uint32_t SetAccessList(const CWideString&, const std::vector<uint8_t>&) override { return 0; }
  uint32_t QueryAccessList(const CWideString&, std::vector<uint8_t>&) override { return 0; }
  uint32_t QueryStatus(const CWideString&, platform::ServiceStatus&) override { return 0; }
  uint32_t StartService(const CWideString&) override { return 0; }
  uint32_t ControlService(const CWideString&, uint32_t, platform::ServiceStatus&) override { return 0; }
  uint32_t DeleteService(const CWideString&) override { return 0; }
};

}  // namespace telu::test
