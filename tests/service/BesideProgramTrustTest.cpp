// Files root loads or runs beside its program (the conversion library, the
// statistics tool, the program a service record names) are trusted only as
// the program image is: one of another account, one its group may write and
// one reached through a link of another account are each refused with one
// line, and nothing of them is loaded or run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "qzdba/connection/DBAccessMap.h"
#include "service/Conversion.h"
#include "service/TELUCore.h"
#include "tests/service/ProgramSupport.h"
#include "tests/support/LocalGroupSupport.h"

namespace {

enum class Fault
{
    eNone,
    eOwnedByAnother,
    eGroupWritable,
    eBehindAnothersLink,
};

// The file `name` (a copy of `source`, mode `mode`) in a folder of root's
// under `base`, with `fault` done to it: the path to reach it and why it is
// refused (empty when sound).
struct Placed
{
    std::string folder;
    std::string file;
    std::string why;
};

Placed Place(const std::string& base, const std::string& name, const std::string& source, mode_t mode, Fault fault,
             const telu::test::Account& other)
{
    const std::string real = base + "/real";
    EXPECT_EQ(::mkdir(real.c_str(), 0755), 0);
    Placed placed{real, real + "/" + name, ""};
    std::filesystem::copy_file(source, placed.file);
    EXPECT_EQ(::chmod(placed.file.c_str(), mode), 0);
    const std::string uid = std::to_string(other.uid);
    switch (fault)
    {
    case Fault::eNone:
        break;
    case Fault::eOwnedByAnother:
        EXPECT_EQ(::chown(placed.file.c_str(), other.uid, other.gid), 0);
        placed.why = placed.file + " belongs to the account nobody (" + uid + "), not root";
        break;
    case Fault::eGroupWritable:
    {
        EXPECT_EQ(::chmod(placed.file.c_str(), mode | S_IWGRP), 0);
        struct stat st{};
        EXPECT_EQ(::lstat(placed.file.c_str(), &st), 0);
        char octal[16];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode | S_IWGRP));
        placed.why = placed.file + " is writable by the group gid " + std::to_string(st.st_gid) + " (mode " + octal + ")";
        break;
    }
    case Fault::eBehindAnothersLink:
    {
        const std::string link = base + "/via";
        EXPECT_EQ(::symlink(real.c_str(), link.c_str()), 0);
        EXPECT_EQ(::lchown(link.c_str(), other.uid, other.gid), 0);
        placed.folder = link;
        placed.file = link + "/" + name;
        placed.why = link + " is a link of the account nobody (" + uid + "), not root";
        break;
    }
    }
    return placed;
}

const char* FaultName(Fault fault)
{
    switch (fault)
    {
    case Fault::eNone:
        return "sound";
    case Fault::eOwnedByAnother:
        return "owned by another account";
    case Fault::eGroupWritable:
        return "group-writable";
    case Fault::eBehindAnothersLink:
        return "behind another account's link";
    }
    return "";
}

std::string Owner(Fault fault, const telu::test::Account& other)
{
    return fault == Fault::eOwnedByAnother ? "nobody (" + std::to_string(other.uid) + ")" : "root (0)";
}

class BesideProgramTrust : public ::testing::Test
{
protected:
    void SetUp() override
    {
        other = telu::test::Nobody();
        if (!other)
            GTEST_SKIP() << "needs root and the account nobody";
        mark = telu::test::MakeTempFolder("mark") + "/mark";
        previous = platform::SetDiagnosticSink([this](const std::string& line) { lines.push_back(line); });
    }
    void TearDown() override
    {
        if (other)
            platform::SetDiagnosticSink(previous);
    }
    bool Marked() const { return std::filesystem::exists(mark); }

    std::optional<telu::test::Account> other;
    std::string mark;
    std::vector<std::string> lines;
    platform::DiagnosticSink previous;
};

const Fault kFaults[] = {Fault::eNone, Fault::eOwnedByAnother, Fault::eGroupWritable, Fault::eBehindAnothersLink};

TEST_F(BesideProgramTrust, TheConversionLibraryIsLoadedOnlyWhenRootsAllTheWay)
{
    ::setenv("TELU_TEST_LOAD_MARK", mark.c_str(), 1);
    platform::RegKey parent;
    platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(u"SOFTWARE\\BRENVO\\Common\\Database"),
                           platform::KEY_ALL_ACCESS, parent);
    if (parent.IsOpen())
        parent.DeleteTree(u"ConvRollback");
    for (Fault fault : kFaults)
    {
        SCOPED_TRACE(FaultName(fault));
        std::filesystem::remove(mark);
        lines.clear();
        const Placed placed =
            Place(telu::test::MakeTempFolder("library"), "libDrusk.so", MARKER_DRUSK, 0755, fault, *other);
        telu::ConversionEnvironment env;
        env.libraryFolder = placed.folder + "/";
        telu::CConvertFB15toFB21 converter(env);
        const std::string folder = telu::test::MakeTempFolder("conv");
        // The marking library has no login: the conversion fails either way.
        EXPECT_EQ(converter.Convert(CWideString::FromUtf8(folder + "/src.log"),
                                    CWideString::FromUtf8(folder + "/dst.log"), nullptr, false, 4),
                  platform::E_FAIL);
        if (fault == Fault::eNone)
        {
            EXPECT_TRUE(Marked()) << "a sound library loads";
            EXPECT_EQ(converter.LibraryRefusal(), "");
            continue;
        }
        const std::string refusal =
            "library " + placed.file + " of the account " + Owner(fault, *other) + " refused: " + placed.why;
        EXPECT_FALSE(Marked()) << "the refused library was loaded";
        EXPECT_EQ(converter.LibraryRefusal(), refusal);
        EXPECT_EQ(lines, std::vector<std::string>{"security: " + refusal});
    }
    ::unsetenv("TELU_TEST_LOAD_MARK");
    // The conversion logged in to this process's catalogue map: later tests
    // start from none.
    qzdba::CDBAccessMap::LogoutGlobalMap();
}

TEST_F(BesideProgramTrust, TheStatisticsToolRunsOnlyWhenRootsAllTheWay)
{
    const std::string source = telu::test::MakeTempFolder("tool") + "/gstat";
    std::ofstream(source) << "#!/bin/sh\necho ran >>'" << mark << "'\necho 'ODS version 12'\n";
    for (Fault fault : kFaults)
    {
        SCOPED_TRACE(FaultName(fault));
        std::filesystem::remove(mark);
        lines.clear();
        const Placed placed = Place(telu::test::MakeTempFolder("gstat"), "gstat", source, 0755, fault, *other);
        const size_t logged = telutest::ReadWhole(platform::EventLogPath(u"Telu")).size();
        int32_t ods = 0;
        const bool read = telu::GetOdsVersion("/x/brenvo.fdb", ods, placed.file);
        const std::vector<std::string> events = telutest::EventLinesSince(logged, "tool " + placed.file);
        if (fault == Fault::eNone)
        {
            EXPECT_TRUE(read);
            EXPECT_EQ(ods, 12);
            EXPECT_TRUE(Marked()) << "a sound tool runs";
            EXPECT_TRUE(lines.empty());
            EXPECT_TRUE(events.empty()) << ::testing::PrintToString(events);
            continue;
        }
        EXPECT_FALSE(read);
        EXPECT_FALSE(Marked()) << "the refused tool ran";
        const std::string refusal = "tool " + placed.file + " of the account " + Owner(fault, *other) + " refused: " + placed.why;
        EXPECT_EQ(lines, std::vector<std::string>{"security: " + refusal});
        // The event log says it too, once, as a warning.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_NE(events[0].find("\tWarning\t" + refusal), std::string::npos) << events[0];
    }
}

TEST_F(BesideProgramTrust, AServicesProgramIsStartedOnlyWhenRootsAllTheWay)
{
    const std::string source = telu::test::MakeTempFolder("program") + "/telu";
    std::ofstream(source) << "#!/bin/sh\necho ran >>'" << mark << "'\n";
    platform::IServiceControl& scm = platform::ServiceControl();
    const CWideString name = u"TeluBesideTrust";
    for (Fault fault : kFaults)
    {
        if (fault == Fault::eNone)
            continue;  // starting a sound service is the service manager's own tests' work
        SCOPED_TRACE(FaultName(fault));
        lines.clear();
        const Placed placed = Place(telu::test::MakeTempFolder("service"), "telu", source, 0755, fault, *other);
        platform::ServiceConfig config;
        config.binaryPath = CWideString::FromUtf8("\"" + placed.file + "\" /DisableUI");
        config.startType = platform::SERVICE_DEMAND_START;
        ASSERT_EQ(scm.CreateService(name, config), 0u);
        EXPECT_EQ(scm.StartService(name), platform::ERROR_ACCESS_DENIED);
        EXPECT_EQ(scm.DeleteService(name), 0u);
        EXPECT_FALSE(Marked()) << "the refused program ran";
        EXPECT_EQ(lines, std::vector<std::string>{"service manager: TeluBesideTrust: program " + placed.file +
                                                  " refused: " + placed.why});
    }
}

}  // namespace
