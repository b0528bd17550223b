// The small unversioned objects: the path collation, the generators, the
// self-defined exceptions and the external functions.
#include "fbl/Statement.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/schema/DBDesign.h"

namespace qzdba {

namespace {

// A self-defined exception was raised.
constexpr int kEngineUserException = 335544517;

}  // namespace

// Firebird names no case-insensitive collation by itself: the path collation
// is the Unicode one without case.
void CCollation::Create(FBL::IStatement* statement, CDBAccess*)
{
    if (m_found)
        return;
    CWideString text(u"CREATE COLLATION ");
    text += m_name;
    text += u" FOR ";
    text += m_charset;
    text += u" FROM UNICODE CASE INSENSITIVE";
    ExecuteDesignStatement(statement, text, u"CCollation::Create: ");
}

CCollations::CCollations()
    : CNamedObjects(u"SELECT rdb$collation_name FROM rdb$collations"), m_filesys(u"UTF8_FILESYS_QZ", u"UTF8")
{
    Add(&m_filesys);
}

void CGenerator::Create(FBL::IStatement* statement, CDBAccess*)
{
    if (m_found)
        return;
    ExecuteDesignStatement(statement, CWideString(u"CREATE GENERATOR ") + m_name + u";", u"CGenerator::Create: ");
    if (m_hasInitialValue)
    {
        CWideString text;
        text.Format(u"SET GENERATOR %s TO %i;", m_name, m_initialValue);
        ExecuteDesignStatement(statement, text, nullptr);
    }
}

CGenerators::CGenerators() : CNamedObjects(u"SELECT RDB$GENERATOR_NAME FROM RDB$GENERATORS")
{
    for (const char16_t* name : {u"G_PrimFileID", u"G_FilenameID", u"G_DirectoryID", u"G_VolumeID", u"G_ExtensionID",
                                 u"G_ArtistID", u"G_GenreID", u"G_AlbumID"})
        m_generators.emplace_back(name);
    m_generators.emplace_back(u"G_CategoryID", 1);
    for (const char16_t* name : {u"G_DynamicObjects", u"G_UserID", u"G_SPInstrID", u"G_SPInstrGroupID", u"G_SPStyleID",
                                 u"G_SPStyleGroupID", u"G_CatAssignDescID", u"G_SourceDescID", u"G_FavouriteID",
                                 u"G_PelkoOSLoginID"})
        m_generators.emplace_back(name);
    for (CGenerator& generator : m_generators)
        Add(&generator);
}

void CDBException::Create(FBL::IStatement* statement, CDBAccess*)
{
    if (m_found)
        return;
    CWideString text;
    text.Format(u"CREATE EXCEPTION %s '%s';", m_name, m_message);
    ExecuteDesignStatement(statement, text, u"CDBException::Create: ");
}

bool CDBException::Matches(const FBL::Exception& e) const
{
    if (e.EngineCode() != kEngineUserException)
        return false;
    std::u16string_view message(e.ErrorMessage() != nullptr ? e.ErrorMessage() : u"");
    // The engine reports the name in upper case (it was created unquoted).
    return ContainsNoCase(message, m_name) && message.find(m_message) != std::u16string_view::npos;
}

CDBExceptions::CDBExceptions() : CNamedObjects(u"SELECT RDB$EXCEPTION_NAME FROM RDB$EXCEPTIONS")
{
    m_exceptions.emplace_back(u"E_UNIQUE_T_Directory", u" violation of UNIQUE KEY constraint on table \"T_Directory\".",
                              QZDB_E_FAIL);
    m_exceptions.emplace_back(u"E_NO_HARD_LINK_BASE", u" tried to create a hard link to a file that is not in the DB",
                              QZDB_E_NO_HARD_LINK_BASE);
    m_exceptions.emplace_back(u"E_UNKNOWN_VOL_LOCATION",
                              u" cannot insert unknown volume location check triggers on T_Volume", QZDB_E_FAIL);
    m_exceptions.emplace_back(u"E_INSERT_BELOW_EXCLUSION", u" cannot insert files or folders below excluded dir",
                              QZDB_E_FAIL);
    m_exceptions.emplace_back(u"E_INVAL_STREAM_START", u" Streamstart < 0", QZDB_E_INVALID_STREAM_MARKERS);
    m_exceptions.emplace_back(u"E_INVAL_IN_MARKER", u" In-Marker < (Streamstart or 0)", QZDB_E_INVALID_STREAM_MARKERS);
    m_exceptions.emplace_back(u"E_INVAL_OUT_MARKER", u" Out-Marker < preceeding Markers",
                              QZDB_E_INVALID_STREAM_MARKERS);
    m_exceptions.emplace_back(u"E_INVAL_STREAM_END", u" Stream-Marker < preceeding Markers",
                              QZDB_E_INVALID_STREAM_MARKERS);
    m_exceptions.emplace_back(u"E_INVAL_STREAMLEN", u" StreamEnd < preceeding Markers", QZDB_E_INVALID_STREAM_MARKERS);
    m_exceptions.emplace_back(u"E_INVAL_OUT_MARKER_ZERO", u" zero Out-Marker", QZDB_E_INVALID_STREAM_MARKERS);
    m_exceptions.emplace_back(u"E_OVERWRITE_PELKO_OS_UPID", u" attempt to overwrite T_PelkoOS.C_UploadID",
                              QZDB_E_OVERWRITE_UPLOAD_ID);
    for (CDBException& exception : m_exceptions)
        Add(&exception);
}

int32_t CDBExceptions::GetErrorCode(const FBL::Exception& e) const
{
    for (const auto& [name, member] : m_index)
    {
        const auto* exception = static_cast<const CDBException*>(member);
        if (exception->Matches(e))
            return exception->GetStatus();
    }
    CWideString text(u"Unknown self defined exception!\n");
    text += e.Origin();
    text += u" :\n";
    text += e.ErrorMessage();
    text += u"\n";
    CDBAccess::Log(2, text);
    return QZDB_E_FAIL;
}

void CUserDefinedFunction::Create(FBL::IStatement* statement, CDBAccess*)
{
    if (m_found)
        return;
    CWideString text(u"DECLARE EXTERNAL FUNCTION ");
    if (QuotedName())
    {
        text += u"\"";
        text += m_name;
        text += u"\"";
    }
    else
        text += m_name;
    text += u" ";
    text += m_declaration;
    ExecuteDesignStatement(statement, text, u"CUserDefinedFunction::Create: ");
}

CUserDefinedFunctions::CUserDefinedFunctions()
    : CNamedObjects(u"SELECT RDB$FUNCTION_NAME FROM RDB$FUNCTIONS"),
      m_getExactTimestamp(u"getExactTimestamp",
                          u"timestamp\n\treturns parameter 1\n\tentry_point 'getExactTimestamp' module_name 'fbudf';"),
      m_binOr(u"bin_or",
              u"INTEGER, INTEGER\n\tRETURNS INTEGER BY VALUE\n\tENTRY_POINT 'IB_UDF_bin_or' MODULE_NAME 'ib_udf';"),
      m_binAnd(u"bin_and",
               u"INTEGER, INTEGER\n\tRETURNS INTEGER BY VALUE\n\tENTRY_POINT 'IB_UDF_bin_and' MODULE_NAME 'ib_udf';"),
      m_substr(u"substr", u"CSTRING(1024), SMALLINT, SMALLINT\n\tRETURNS CSTRING(1024) FREE_IT\n\tENTRY_POINT "
                          u"'IB_UDF_substr' MODULE_NAME 'ib_udf';"),
      m_strlen(u"strlen",
               u"CSTRING(8092)\n\tRETURNS INTEGER BY VALUE\n\tENTRY_POINT 'IB_UDF_strlen' MODULE_NAME 'ib_udf'"),
      m_getExactTimestampUTC(
          u"getExactTimestampUTC",
          u"timestamp\n\treturns parameter 1\n\tentry_point 'getExactTimestampUTC' module_name 'fbudf';")
{
    Add(&m_getExactTimestamp);
    Add(&m_binOr);
    Add(&m_binAnd);
    Add(&m_substr);
    Add(&m_strlen);
    Add(&m_getExactTimestampUTC);
}

}  // namespace qzdba
