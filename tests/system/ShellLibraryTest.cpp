#include "system/FileSystemItem.h"
#include "platform/FileSystem.h"
#include "platform/ShellLibrary.h"
#include "platform/StateRoot.h"
#include "tests/foundation/TextPrinters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using QzOSAL::QzFileSystemItem;
using QzOSAL::QzPath;

namespace
{
// The user's data folder points into the test's own folder while it runs.
class ShellLibraries : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_root = platform::StateRoot() + "/shell-libraries";
        std::filesystem::remove_all(m_root);
        m_libraries = m_root + "/data/Microsoft/Windows/Libraries";
        std::filesystem::create_directories(m_libraries);
        std::filesystem::create_directories(m_root + "/Music");
        std::filesystem::create_directories(m_root + "/Videos");
        std::ofstream(m_root + "/song.mp3") << "x";
        if (const char* old = getenv("XDG_DATA_HOME"))
            m_oldData = old;
        setenv("XDG_DATA_HOME", (m_root + "/data").c_str(), 1);
    }
    void TearDown() override
    {
        if (m_oldData)
            setenv("XDG_DATA_HOME", m_oldData->c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        std::filesystem::remove_all(m_root);
    }

    CWideString Win(const std::string& host) const
    {
        CWideString w;
        EXPECT_EQ(platform::HostToWindowsPath(host, w), 0u) << host;
        return w;
    }
    QzPath Folder(const char* name) const
    {
        CWideString w = Win(m_root + "/" + name);
        QzPath::AddBackslash(w);
        return QzPath(w);
    }
    std::string MakeLibrary(const std::string& name, const std::string& content = "[ShellLibrary]\n") const
    {
        const std::string path = m_libraries + "/" + name;
        std::ofstream(path) << content;
        return path;
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string m_root;
    std::string m_libraries;
    std::optional<std::string> m_oldData;
};

TEST_F(ShellLibraries, AreTheLibraryFilesOfTheUsersDataFolderInSearchOrder)
{
    MakeLibrary("Music.library-ms");
    MakeLibrary("Documents.library-ms");
    std::ofstream(m_libraries + "/notes.txt") << "x";
    std::filesystem::create_directories(m_libraries + "/Folder.library-ms");

    std::vector<QzFileSystemItem> items;
    QzOSAL::ListShellLibraries(items);
    std::vector<std::string> names;
    for (const QzFileSystemItem& item : items)
    {
        EXPECT_TRUE(item.Exists());
        names.push_back(item.GetPath().GetPath().ToUtf8());
    }
    EXPECT_EQ(names, (std::vector<std::string>{Win(m_libraries + "/Documents.library-ms").ToUtf8(),
                                               Win(m_libraries + "/Music.library-ms").ToUtf8()}));

    std::filesystem::remove_all(m_root + "/data/Microsoft");
    QzOSAL::ListShellLibraries(items);
    EXPECT_TRUE(items.empty());
}

TEST_F(ShellLibraries, KeepTheirFoldersInOrderOnceEach)
{
    const std::string file = MakeLibrary("Media.library-ms");
    const QzFileSystemItem library(QzPath(Win(file)));
    const std::string music = Win(m_root + "/Music").ToUtf8();
    const std::string videos = Win(m_root + "/Videos").ToUtf8();

    EXPECT_TRUE(library.AddFolderToLibrary(Folder("Videos")));
    EXPECT_TRUE(library.AddFolderToLibrary(Folder("Music")));
    EXPECT_EQ(Read(file), "[ShellLibrary]\n" + videos + "\n" + music + "\n");

    // The same folder written another way is not listed twice.
    CWideString again = Win(m_root + "/VIDEOS/../Videos");
    QzPath::AddBackslash(again);
    EXPECT_TRUE(library.AddFolderToLibrary(QzPath(again)));
    EXPECT_EQ(Read(file), "[ShellLibrary]\n" + videos + "\n" + music + "\n");

    EXPECT_TRUE(library.RemoveFolderFromLibrary(Folder("Videos")));
    EXPECT_EQ(Read(file), "[ShellLibrary]\n" + music + "\n");
    EXPECT_FALSE(library.RemoveFolderFromLibrary(Folder("Videos")));
    EXPECT_EQ(Read(file), "[ShellLibrary]\n" + music + "\n");
}

TEST_F(ShellLibraries, RefuseWhatIsNoFolderOrNoLibraryAndChangeNothing)
{
    const std::string file = MakeLibrary("Media.library-ms");
    const std::string notLibrary = MakeLibrary("Plain.library-ms", "just text\n");
    const QzFileSystemItem library(QzPath(Win(file)));

    struct Case
    {
        const char* what;
        QzFileSystemItem item;
        QzPath folder;
    };
    const Case cases[] = {
        {"a file path, not a folder path", library, QzPath(Win(m_root + "/Music"))},
        {"a file given as a folder", library, Folder("song.mp3")},
        {"a folder that does not exist", library, Folder("Gone")},
        {"a file that is no library", QzFileSystemItem(QzPath(Win(notLibrary))), Folder("Music")},
        {"a library that does not exist", QzFileSystemItem(QzPath(Win(m_libraries + "/None.library-ms"))),
         Folder("Music")},
        {"a folder as the library", QzFileSystemItem(Folder("Videos")), Folder("Music")},
    };
    for (const Case& c : cases)
    {
        EXPECT_FALSE(c.item.AddFolderToLibrary(c.folder)) << c.what;
        EXPECT_FALSE(c.item.RemoveFolderFromLibrary(c.folder)) << c.what;
    }
    EXPECT_EQ(Read(file), "[ShellLibrary]\n");
    EXPECT_EQ(Read(notLibrary), "just text\n");
    EXPECT_FALSE(std::filesystem::exists(m_libraries + "/None.library-ms"));
}

TEST_F(ShellLibraries, ShowTheirNameWithoutTheFileEnding)
{
    const std::string file = MakeLibrary("My Music.library-ms");
    struct Case
    {
        QzPath path;
        const char* shown;
    };
    const Case cases[] = {
        {QzPath(Win(file)), "My Music"},
        {Folder("Videos"), "Videos"},
        {QzPath(Win(m_root + "/song.mp3")), "song.mp3"},
        {QzPath(Win(m_root + "/missing.mp3")), ""},
    };
    for (const Case& c : cases)
    {
        CWideString shown(u"left over");
        QzFileSystemItem(c.path).GetDisplayName(shown);
        EXPECT_EQ(shown.ToUtf8(), c.shown) << c.path.GetPath().ToUtf8();
    }
    platform::ShellItem item;
    EXPECT_TRUE(QzOSAL::CreateShellItem(QzPath(Win(file)), item));
    EXPECT_FALSE(QzOSAL::CreateShellItem(QzPath(Win(m_root + "/missing.mp3")), item));
}
} // namespace
