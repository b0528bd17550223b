#pragma once
// What every failure of the client layer raises.
#include <ostream>

namespace FBL {

class Exception
{
public:
    // The operation that failed, e.g. "Database::Connect".
    virtual const char16_t* Origin() const = 0;
    // The whole formatted text, including the engine's messages.
    virtual const char16_t* ErrorMessage() const = 0;
    virtual int SqlCode() const = 0;
    virtual int EngineCode() const = 0;
    virtual ~Exception() = default;
};

// Origin, " :", a line break and the message, as UTF-8.
std::ostream& operator<<(std::ostream& out, const Exception& e);

}  // namespace FBL
