// Blobs against the real server: segments, ids through statements, and the
// state rules of reading and writing.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "fbl/Blob.h"
#include "fbl/BlobImpl.h"
#include "tests/fbl/StatementFixture.h"

namespace fbltest {
namespace {

class BlobTest : public DatabaseTest
{
protected:
    static void SetUpTestSuite()
    {
        Ddl(Connect(), {u"RECREATE TABLE T_BLOBS (C_ID INTEGER NOT NULL PRIMARY KEY, C_DATA BLOB SUB_TYPE 0)"});
    }

    FBL::Blob NewBlob() { return FBL::Blob(FBL::BlobFactory(db.intf(), tx.intf())); }

    // Writes the bytes in segments of the given size and stores the blob in a new row.
    void Store(int id, const std::vector<unsigned char>& bytes, int segment)
    {
        FBL::Blob blob = NewBlob();
        blob->Create();
        for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(segment))
            blob->Write(bytes.data() + at, static_cast<int>(std::min<size_t>(segment, bytes.size() - at)));
        blob->Close();
        FBL::Statement insert = NewStatement(u"INSERT INTO T_BLOBS (C_ID, C_DATA) VALUES (?, ?)");
        insert->Set(1, int32_t{id});
        insert->Set(2, blob);
        insert->Execute();
    }

    // The stored blob, opened for reading.
    FBL::Blob Load(int id)
    {
        FBL::Statement select = NewStatement(u"SELECT C_DATA FROM T_BLOBS WHERE C_ID = ?");
        select->Set(1, int32_t{id});
        select->Execute();
        EXPECT_TRUE(select->Fetch());
        FBL::Blob blob = NewBlob();
        EXPECT_FALSE(select->Get(1, blob));
        blob->Open();
        return blob;
    }

    static std::vector<unsigned char> RandomBytes(size_t n)
    {
        std::mt19937 random(8);
        std::vector<unsigned char> bytes(n);
        for (auto& b : bytes)
            b = static_cast<unsigned char>(random());
        return bytes;
    }
};

TEST_F(BlobTest, OneMegabyteReadsBackByteForByte)
{
    const std::vector<unsigned char> bytes = RandomBytes(1 << 20);
    Store(1, bytes, fbl_internals::BlobImpl::MaxSegment);

    FBL::Blob blob = Load(1);
    int total = 0, largest = 0, segments = 0;
    blob->GetInfo(&total, &largest, &segments);
    EXPECT_EQ(total, 1 << 20);
    EXPECT_EQ(largest, 65535);
    EXPECT_EQ(segments, (1 << 20) / 65535 + 1);

    std::vector<unsigned char> back;
    std::vector<unsigned char> buffer(65535);
    for (int n; (n = blob->Read(buffer.data(), static_cast<int>(buffer.size()))) > 0;)
        back.insert(back.end(), buffer.begin(), buffer.begin() + n);
    EXPECT_EQ(back.size(), bytes.size());
    EXPECT_TRUE(back == bytes);
    EXPECT_EQ(blob->Read(buffer.data(), 1), 0) << "past the end stays at 0";
    blob->Close();
}

TEST_F(BlobTest, AShortBufferContinuesTheSegment)
{
    std::vector<unsigned char> bytes(1000);
    std::iota(bytes.begin(), bytes.end(), 0);
    Store(2, bytes, 1000);

    FBL::Blob blob = Load(2);
    std::vector<unsigned char> back;
    unsigned char buffer[300];
    std::vector<int> reads;
    for (int n; (n = blob->Read(buffer, sizeof buffer)) > 0;)
    {
        reads.push_back(n);
        back.insert(back.end(), buffer, buffer + n);
    }
    EXPECT_EQ(reads, (std::vector<int>{300, 300, 300, 100}));
    EXPECT_TRUE(back == bytes);
}

TEST_F(BlobTest, SegmentSizesOutsideOneTo65535AreRefused)
{
    FBL::Blob blob = NewBlob();
    blob->Create();
    std::vector<unsigned char> buffer(65536, 'x');
    EXPECT_EQ(FailureOf([&] { blob->Write(buffer.data(), 0); }), "Invalid segment size (max 64Kb-1)");
    EXPECT_EQ(FailureOf([&] { blob->Write(buffer.data(), 65536); }), "Invalid segment size (max 64Kb-1)");
    EXPECT_EQ(FailureOf([&] { blob->Write(buffer.data(), 65535); }), "");
    blob->Close();

    FBL::Blob reader = NewBlob();
    ISC_QUAD id{};
    static_cast<fbl_internals::BlobImpl*>(blob.intf())->GetId(&id);
    static_cast<fbl_internals::BlobImpl*>(reader.intf())->SetId(&id);
    reader->Open();
    EXPECT_EQ(FailureOf([&] { reader->Read(buffer.data(), 0); }), "Invalid segment size (max 64Kb-1)");
    EXPECT_EQ(FailureOf([&] { reader->Read(buffer.data(), 65536); }), "Invalid segment size (max 64Kb-1)");
    EXPECT_EQ(reader->Read(buffer.data(), 65535), 65535);
}

TEST_F(BlobTest, ReadingAndWritingKeepToTheirModes)
{
    Store(3, {1, 2, 3}, 3);
    FBL::Blob reader = Load(3);
    auto* impl = static_cast<fbl_internals::BlobImpl*>(reader.intf());
    unsigned char byte = 0;
    ISC_QUAD id{};
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"Can't write to Blob opened for read", [&] { reader->Write(&byte, 1); }},
        {"Can't cancel a Blob opened for read", [&] { reader->Cancel(); }},
        {"Blob already opened.", [&] { reader->Open(); }},
        {"Blob already opened.", [&] { reader->Create(); }},
        {"Can't get Id on an opened BlobImpl.", [&] { impl->GetId(&id); }},
        {"Can't set Id on an opened BlobImpl.", [&] { impl->SetId(&id); }},
    };
    for (const auto& [message, call] : cases)
        EXPECT_EQ(FailureOf(call), message);
    reader->Close();
    EXPECT_EQ(FailureOf([&] { impl->GetId(&id); }), "Can only get Id of a newly created Blob.");
    EXPECT_EQ(FailureOf([&] { reader->Close(); }), "The Blob is not opened");
    EXPECT_EQ(FailureOf([&] { reader->Read(&byte, 1); }), "The Blob is not opened");

    FBL::Blob writer = NewBlob();
    EXPECT_EQ(FailureOf([&] { writer->Open(); }), "Blob Id is not assigned.");
    writer->Create();
    EXPECT_EQ(FailureOf([&] { writer->Read(&byte, 1); }), "Can't read from Blob opened for write");
    writer->Write(&byte, 1);
    writer->Cancel();
    EXPECT_EQ(FailureOf([&] { writer->Open(); }), "Blob Id is not assigned.");

    FBL::Blob unattached(FBL::BlobFactory(db.intf(), nullptr));
    EXPECT_EQ(FailureOf([&] { unattached->Create(); }), "No Transaction is attached.");
    EXPECT_EQ(FailureOf([&] { unattached->GetTransaction(); }), "No Transaction is attached.");
}

TEST_F(BlobTest, AStatementTakesOnlyABlobOfItsOwnTransaction)
{
    FBL::Transaction other(FBL::TransactionFactory(db.intf()));
    other->Start();
    FBL::Blob foreign(FBL::BlobFactory(db.intf(), other.intf()));
    foreign->Create();
    foreign->Close();
    FBL::Statement insert = NewStatement(u"INSERT INTO T_BLOBS (C_ID, C_DATA) VALUES (4, ?)");
    EXPECT_EQ(FailureOf([&] { insert->Set(1, foreign); }), "IBlob and Statement attached to different transactions");
    other->Rollback();
}

TEST_F(BlobTest, RollingBackWhileWritingLeavesNoDanglingHandle)
{
    FBL::Blob blob = NewBlob();
    blob->Create();
    unsigned char byte = 1;
    blob->Write(&byte, 1);
    tx.Clear();  // destroys the transaction: it rolls back and detaches the blob
    EXPECT_EQ(FailureOf([&] { blob->GetTransaction(); }), "No Transaction is attached.");
    EXPECT_EQ(FailureOf([&] { blob->Write(&byte, 1); }), "The Blob is not opened");
}

}  // namespace
}  // namespace fbltest
