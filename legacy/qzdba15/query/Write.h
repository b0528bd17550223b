#pragma once
// Drusk's write builder, as far as the file-id lookup needs it: a file given
// by its full path is written into T_Files, with the file-name, directory
// and volume rows it refers to made when missing, in a write transaction of
// the builder's own on the calling thread's connection.
#include <cstdint>
#include <string>

#include "legacy/qzdba15/Interfaces.h"

namespace drusk::qzdba15 {

class CWrite : public CRefCounted<IQZDBA>
{
public:
    // An empty builder with one reference; 0x80000006 with a null out
    // pointer when it cannot be made.
    static int32_t Create(CWrite** out);

    // Keeps a copy of the text: the caller's buffer may go before Execute.
    int32_t SetPath(const char* path);
    // Writes the file of the path (0), or the status the legacy retry rule
    // leaves; 0x8000000b without a path or for a path on no known volume.
    int32_t Execute();
    // The C_FileID the last Execute wrote; 0x80000000 when there is none.
    int32_t GetFileID(int32_t* out) const;
    // Commits the builder's transaction; 3 when none is running.
    int32_t Commit();

private:
    ~CWrite() override = default;
    void Execute_intern();

    std::string m_path;
    int32_t m_fileId = 0;
    bool m_haveFileId = false;
    FBL::Transaction m_transaction;
    FBL::Statement m_statement;
};

}  // namespace drusk::qzdba15
