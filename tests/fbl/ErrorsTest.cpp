// Exception texts and the status vector's readable text.
#include <cstring>
#include <sstream>

#include "fbl/Errors.h"
#include "tests/fbl/FakeClientSupport.h"

namespace fbltest {
namespace {

using fbl_internals::ExceptionHelper;
using fbl_internals::ExceptionImpl;
using fbl_internals::StatusVector;

TEST(ExceptionText, LinesAppearOnlyForWhatIsGiven)
{
    struct Case { const char* context; const char* message; const char* text; } cases[] = {
        {"Database::Connect", "Database is already connected.",
         "*** FBL::Exception ***\nContext: Database::Connect\nMessage: Database is already connected.\n\n"},
        {"Transaction::Commit", nullptr, "*** FBL::Exception ***\nContext: Transaction::Commit\n\n"},
        {"", "only a message", "*** FBL::Exception ***\nMessage: only a message\n\n"},
        {nullptr, "", "*** FBL::Exception ***\n\n"},
    };
    for (const auto& c : cases)
    {
        ExceptionImpl e(c.context, c.message == nullptr ? nullptr : "%s", c.message);
        EXPECT_EQ(Utf8(e.ErrorMessage()), c.text);
        EXPECT_EQ(Utf8(e.Origin()), c.context == nullptr ? "" : c.context);
        EXPECT_EQ(e.EngineCode(), 0);
        EXPECT_EQ(e.SqlCode(), 0);
    }
}

TEST(ExceptionText, FormatsArgumentsAndCutsLongMessages)
{
    ExceptionImpl formatted("Database::Connect", "Unsupported Server : wrong ODS version (%d), at least '10' required.", 9);
    EXPECT_EQ(Utf8(formatted.ErrorMessage()),
              "*** FBL::Exception ***\nContext: Database::Connect\n"
              "Message: Unsupported Server : wrong ODS version (9), at least '10' required.\n\n");

    std::string huge(5000, 'x');
    ExceptionHelper cut("C", "%s", huge.c_str());
    EXPECT_EQ(Utf8(cut.ErrorMessage()), "*** FBL::Exception ***\nContext: C\nMessage: " + std::string(1023, 'x') + "\n\n");
    EXPECT_EQ(cut.EngineCode(), 0);
    EXPECT_EQ(cut.SqlCode(), 0);
}

TEST(ExceptionText, StreamsOriginThenMessage)
{
    ExceptionImpl e("Blob::Write", "Invalid segment size (max 64Kb-1)");
    std::ostringstream out;
    out << static_cast<const FBL::Exception&>(e);
    EXPECT_EQ(out.str(), "Blob::Write :\n*** FBL::Exception ***\nContext: Blob::Write\n"
                         "Message: Invalid segment size (max 64Kb-1)\n\n");
}

TEST(ExceptionText, TextFormKeepsTextAsOriginOnly)
{
    ExceptionImpl e = ExceptionImpl::FromText(CWideString(u"\nCould not load dll from x Last Error :y"));
    EXPECT_EQ(Utf8(e.Origin()), "\nCould not load dll from x Last Error :y");
    EXPECT_EQ(Utf8(e.ErrorMessage()), "");
}

class StatusVectorTest : public FakeTest
{
protected:
    // A vector as the client library leaves it after a failure.
    StatusVector Failed(std::vector<long> codes)
    {
        StatusVector status;
        ISC_STATUS* w = status.Self();
        size_t i = 0;
        for (long code : codes)
        {
            w[i++] = isc_arg_gds;
            w[i++] = code;
        }
        w[i] = isc_arg_end;
        return status;
    }
};

TEST_F(StatusVectorTest, EngineErrorCarriesCodesAndEngineText)
{
    Fake().sqlCode = -902;
    Fake().sqlText = "Unsuccessful execution caused by a system error.";
    Fake().messages = {{335544344, "I/O error during \"open\""}, {335544734, "Error while trying to open file"}};
    StatusVector status = Failed({335544344, 335544734});
    ExceptionImpl e(Impl(), status, "Database::Connect", "isc_attach_database failed");
    EXPECT_EQ(e.EngineCode(), 335544344);
    EXPECT_EQ(e.SqlCode(), -902);
    EXPECT_EQ(Utf8(e.ErrorMessage()),
              "*** FBL::Exception ***\nContext: Database::Connect\nMessage: isc_attach_database failed\n\n"
              "SQL Message : -902\nUnsuccessful execution caused by a system error.\n\n"
              "Engine Code    : 335544344\n"
              "Engine Message :\nI/O error during \"open\"\nError while trying to open file\n");
}

TEST_F(StatusVectorTest, NoSqlBlockWhenSqlCodeIsMinus999)
{
    Fake().sqlCode = -999;
    StatusVector status = Failed({335544721});
    std::string text = status.ErrorText(Impl()).ToUtf8();
    EXPECT_EQ(text, "Engine Code    : 335544721\nEngine Message :\nengine message 335544721\n");
    EXPECT_EQ(Fake().CountOf("isc_sql_interprete"), 0);
}

TEST_F(StatusVectorTest, TextIsBuiltOnceAndNotCopied)
{
    StatusVector status = Failed({335544472});
    EXPECT_TRUE(status.Errors());
    EXPECT_EQ(status.EngineCode(), 335544472);
    std::string first = status.ErrorText(Impl()).ToUtf8();
    int calls = Fake().CountOf("fb_interpret");
    EXPECT_EQ(status.ErrorText(Impl()).ToUtf8(), first);
    EXPECT_EQ(Fake().CountOf("fb_interpret"), calls);

    StatusVector copy(status);
    EXPECT_FALSE(copy.HasText());
    EXPECT_EQ(copy.EngineCode(), 335544472);
    EXPECT_EQ(std::memcmp(copy.Words(), status.Words(), sizeof(ISC_STATUS) * ISC_STATUS_LENGTH), 0);

    status.Reset();
    EXPECT_FALSE(status.Errors());
    EXPECT_EQ(status.EngineCode(), 0);
}

TEST_F(StatusVectorTest, NonAsciiEngineTextIsDecodedAsUtf8)
{
    Fake().messages = {{335544344, "Datei \xC3\xBC" "ber\xE2\x82\xAC"}};
    StatusVector status = Failed({335544344});
    CWideString text = status.ErrorText(Impl());
    EXPECT_NE(text.Find(u"Datei über€"), -1);
}

}  // namespace
}  // namespace fbltest
