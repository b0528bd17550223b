#pragma once
// A typed command's one bound for the length of a scope, begun as the
// program begins it and taken away at the end, also when a test stops early.
#include <chrono>

#include "platform/CommandBound.h"

namespace telu::test {

class CommandBoundScope
{
public:
    explicit CommandBoundScope(std::chrono::milliseconds bound)
    {
        platform::SetWaitBound(bound);
        platform::BoundCommandWaits();
    }
    ~CommandBoundScope()
    {
        platform::EndCommandWaits();
        platform::SetWaitBound(std::chrono::milliseconds(0));
    }
    CommandBoundScope(const CommandBoundScope&) = delete;
    CommandBoundScope& operator=(const CommandBoundScope&) = delete;
};

}  // namespace telu::test
