#include "system/ModulePath.h"
#include "foundation/Path.h"
#include "platform/FileSystem.h"
#include "platform/Processes.h"
#include "platform/StateRoot.h"
#include "tests/foundation/TextPrinters.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

using QzOSAL::QzPath;
using QzOSAL::QzSpecialFolder;

namespace
{
// Sets an environment variable for the span of a scope.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = getenv(name))
            m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

CWideString WindowsFolder(const std::string& host)
{
    CWideString w;
    EXPECT_EQ(platform::HostToWindowsPath(host, w), 0u) << host;
    QzPath::AddBackslash(w);
    return w;
}

class SpecialFolderPath : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_root = platform::StateRoot() + "/special";
        std::filesystem::create_directories(m_root + "/home");
        std::filesystem::create_directories(m_root + "/data");
        std::filesystem::create_directories(m_root + "/tmp");
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }
    std::string m_root;
};

TEST_F(SpecialFolderPath, ResolvesTheFoldersTheSystemUses)
{
    ScopedEnv home("HOME", m_root + "/home");
    ScopedEnv data("XDG_DATA_HOME", m_root + "/data");
    ScopedEnv tmp("TMPDIR", m_root + "/tmp");
    ScopedEnv config("XDG_CONFIG_HOME", m_root + "/home/.config");

    const std::string exe = platform::SelfExePath();
    const std::string exeFolder = exe.substr(0, exe.rfind('/'));
    struct Case
    {
        int id;
        CWideString expected;
    } cases[] = {
        {0, WindowsFolder(m_root + "/data")},
        {1, WindowsFolder(platform::StateRoot() + "/ProgramData")},
        {2, WindowsFolder(platform::StateRoot() + "/Documents")},
        {17, WindowsFolder(m_root + "/home")},
        {42, WindowsFolder(m_root + "/tmp")},
        {43, WindowsFolder(exeFolder)},
    };
    for (const Case& c : cases)
    {
        QzPath p(static_cast<QzSpecialFolder>(c.id));
        EXPECT_EQ(p.GetPath(), c.expected) << c.id;
        EXPECT_TRUE(p.IsFolderPath()) << c.id;
        EXPECT_TRUE(p.IsSpecialFolder(static_cast<QzSpecialFolder>(c.id))) << c.id;
    }

    CWideString exeWindows;
    ASSERT_EQ(platform::HostToWindowsPath(exe, exeWindows), 0u);
    QzPath program(QzOSAL::qzsfProgramPath);
    EXPECT_EQ(program.GetPath(), exeWindows) << "the program path has no trailing backslash";
    EXPECT_FALSE(program.IsFolderPath());

    QzPath sub(QzOSAL::qzsfAppData, u"Brenvo\\Database");
    EXPECT_EQ(sub.GetPath(), WindowsFolder(m_root + "/data") + u"Brenvo\\Database\\");
    EXPECT_TRUE(QzPath(WindowsFolder(m_root + "/tmp")).IsAnySpecialFolder());
    EXPECT_FALSE(QzPath(u"C:\\surely\\not\\special\\").IsAnySpecialFolder());
}

TEST_F(SpecialFolderPath, MissingFolderGivesAnEmptyPathUnlessCreated)
{
    ScopedEnv data("XDG_DATA_HOME", m_root + "/data");
    QzPath none(static_cast<QzSpecialFolder>(10), u"Sub");
    EXPECT_TRUE(none.IsEmpty()) << "an id without a folder";

    std::filesystem::remove_all(platform::StateRoot() + "/ProgramData");
    QzPath made;
    ASSERT_TRUE(QzPath::GetSpecialFolder(QzOSAL::qzsfCommonAppData, true, made));
    struct stat st{};
    EXPECT_EQ(stat((platform::StateRoot() + "/ProgramData").c_str(), &st), 0);
    EXPECT_EQ(made.GetPath(), WindowsFolder(platform::StateRoot() + "/ProgramData"));

    // A folder too long for the shell's buffer is no folder.
    std::string deep = m_root + "/" + std::string(200, 'd') + "/" + std::string(100, 'e');
    ScopedEnv longData("XDG_DATA_HOME", deep);
    EXPECT_TRUE(QzPath(QzOSAL::qzsfAppData).IsEmpty());
}

TEST(ModulePath, IsTheRunningProgramInWindowsForm)
{
    CWideString expected;
    ASSERT_EQ(platform::HostToWindowsPath(platform::SelfExePath(), expected), 0u);
    EXPECT_EQ(GetModuleFilePath(), expected);
    QzPath folder(expected);
    EXPECT_EQ(GetModuleFolderFilePath(u"libDrusk.so"), folder.GetFolder() + u"libDrusk.so");
}

TEST(ScopedLocale, RestoresTheCategory)
{
    const std::string before = setlocale(LC_COLLATE, nullptr);
    {
        CScopedLocale scoped(LC_COLLATE, "C.UTF-8");
        EXPECT_STREQ(setlocale(LC_COLLATE, nullptr), "C.UTF-8");
    }
    EXPECT_EQ(before, setlocale(LC_COLLATE, nullptr));
}
} // namespace
