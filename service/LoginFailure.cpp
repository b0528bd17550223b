#include "service/LoginFailure.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/DBLocation.h"

namespace telu {

namespace {

CWideString CauseInLibraryText(const CWideString& error)
{
    const std::string text = error.ToUtf8();
    const std::string program = "Cannot access sever-executable ";
    if (const size_t at = text.find(program); at != std::string::npos)
    {
        const size_t start = at + program.size();
        std::string path = text.substr(start, text.find(". _access", start) - start);
        platform::HostPath host;
        if (platform::ResolveWindowsPath(CWideString::FromUtf8(path), host) == 0)
            path = host.path;
        return CWideString::FromUtf8("the database server's program " + path + " is missing or cannot be run");
    }
    // The passwords' set-up lock another process holds: the library's
    // line names the holder.
    const std::string noLock = "SetupCredentials : no machine-wide lock. ";
    if (const size_t at = text.find(noLock); at != std::string::npos)
    {
        const size_t start = at + noLock.size();
        std::string line = text.substr(start, text.find('\n', start) - start);
        // The library's text rules off each failure right after it.
        line.erase(line.find_last_not_of('-') + 1);
        return CWideString::FromUtf8("the set-up of the database passwords could not take its lock: " + line);
    }
    // The database server an earlier command left stopping, still
    // stopping when the login's wait ran out: the library's line names it.
    const std::string stopping = ", is still stopping: an earlier stop asked it to";
    if (const size_t at = text.find(stopping); at != std::string::npos)
    {
        const size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
        return CWideString::FromUtf8(text.substr(start, text.find('\n', at) - start));
    }
    // The library finds no instance named in the registry.
    if (text.find("Cannot find DB-Directory") != std::string::npos)
        return CWideString::FromUtf8(NoInstanceText(platform::StateRoot()));
    // The library's refusal while the catalogue is set aside is its own
    // line, naming the file and the way back.
    const std::string setAside = CWideString(qzdba::kSetAsideFileName).ToUtf8();
    for (size_t start = 0; start < text.size();)
    {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        // So is a restore's copy that could not go back, or waits to: what
        // the login saw (the file being written, who holds it, the server
        // away), in the words of its event line.
        const size_t restore = line.find("A restore of ");
        if (restore != std::string::npos)
            line.erase(0, restore);
        if ((line.find(setAside) != std::string::npos && line.find("telu -register") != std::string::npos) ||
            restore != std::string::npos)
        {
            // The library's text rules off each failure right after it.
            line.erase(line.find_last_not_of('-') + 1);
            line[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
            return CWideString::FromUtf8(line);
        }
        start = end + 1;
    }
    struct Known
    {
        const char* engineCode;
        const char16_t* cause;
    };
    static const Known kKnown[] = {
        {"335544421", u"another program holds the database server's port"},
        {"335544472", u"the database server refused the stored password"},
        {"335544344", u"the database server cannot open the catalogue (check its folder's owner and modes)"},
        {"335544721", u"the database server does not answer on its port"},
    };
    for (const Known& known : kKnown)
    {
        if (text.find(known.engineCode) != std::string::npos)
            return known.cause;
    }
    return CWideString();
}

}  // namespace

CWideString LoginFailureCause(const CWideString& error)
{
    return FullDiskSaidFirst(CauseInLibraryText(error));
}

std::string NoInstanceText(const std::string& root)
{
    return "the state root " + root +
           " names no database instance: it is not set up (tools/install-instance <folder> <port>, telu-demo "
           "instance <folder>, then telu -register)";
}

namespace {

// The library's line for a catalogue set aside by -unregister, first letter
// small; empty when the configuration records no catalogue folder or its
// catalogue is not set aside. Looked up only: nothing is made.
std::string SetAsideText()
{
    platform::RegKey config;
    CWideString location;
    if (platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(qzdba::kConfigKey), platform::KEY_READ,
                               config) != 0 ||
        config.GetString(u"DBLocation", location) != 0)
        return std::string();
    location = qzdba::ExpandEnvironmentText(location);
    location.TrimRight(u"\\/");
    // An older build recorded the host's path.
    if (!location.IsEmpty() && location[0] == u'/')
    {
        CWideString windows;
        if (platform::HostToWindowsPath(location.ToUtf8(), windows) != 0)
            return std::string();
        location = windows;
    }
    if (location.IsEmpty())
        return std::string();
    std::string text =
        qzdba::SetAsideRefusal(qzdba::QzPath(location + u"\\" + qzdba::kDatabaseFileName)).ToUtf8();
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

std::string NotRegisteredText(const std::string& root)
{
    const std::string text = "the state root " + root + " has no service Telu: it is not registered";
    // Set aside by -unregister, the catalogue waits for -register: said
    // here too, so that nobody takes it for lost.
    const std::string aside = SetAsideText();
    return aside.empty() ? text + " (telu -register)" : text + "; " + aside;
}

}  // namespace telu
