#include "system/FileFind.h"
#include "system/FileSystemItem.h"
#include "platform/Diagnostics.h"
#include "platform/Drives.h"
#include "platform/FileSystem.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"
#include "tests/foundation/TextPrinters.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using QzOSAL::QzFileFind;
using QzOSAL::QzFileSystemItem;
using QzOSAL::QzFolderWalker;
using QzOSAL::QzPath;

namespace
{
constexpr int64_t kWriteSeconds = 1700000000; // 2023-11-14
constexpr int64_t kWriteNanoseconds = 123456789;

void Touch(const std::string& path)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, "data", 4), 4);
    close(fd);
}

// A folder with the names a search has to cope with.
class FileSearch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_host = platform::StateRoot() + "/search";
        std::filesystem::remove_all(m_host);
        std::filesystem::create_directories(m_host + "/Sub/Deeper");
        for (const char* name : {".hidden", "Mixed.MP3", "lower.mp3", "other.txt", "a ", "x:y", "Sub/deep.mp3",
                                 "Sub/Deeper/deepest.mp3"})
            Touch(m_host + "/" + name);
        int fd = open((m_host + "/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, int64_t(5) << 30), 0);
        close(fd);
        const timespec times[2] = {{kWriteSeconds, kWriteNanoseconds}, {kWriteSeconds, kWriteNanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, (m_host + "/other.txt").c_str(), times, 0), 0);

        ASSERT_EQ(platform::HostToWindowsPath(m_host, m_folder), 0u);
        QzPath::AddBackslash(m_folder);
        m_previousSink = platform::SetDiagnosticSink([this](const std::string& line) { m_diagnostics.push_back(line); });
    }
    void TearDown() override
    {
        platform::SetDiagnosticSink(m_previousSink);
        std::filesystem::remove_all(m_host);
    }

    CWideString Win(const char16_t* relative) const { return m_folder + relative; }

    std::vector<std::string> Names(const char16_t* pattern) const
    {
        std::vector<std::string> names;
        for (QzFileFind find(QzPath(m_folder), pattern); find.Found(); find.Next())
            names.push_back(CWideString(find.GetItem().GetFindData().cFileName).ToUtf8());
        return names;
    }

    std::string m_host;
    CWideString m_folder;
    std::vector<std::string> m_diagnostics;
    platform::DiagnosticSink m_previousSink;
};

TEST_F(FileSearch, ListsUsableNamesInOrderAndReportsTheOthers)
{
    EXPECT_EQ(Names(u"*"), (std::vector<std::string>{".", "..", ".hidden", "big.bin", "lower.mp3", "Mixed.MP3",
                                                     "other.txt", "Sub"}));
    bool sawBlank = false, sawColon = false;
    for (const std::string& line : m_diagnostics)
    {
        sawBlank |= line.find("\"a \"") != std::string::npos;
        sawColon |= line.find("\"x:y\"") != std::string::npos;
    }
    EXPECT_TRUE(sawBlank && sawColon) << "skipped names are reported";

    EXPECT_EQ(Names(u"*.mp3"), (std::vector<std::string>{"lower.mp3", "Mixed.MP3"}));
    EXPECT_EQ(Names(u"?ixed.*"), (std::vector<std::string>{"Mixed.MP3"}));
}

TEST_F(FileSearch, EntriesCarryPathsAndAttributes)
{
    QzFileFind find(QzPath(m_folder), u"*");
    int seen = 0;
    for (; find.Found(); find.Next())
    {
        const QzFileSystemItem& item = find.GetItem();
        const CWideString name(item.GetFindData().cFileName);
        EXPECT_TRUE(item.Exists());
        if (name == u"Sub")
        {
            EXPECT_TRUE(item.IsDirectory());
            EXPECT_EQ(item.GetPath().GetPath(), Win(u"Sub\\"));
            EXPECT_TRUE(item.GetPath().IsFolderPath());
            ++seen;
        }
        else if (name == u".hidden")
        {
            EXPECT_TRUE(item.IsHidden());
            EXPECT_EQ(item.GetPath().GetPath(), Win(u".hidden"));
            ++seen;
        }
        else if (name == u"..")
        {
            EXPECT_TRUE(item.IsDotEntry());
            EXPECT_TRUE(item.IsDirectory());
            ++seen;
        }
        else if (name == u"big.bin")
        {
            EXPECT_EQ(item.GetSize(), uint64_t(5) << 30);
            EXPECT_FALSE(item.IsDirectory());
            ++seen;
        }
    }
    EXPECT_EQ(seen, 4);
    EXPECT_EQ(find.GetLastError(), platform::ERROR_NO_MORE_FILES);
}

TEST_F(FileSearch, MissingFolderAndEmptyMatchGiveDifferentErrors)
{
    QzFileFind none(QzPath(m_folder), u"*.flac");
    EXPECT_FALSE(none.Found());
    EXPECT_EQ(none.GetLastError(), platform::ERROR_FILE_NOT_FOUND);

    QzFileFind missing(QzPath(Win(u"NoSuchFolder\\")), u"*");
    EXPECT_FALSE(missing.Found());
    EXPECT_EQ(missing.GetLastError(), platform::ERROR_PATH_NOT_FOUND);

    // A folder given with its pattern already in place.
    QzFileFind direct(QzPath(Win(u"Sub\\*.mp3")), nullptr);
    ASSERT_TRUE(direct.Found());
    EXPECT_EQ(direct.GetItem().GetPath().GetPath(), Win(u"Sub\\deep.mp3"));
}

TEST_F(FileSearch, ProbesSizesTimesAndCase)
{
    QzFileSystemItem big{QzPath(Win(u"big.bin"))};
    ASSERT_TRUE(big.Exists());
    EXPECT_EQ(big.GetSize(), uint64_t(5) << 30) << "the high word of the size counts";

    QzFileSystemItem other{QzPath(Win(u"other.txt"))};
    ASSERT_TRUE(other.Exists());
    EXPECT_EQ(other.GetLastWriteTime(),
              static_cast<uint64_t>((kWriteSeconds + 11644473600) * 10000000 + kWriteNanoseconds / 100));

    // The database keeps names in lower case.
    QzFileSystemItem lowered{QzPath(Win(u"mixed.mp3"))};
    ASSERT_TRUE(lowered.Exists());
    EXPECT_EQ(CWideString(lowered.GetFindData().cFileName), u"Mixed.MP3");

    QzFileSystemItem folder{QzPath(Win(u"Sub\\"))};
    ASSERT_TRUE(folder.Exists());
    EXPECT_TRUE(folder.IsDirectory());
    EXPECT_EQ(CWideString(folder.GetFindData().cFileName), u"Sub");

    QzFileSystemItem missing{QzPath(Win(u"missing.mp3"))};
    EXPECT_FALSE(missing.Exists());
    EXPECT_EQ(missing.GetSize(), 0u);
    EXPECT_EQ(missing.GetFindData().dwFileAttributes, 0u);
    EXPECT_FALSE(QzFileSystemItem(QzPath()).Exists());
}

TEST_F(FileSearch, ShareRootIsListedToProbeIt)
{
    auto map = std::make_shared<platform::DriveMap>(platform::DriveMap::Default());
    platform::VolumeConfig share;
    share.hostPath = m_host;
    share.type = platform::DRIVE_REMOTE;
    map->SetShare(u"srv", u"music", share);
    platform::SetDriveMapOverride(map);
    QzFileSystemItem root{QzPath(u"\\\\srv\\music\\")};
    QzFileSystemItem unknown{QzPath(u"\\\\srv\\nothing\\")};
    QzFileSystemItem file{QzPath(u"\\\\srv\\music\\Sub\\deep.mp3")};
    platform::SetDriveMapOverride(nullptr);
    EXPECT_TRUE(root.Exists());
    EXPECT_FALSE(unknown.Exists());
    EXPECT_TRUE(file.Exists());
}

TEST_F(FileSearch, ItemOperationsReportZeroOrOne)
{
    EXPECT_EQ(QzFileSystemItem::CopyPath(Win(u"missing"), QzPath(Win(u"copy"))), 1);
    EXPECT_EQ(QzFileSystemItem::MovePath(Win(u"missing"), Win(u"moved")), 0);
    EXPECT_EQ(QzFileSystemItem::DeletePath(Win(u"missing")), 0);

    EXPECT_EQ(QzFileSystemItem::CopyPath(Win(u"other.txt"), QzPath(Win(u"copy.txt"))), 0);
    EXPECT_EQ(QzFileSystemItem::MovePathByCopy(Win(u"copy.txt"), QzPath(Win(u"Sub\\moved.txt"))), 0);
    EXPECT_FALSE(QzFileSystemItem(QzPath(Win(u"copy.txt"))).Exists());
    EXPECT_TRUE(QzFileSystemItem(QzPath(Win(u"Sub\\moved.txt"))).Exists());
    EXPECT_EQ(QzFileSystemItem::MovePath(Win(u"Sub\\moved.txt"), Win(u"back.txt")), 0);
    EXPECT_EQ(QzFileSystemItem::DeletePath(Win(u"back.txt")), 0);
    EXPECT_FALSE(QzFileSystemItem(QzPath(Win(u"back.txt"))).Exists());
    EXPECT_EQ(QzFileSystemItem::CreateFolder(QzPath(Win(u"New\\"))), 0);
    EXPECT_EQ(QzFileSystemItem::CreateFolder(QzPath(Win(u"New\\"))), 1);

    QzFileSystemItem item{QzPath(Win(u"lower.mp3"))};
    EXPECT_TRUE(item.SetHidden(false));
    EXPECT_FALSE(item.IsHidden());
    EXPECT_FALSE(item.SetHidden(true)) << "hidden follows from the name";
    EXPECT_FALSE(item.IsHidden());
    EXPECT_TRUE(item.SetReadOnly(true));
    EXPECT_TRUE(QzFileSystemItem(QzPath(Win(u"lower.mp3"))).IsReadOnly());
    EXPECT_TRUE(item.SetReadOnly(false));
    EXPECT_FALSE(QzFileSystemItem(QzPath(Win(u"lower.mp3"))).IsReadOnly());
}

class Collect : public QzOSAL::QzFolderWalkCallback
{
public:
    explicit Collect(size_t stopAfter = 1000) : m_stopAfter(stopAfter) {}
    void OnEntry(const QzFileFind& finder, bool& continueWalk) override
    {
        if (finder.GetItem().IsDotEntry())
            return;
        paths.push_back(finder.GetItem().GetPath().GetPath().ToUtf8());
        if (paths.size() >= m_stopAfter)
            continueWalk = false;
    }
    std::vector<std::string> paths;

private:
    size_t m_stopAfter;
};

TEST_F(FileSearch, WalkerVisitsTheTreeAndStopsOnRequest)
{
    // A link back up the tree must not make the walk endless.
    ASSERT_EQ(symlink("..", (m_host + "/Sub/loop").c_str()), 0);
    Collect all;
    QzFolderWalker walker(&all);
    EXPECT_TRUE(walker.Run(m_folder, u"*", true));
    auto has = [&](const char16_t* relative) {
        const std::string p = Win(relative).ToUtf8();
        return std::find(all.paths.begin(), all.paths.end(), p) != all.paths.end();
    };
    EXPECT_TRUE(has(u"Sub\\Deeper\\deepest.mp3"));
    EXPECT_TRUE(has(u"Sub\\deep.mp3"));
    EXPECT_TRUE(has(u"lower.mp3"));
    EXPECT_EQ(all.paths.size(), 10u); // 6 at the top, 3 in Sub (with the link), 1 in Deeper

    Collect three(3);
    QzFolderWalker stopping(&three);
    EXPECT_TRUE(stopping.Run(m_folder, u"*", true));
    EXPECT_EQ(three.paths.size(), 3u);

    // A stop asked for deep down ends the whole walk, not just that folder.
    Collect nine(9);
    EXPECT_TRUE(QzFolderWalker(&nine).Run(m_folder, u"*", true));
    ASSERT_EQ(nine.paths.size(), 9u);
    EXPECT_EQ(nine.paths.back(), Win(u"Sub\\Deeper\\deepest.mp3").ToUtf8());

    Collect flat;
    EXPECT_TRUE(QzFolderWalker(&flat).Run(m_folder, u"*", false));
    EXPECT_EQ(flat.paths.size(), 6u);

    EXPECT_FALSE(QzFolderWalker(nullptr).Run(m_folder, u"*", true));
    EXPECT_FALSE(QzFolderWalker(&flat).Run(Win(u"NoSuchFolder\\"), u"*", true));
}
} // namespace
