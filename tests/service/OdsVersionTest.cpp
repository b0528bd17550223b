// Reading a database file's on-disk structure with the statistics tool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Processes.h"
#include "service/TELUCore.h"
#include "tests/support/FirebirdFixture.h"

namespace {

std::string Script(const std::string& folder, const std::string& name, const std::string& body)
{
    const std::string path = folder + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

// Processes whose command line names the file.
int ProcessesRunning(const std::string& file)
{
    int count = 0;
    for (const platform::ProcessEntry& entry : platform::SnapshotProcesses())
    {
        // A process that ends between the open and the read fails the read
        // (ESRCH): it runs no more, and is not counted.
        std::string line;
        try
        {
            std::ifstream in("/proc/" + std::to_string(entry.pid) + "/cmdline");
            line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        catch (const std::ios_base::failure&)
        {
            continue;
        }
        if (line.find(file) != std::string::npos)
            ++count;
    }
    return count;
}

}  // namespace

TEST(OdsVersion, RealToolReadsTheCurrentStructure)
{
    // Made by the engine in this process's own right: the shared server's
    // administrator password is the library's once a suite before this one
    // has logged the library in on it.
    const std::string database = telu::test::MakeTempFolder("ods") + "/current.fdb";
    const telu::test::ProgramResult created = telu::test::RunProgram(
        {"/usr/bin/isql-fb", "-q"}, "create database '" + database + "';\n", {"LANG=C.UTF-8"});
    ASSERT_TRUE(std::filesystem::exists(database)) << created.output;
    int32_t ods = 0;
    EXPECT_TRUE(telu::GetOdsVersion(database, ods, "/usr/bin/fbstat"));
    EXPECT_EQ(ods, 12);
    EXPECT_EQ(telu::StatToolPath(), "/usr/bin/fbstat") << "no gstat beside the test program";

    ods = 0;
    EXPECT_FALSE(telu::GetOdsVersion(database + ".missing", ods, "/usr/bin/fbstat"));
    EXPECT_FALSE(telu::GetOdsVersion(database, ods, "/nonexistent/gstat"));
}

TEST(OdsVersion, CannedToolsAnswerOnlyOneToNinetyNine)
{
    const std::string folder = telu::test::MakeTempFolder("canned");
    struct Case
    {
        std::string body;
        bool ok;
        int32_t ods;
    };
    const Case cases[] = {
        {"echo 'Database header page information:'; printf '\\tODS version\\t\\t12.0\\n'", true, 12},
        {"echo 'ODS version 10.1'", true, 10},
        {"echo 'ODS version 99'", true, 99},
        {"true", false, 0},
        {"echo 'ODS version 100'", false, 100},
        {"echo 'ODS version 0'", false, 0},
        {"echo 'ODS version abc'", false, 0},
        {"echo 'Wrong ODS version, expected 12, encountered 11'", false, 0},
        // The number counts only within the first 50000 bytes.
        {"head -c 60000 /dev/zero | tr '\\0' x; echo 'ODS version 12'", false, 0},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string tool = Script(folder, "tool" + std::to_string(n++), c.body);
        int32_t ods = 0;
        EXPECT_EQ(telu::GetOdsVersion("/x/brenvo.fdb", ods, tool), c.ok) << c.body;
        if (c.ods != 0)
        {
            EXPECT_EQ(ods, c.ods) << c.body;
        }
    }
}

TEST(OdsVersion, HangingToolIsKilledAtTheLimit)
{
    const std::string folder = telu::test::MakeTempFolder("hang");
    // One tool keeps its output open, one closes it and goes on, one leaves
    // a child of its own running.
    for (const std::string& body : {std::string("while :; do sleep 0.05; done"),
                                    std::string("echo 'ODS version 12'; exec >&-; while :; do sleep 0.05; done"),
                                    std::string("(while :; do sleep 0.05; done) & while :; do sleep 0.05; done")})
    {
        const std::string tool = Script(folder, "hang" + std::to_string(body.size()), body);
        // The tool runs through the descriptor it was judged by: its command
        // line names the database, not always the tool's path.
        const std::string database = folder + "/hang" + std::to_string(body.size()) + ".fdb";
        int32_t ods = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(telu::GetOdsVersion(database, ods, tool, std::chrono::milliseconds(400)));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(400));
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_EQ(ProcessesRunning(database), 0) << "the tool was killed and reaped";
    }
}
