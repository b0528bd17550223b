// The small record files that tell a later process what a step left half
// done: their content is the old one or the new one, whatever happens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ServerFolder.h"
#include "tests/support/FirebirdFixture.h"

namespace fs = std::filesystem;

namespace {

std::string Content(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(RecordFile, AProcessDyingInTheMiddleOfARewriteLeavesTheOldContent)
{
    const std::string folder = telu::test::MakeTempFolder("record");
    const std::string path = folder + "/step.rec";
    int fd = platform::OpenRecordFile(path, true);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(platform::LockRecordFile(fd));
    ASSERT_TRUE(platform::WriteRecordFile(fd, path, "restoring\ntelu=0\n"));
    platform::CloseRecordFile(fd);

    // The writer may write 4 bytes and dies at the fifth.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        int own = platform::OpenRecordFile(path, false);
        struct rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        platform::WriteRecordFile(own, path, "restored\ntelu=1\n");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was to die in the middle";
    EXPECT_EQ(Content(path), "restoring\ntelu=0\n");

    // The next rewrite takes the place of what the dead one left; the lock
    // comes with the new content.
    fd = platform::OpenRecordFile(path, false);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(platform::LockRecordFile(fd));
    const int stale = platform::OpenRecordFile(path, false);
    ASSERT_GE(stale, 0);
    ASSERT_TRUE(platform::WriteRecordFile(fd, path, "restored\ntelu=1\n"));
    // One opened before the rewrite knows to open the record again.
    EXPECT_TRUE(platform::IsReplacedRecordFile(stale));
    EXPECT_FALSE(platform::IsReplacedRecordFile(fd));
    platform::CloseRecordFile(stale);
    EXPECT_EQ(platform::ReadRecordFile(fd), "restored\ntelu=1\n");
    EXPECT_EQ(Content(path), "restored\ntelu=1\n");
    const int other = platform::OpenRecordFile(path, false);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(platform::LockRecordFile(other)) << "the rewritten record is no longer held";
    platform::CloseRecordFile(other);
    platform::CloseRecordFile(fd);

    std::ofstream(path + ".new") << "rest";
    EXPECT_TRUE(platform::RemoveRecordFile(path));
    EXPECT_TRUE(fs::is_empty(folder));
}
