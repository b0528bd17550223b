// Column ids: the public set, select lists, joins and positions.
#include <gtest/gtest.h>

#include <stdexcept>

#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/schema/ColumnIDs.h"
#include "qzdba/schema/DBDesign.h"
#include "tests/qzdba/DesignFixture.h"

using namespace qzdba;

namespace {

struct Catalogue
{
    Catalogue() : connection(new CDBAccess(&design)) { connection->AddRef(); }
    ~Catalogue() { connection->Release(); }
    CDBDesign design;
    CDBAccess* connection;
};

Catalogue& Design()
{
    static Catalogue catalogue;
    return catalogue;
}

CColumnIDs Ids(std::initializer_list<int> ids)
{
    CColumnIDs set(Design().connection);
    for (int id : ids)
        set.Add(static_cast<TInternColumnID>(id));
    return set;
}

std::string SelectList(const CColumnIDs& ids, int stat = qzdbstatNone)
{
    CWideString out;
    ids.GetColumnString(out, stat);
    return out.ToUtf8();
}

std::string Joins(const CColumnIDs& ids, std::set<const char16_t*>* written = nullptr)
{
    CWideString out;
    ids.GetJoinString(out, written);
    return out.ToUtf8();
}

const char kFilenameJoin[] = " LEFT JOIN T_Filename ON T_Filename.C_FilenameID=C_RefFilenameID ";
const char kDirectoryJoin[] = " LEFT JOIN T_Directory ON T_Directory.C_DirectoryID=C_RefDirectoryID ";
const char kVolumeJoin[] = " LEFT JOIN T_Volume ON T_Volume.C_VolumeID=C_RefVolumeID ";

}  // namespace

TEST(ColumnIDs, SelectListsJoinsAndPositions)
{
    struct Case
    {
        std::initializer_list<int> ids;
        int stat;
        std::string select;
        std::string joins;
    };
    const Case cases[] = {
        {{0, 4, 5}, qzdbstatNone, "C_FileID,C_Filename,C_Directory", std::string(kFilenameJoin).append(kDirectoryJoin)},
        {{7}, qzdbstatNone, "C_VolumeName", std::string(kDirectoryJoin).append(kVolumeJoin)},
        {{6, 3}, qzdbstatNone, "C_RefVolumeID,C_Drive", std::string(kDirectoryJoin).append(kVolumeJoin)},
        {{11}, qzdbstatSum, "SUM(C_Filesize)", ""},
        {{11, 25}, qzdbstatMax, "MAX(C_Filesize),MAX(C_LastWriteTime)", ""},
        {{31}, qzdbstatMin, "MIN(C_UsageCounter)", ""},
        {{19}, qzdbstatAvg, "AVG(C_Tempo)", " LEFT JOIN T_StreamInfo ON T_StreamInfo.C_RefFileID=C_FileID"},
        {{82, 83}, qzdbstatNone, "C_UsageType,C_UsageFlags", ""},
        {{}, 9, "", ""},  // an empty set writes nothing, whatever the kind
    };
    for (const Case& c : cases)
    {
        CColumnIDs ids = Ids(c.ids);
        EXPECT_EQ(SelectList(ids, c.stat), c.select);
        EXPECT_EQ(Joins(ids), c.joins);
    }

    CColumnIDs ids = Ids({5, 0, 4});
    EXPECT_EQ(ids.GetPosition(qzdbcolFileID), 1);
    EXPECT_EQ(ids.GetPosition(qzdbcolFilename), 2);
    EXPECT_EQ(ids.GetPosition(qzdbcolDirectory), 3);
    EXPECT_EQ(ids.GetPosition(qzdbcolVolumeName), 255);
    // A change of the set rebuilds the positions.
    ids.Add(qzdbcolRefFilenameID);
    EXPECT_EQ(ids.GetPosition(qzdbcolFilename), 3);
    CColumnIDs copy(ids);
    EXPECT_EQ(copy.GetPosition(qzdbcolDirectory), 4);
}

TEST(ColumnIDs, JoinsAlreadyWrittenAreNotRepeated)
{
    std::set<const char16_t*> written;
    CColumnIDs directory = Ids({5});
    EXPECT_EQ(Joins(directory, &written), kDirectoryJoin);
    CColumnIDs volume = Ids({7, 9});
    EXPECT_EQ(Joins(volume, &written), kVolumeJoin);
    EXPECT_EQ(Joins(volume, &written), "");
}

TEST(ColumnIDs, RefusesIdsOutOfRangeAndUnknownKinds)
{
    CColumnIDs ids(Design().connection);
    EXPECT_THROW(ids.Add(static_cast<TInternColumnID>(93)), std::out_of_range);
    EXPECT_THROW((void)ids.Contains(static_cast<TInternColumnID>(93)), std::out_of_range);
    try
    {
        ids.Add(static_cast<TInternColumnID>(93));
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ(e.what(), "invalid bitset<N> position");
    }
    ids.Add(qzdbcolNone);
    EXPECT_FALSE(ids.GetIDs().any());

    TColumnSet set;
    EXPECT_THROW(set.Add(static_cast<TInternColumnID>(83)), std::out_of_range);
    set.Add(qzdbcolNone);
    EXPECT_TRUE(set.IsEmpty());

    struct Case
    {
        int id;
        int stat;
        uint32_t status;
    };
    const Case failures[] = {
        {qzdbcolCategory, qzdbstatNone, 0x80000000u},
        {qzdbcolTempoInt, qzdbstatNone, 0x80000000u},
        {qzdbcolReserved64, qzdbstatNone, 0x80000000u},
        {qzdbcolFileID, 5, 0x8000000bu},
        {qzdbcolFileID, -1, 0x8000000bu},
    };
    for (const Case& f : failures)
    {
        CColumnIDs one = Ids({f.id});
        try
        {
            SelectList(one, f.stat);
            ADD_FAILURE() << "id " << f.id << " kind " << f.stat;
        }
        catch (const CFBLExtensionException& e)
        {
            EXPECT_EQ(static_cast<uint32_t>(e.GetStatus()), f.status) << "id " << f.id;
        }
    }
    CColumnIDs category = Ids({qzdbcolCategory});
    EXPECT_THROW(Joins(category), CFBLExtensionException);
}

TEST(ColumnSet, HoldsPublicIdsOnly)
{
    TColumnSet set = qzdbcolFileID | qzdbcolFilename;
    set |= qzdbcolUsageType;
    EXPECT_TRUE(set.Contains(qzdbcolFileID));
    EXPECT_TRUE(set.Contains(qzdbcolUsageType));
    EXPECT_FALSE(set.Contains(qzdbcolDirectory));
    EXPECT_EQ(set.Word(0), (1u << 0) | (1u << 4));
    EXPECT_EQ(set.Word(2), 1u << (82 - 64));
    EXPECT_EQ(set.Intersect(qzdbcolFilename), TColumnSet(qzdbcolFilename));
    EXPECT_TRUE(set.Intersect(qzdbcolDirectory).IsEmpty());
    EXPECT_EQ((set | qzdbcolDirectory).Contains(qzdbcolDirectory), true);

    CColumnIDs ids(Design().connection);
    ids.Add(set);
    ids.Add(qzdbcolRefSourceID);
    EXPECT_EQ(ids.GetIDs().count(), 4u);
    EXPECT_TRUE(ids.Contains(qzdbcolRefSourceID));
    TColumnIDBits volume;
    volume.set(qzdbcolFileID);
    EXPECT_EQ(ids.Intersects(volume), 1);
    ids.Remove(volume);
    EXPECT_FALSE(ids.Contains(qzdbcolFileID));
    EXPECT_EQ(ids.Intersects(volume), 0);
}

TEST(ColumnIDs, EveryIdNamesItsColumn)
{
    const CColumnsAndTables& tables = Design().design.m_columnsAndTables;
    EXPECT_EQ(tables.ColumnMapSize(), 90u);
    struct Case
    {
        TInternColumnID id;
        const char* table;
        const char* column;
    };
    const Case cases[] = {
        {qzdbcolFileID, "T_Files", "C_FileID"},
        {qzdbcolRefVolumeID, "T_Directory", "C_RefVolumeID"},
        {qzdbcolDrive, "T_Volume", "C_Drive"},
        {qzdbcolCatAssignCount, "VT_CatAssignCount", "C_CatAssignCount"},
        {qzdbcolLocation, "T_Volume", "C_Location"},
        {qzdbcolFaveArtist, "T_FavouriteSongs", "C_FaveArtist"},
        {qzdbcolUsageType, "T_UsageHistory", "C_UsageType"},
        {qzdbcolAmountOfUse, "T_UsageHistory", "C_AmountOfUse"},
        {qzdbcolUploadEnd, "T_PelkoOS", "C_UploadEnd"},
        {qzdbcolRefSourceID, "T_Files", "C_RefSourceID"},
    };
    for (const Case& c : cases)
    {
        const CColumn* column = tables.GetColumn(c.id);
        ASSERT_NE(column, nullptr) << c.column;
        EXPECT_EQ(CWideString(column->GetTable()->GetName()).ToUtf8(), c.table);
        EXPECT_EQ(CWideString(column->GetName()).ToUtf8(), c.column);
    }
    for (TInternColumnID none : {qzdbcolCategory, qzdbcolTempoInt, qzdbcolReserved64})
        EXPECT_EQ(tables.GetColumn(none), nullptr);
    EXPECT_EQ(tables.HasColumns(qzdbcolFileID | qzdbcolUsageType), 1);
    EXPECT_EQ(tables.HasColumns(qzdbcolFileID | qzdbcolTempoInt), 0);
    // Each mapped column carries its id, and its table knows it.
    for (int id = 0; id < kColumnIDCount; ++id)
        if (const CColumn* column = tables.GetColumn(static_cast<TInternColumnID>(id)))
        {
            EXPECT_EQ(column->GetID(), id);
            EXPECT_TRUE(column->GetTable()->GetColumnIDs().test(static_cast<size_t>(id)));
        }
}

TEST(ColumnIDs, SelectOfEveryIdPreparesOnAFreshDatabase)
{
    const std::string path = qzdbatest::CreateDatabase("column_ids");
    CDBDesign design;
    qzdbatest::ConnectionHolder connection(&design, path);
    ASSERT_EQ(qzdbatest::FailureOf([&] { design.VerifyDBObjects(connection.get()); }), "");

    // Every id reachable from T_Files; the usage-history ids are read from
    // their own table.
    CColumnIDs all(connection.get());
    CColumnIDs usage(connection.get());
    for (int id = 0; id < kColumnIDCount; ++id)
        if (const CColumn* column = design.m_columnsAndTables.GetColumn(static_cast<TInternColumnID>(id)))
        {
            if (std::u16string_view(column->GetTable()->GetName()) == u"T_UsageHistory")
                usage.Add(static_cast<TInternColumnID>(id));
            else
                all.Add(static_cast<TInternColumnID>(id));
        }
    EXPECT_EQ(usage.GetIDs().count(), 4u);
    CWideString sql(u"SELECT ");
    all.GetColumnString(sql, qzdbstatNone);
    sql += u" FROM T_Files ";
    all.GetJoinString(sql, nullptr);
    const std::string failure = qzdbatest::FailureOf([&] {
        FBL::Transaction tx(FBL::TransactionFactory(connection->GetDatabase()));
        tx->Start();
        FBL::Statement st(FBL::StatementFactory(connection->GetDatabase(), tx.intf()));
        st->Prepare(sql);
        EXPECT_EQ(st->Columns(), 86);
        st->Execute();
        EXPECT_FALSE(st->Fetch());
        CWideString usageSql(u"SELECT ");
        usage.GetColumnString(usageSql, qzdbstatNone);
        usageSql += u" FROM T_UsageHistory";
        st->Prepare(usageSql);
        EXPECT_EQ(st->Columns(), 4);
        tx->Commit();
    });
    EXPECT_EQ(failure, "") << sql.ToUtf8();
}
