#pragma once
// What a call of the layer raised, in the forms the tests compare.
#include <functional>
#include <string>

#include "fbl/Exception.h"
#include "foundation/WideString.h"

namespace fbltest {

inline std::string Utf8(const char16_t* text) { return CWideString(text).ToUtf8(); }

// What MessageOf answers when the action raised nothing.
inline constexpr const char* NothingRaised = "no exception";

// The whole message text of the failure the action raised; its engine code
// too when asked for.
inline std::string MessageOf(const std::function<void()>& action, int* engineCode = nullptr)
{
    try
    {
        action();
    }
    catch (const FBL::Exception& e)
    {
        if (engineCode != nullptr)
            *engineCode = e.EngineCode();
        return Utf8(e.ErrorMessage());
    }
    return NothingRaised;
}

// The message text of a failure the layer found itself.
inline std::string LogicText(const std::string& context, const std::string& message)
{
    return "*** FBL::Exception ***\nContext: " + context + "\nMessage: " + message + "\n\n";
}

// The message line of a failure of the layer, or "" when f succeeded.
inline std::string FailureOf(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const FBL::Exception& e)
    {
        std::string text = Utf8(e.ErrorMessage());
        auto at = text.find("Message: ");
        if (at == std::string::npos)
            return text;
        auto end = text.find('\n', at);
        return text.substr(at + 9, end - at - 9);
    }
    return "";
}

}  // namespace fbltest
