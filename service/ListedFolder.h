#pragma once
// What the watcher may take into the catalogue: only what a member of the
// Local group could list itself. The service runs as root, and every member
// reads the whole catalogue, so a folder is opened as an account that is in
// the Local group alone and owns nothing would open it to list it (the
// kernel judges, with the modes and access lists of the folder and of every
// folder on the way), and the watcher lists that very descriptor: a path
// swapped after the open changes nothing of what is listed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/WideString.h"

namespace telu {

enum class EListing
{
    eListed,  // open: the descriptor lists it
    eClosed,  // the group may not list it, nor search it, nor pass a folder on the way
    eGone,    // no such folder (or not a folder)
};

class CListedFolder
{
public:
    // `folder`: a Windows folder path, with or without its trailing
    // backslash.
    explicit CListedFolder(const CWideString& folder);
    ~CListedFolder();
    CListedFolder(const CListedFolder&) = delete;
    CListedFolder& operator=(const CListedFolder&) = delete;

    EListing State() const { return m_state; }
    // The open folder (valid while eListed); its host path.
    int Descriptor() const { return m_fd; }
    const std::string& HostPath() const { return m_host; }

    // One entry of the folder, looked at through the descriptor without
    // following a link: found (a file, a folder or a link), its last-write
    // time (Windows file time). A name not found as it is spelt is looked
    // for without case, as the catalogue compares names.
    struct Entry
    {
        bool found = false;
        bool folder = false;
        bool link = false;
        uint64_t time = 0;
    };
    Entry Look(std::string_view hostName) const;
    // The names in the folder (without "." and ".."), read through the
    // descriptor; empty when it is not listed.
    std::vector<std::string> Names() const;
    // The names with their entries. A folder is told by the listing alone:
    // its own attributes are never looked at (a folder mounted on answers
    // them from its own file system, which may not answer; a scan lists it
    // on its own), and its time is left 0.
    std::vector<std::pair<std::string, Entry>> Entries() const;

private:
    Entry LookExactly(const std::string& hostName) const;

    int m_fd = -1;
    // The names as first listed for a look without case.
    mutable std::optional<std::vector<std::string>> m_names;
    EListing m_state = EListing::eGone;
    std::string m_host;
};

// For tests: called on the opening thread with each folder's host path
// before it is opened as the group (null: none).
void SetGroupOpenHook(std::function<void(const std::string& hostFolder)> hook);

// Whether a scan of the folder `outer` reaches the folder `inner` below it
// now: it lists only what the Local group may, so `outer` or a folder on the
// way that the group may pass but not list hides `inner` from it.
bool ScanReaches(const CWideString& outer, const CWideString& inner);

// The folder that holds an entry's name (a file's, or a folder's with its
// trailing backslash): the text up to the last backslash before the name.
CWideString HoldingFolder(const CWideString& path);

}  // namespace telu
