#pragma once
// A conversion library for tests: a shared library named like the real one
// that answers QZDBA15Login with a session over an old catalogue held in
// memory. The test reaches that catalogue (and what the converter called)
// through the library's second export, FakeDruskState, after loading the
// same file itself.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fakedrusk {

struct Roi
{
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0, angle = 0;
    int32_t flags = 0;
};

struct File
{
    int32_t id = 0;
    std::u16string name;
    std::u16string directory = u"\\Music\\";
    std::u16string drive = u"C:\\";
    int32_t location = 1;
    std::u16string volume = u"DATA";
    std::u16string fileSystem = u"NTFS";
    int32_t serial = 1234;
    int32_t directoryType = 0;
    int32_t fileFlags = 0;
    uint64_t lastWrite = 130000000000000000ull;
    std::optional<int64_t> size;
    std::optional<std::u16string> title;
    std::optional<int64_t> streamStart;
    bool requiredFails = false;  // GetFilename fails: the row cannot be converted
    std::vector<int32_t> categories;
};

struct Category
{
    int32_t id = 0;
    int32_t parentId = 0;
    std::u16string name;
    std::vector<uint8_t> icon;
    int32_t flags = 0;
    std::map<int32_t, Roi> regions;  // by old file id
};

struct Extension
{
    std::u16string name;
    int32_t flags = 0;
    int32_t mediaFlags = 0;
};

struct Directory
{
    int32_t id = 0;
    std::u16string directory;
    int32_t location = 1;
    std::u16string drive = u"C:\\";
    std::u16string volume = u"DATA";
    std::u16string fileSystem = u"NTFS";
    int32_t serial = 1234;
    std::optional<int32_t> flags;
};

struct Backup
{
    std::optional<int32_t> backupFileId;
    std::optional<int32_t> fileId;
    int32_t sourceDirectoryId = 0;
    std::u16string sourcePath;
    uint64_t time = 0;
};

struct State
{
    // Logins answering 0x80000017 before the answer below.
    int32_t busyLogins = 0;
    int32_t loginStatus = 0;
    // With 0x80000014 as the login's answer: hand out no session.
    bool noSession = false;
    std::u16string location;  // the database folder, as the session reports it
    std::vector<Extension> extensions;
    std::vector<Category> categories;  // in list order
    std::vector<File> files;
    std::vector<Directory> directories;
    std::vector<Backup> backups;
    // What the converter did.
    int32_t logins = 0;
    int32_t logouts = 0;
    int32_t removeServiceCalls = 0;
    int32_t liveObjects = 0;
    // Called as each login starts (the test's own check of that moment).
    void (*onLogin)() = nullptr;

    void Reset() { *this = State(); }
};

}  // namespace fakedrusk

extern "C" {
typedef fakedrusk::State* (*FakeDruskStateFunction)();
}
inline constexpr const char* FakeDruskStateName = "FakeDruskState";
