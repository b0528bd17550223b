// Making and letting go of the layer's objects on the fake client library:
// the refusals every kind of object makes in the same way.
#include <functional>

#include "fbl/Array.h"
#include "fbl/Blob.h"
#include "fbl/Service.h"
#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "tests/fbl/FakeClientSupport.h"

namespace fbltest {
namespace {

// Release through a holder that does not hold this object, and through an
// empty one: refused, and the holder is left as it was.
template <class I>
void ExpectForeignReleaseRefused(I* object, I* other, const char* context)
{
    I* holder = other;
    EXPECT_EQ(MessageOf([&] { object->Release(holder); }), LogicText(context, "Invalid Release()"));
    EXPECT_EQ(holder, other) << context;
    I* empty = nullptr;
    EXPECT_EQ(MessageOf([&] { object->Release(empty); }), LogicText(context, "Invalid Release()"));
}

TEST_F(FakeTest, ReleaseRefusesAHolderOfAnotherObject)
{
    FBL::Database db = NewDatabase();
    FBL::Database db2 = NewDatabase();
    FBL::Transaction tr = FBL::TransactionFactory(db.intf());
    FBL::Transaction tr2 = FBL::TransactionFactory(db.intf());
    FBL::Service service = gds->ServiceFactory(u"", u"SYSDBA", u"pw");
    FBL::Service service2 = gds->ServiceFactory(u"", u"SYSDBA", u"pw");
    FBL::Statement statement = FBL::StatementFactory(db.intf(), tr.intf());
    FBL::Statement statement2 = FBL::StatementFactory(db.intf(), tr.intf());
    FBL::Blob blob = FBL::BlobFactory(db.intf(), tr.intf());
    FBL::Blob blob2 = FBL::BlobFactory(db.intf(), tr.intf());
    FBL::Array array = FBL::ArrayFactory(db.intf(), tr.intf());
    FBL::Array array2 = FBL::ArrayFactory(db.intf(), tr.intf());

    ExpectForeignReleaseRefused(db.intf(), db2.intf(), "Database::Release");
    ExpectForeignReleaseRefused(tr.intf(), tr2.intf(), "Transaction::Release");
    ExpectForeignReleaseRefused(service.intf(), service2.intf(), "Service::Release");
    ExpectForeignReleaseRefused(statement.intf(), statement2.intf(), "Statement::Release");
    ExpectForeignReleaseRefused(blob.intf(), blob2.intf(), "Blob::Release");
    ExpectForeignReleaseRefused(array.intf(), array2.intf(), "Array::Release");
    EXPECT_TRUE(Fake().Names().empty());
}

TEST_F(FakeTest, FactoriesRefuseAMissingDatabase)
{
    struct Case { const char* context; const char* message; std::function<void()> make; } cases[] = {
        {"Statement::AttachDatabase", "Can't attach a 0 IDatabase object.",
         [] { FBL::Statement s = FBL::StatementFactory(nullptr, nullptr); }},
        {"Blob::AttachDatabase", "Can't attach a 0 Database object.",
         [] { FBL::Blob b = FBL::BlobFactory(nullptr, nullptr); }},
        {"Array::AttachDatabase", "Can't attach a 0 Database object.",
         [] { FBL::Array a = FBL::ArrayFactory(nullptr, nullptr); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageOf(c.make), LogicText(c.context, c.message));

    // Without a transaction the objects are made and know only the database.
    FBL::Database db = NewDatabase();
    FBL::Blob blob = FBL::BlobFactory(db.intf(), nullptr);
    EXPECT_EQ(blob->GetDatabase(), db.intf());
    EXPECT_EQ(MessageOf([&] { blob->GetTransaction(); }),
              LogicText("Blob::GetTransaction", "No Transaction is attached."));
    FBL::Array array = FBL::ArrayFactory(db.intf(), nullptr);
    EXPECT_EQ(array->Database(), db.intf());
    EXPECT_EQ(MessageOf([&] { array->Transaction(); }), LogicText("Array::Transaction", "No Transaction is attached."));
    FBL::Statement statement = FBL::StatementFactory(db.intf(), nullptr);
    EXPECT_EQ(statement->Database(), db.intf());
    EXPECT_EQ(statement->Transaction(), nullptr);
}

}  // namespace
}  // namespace fbltest
