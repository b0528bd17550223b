#pragma once
// What every reading object of the legacy library does alike: the calling
// thread's database, a read-only transaction and a statement on it, and a
// client-layer exception written to the trace.
#include <functional>
#include <string>

#include "legacy/qzdba15/connection/ErrorStatus.h"

namespace drusk::qzdba15 {

// The calling thread's connected database; throws when it cannot be had.
FBL::IDatabase* ThreadDatabase();

// Read access, concurrency, waiting on locks; "Unable to allocate memory
// from operating system" (0x80000006, context "<file> line <n>") when the
// client layer gives no object.
FBL::ITransaction* NewReadTransaction(FBL::IDatabase* database, const std::string& context);
FBL::IStatement* NewStatement(FBL::IDatabase* database, FBL::ITransaction* transaction, const std::string& context);

// At trace level above `threshold`: text, the exception's origin, " :", a
// line end, its message and a line end.
void LogException(int threshold, const std::string& text, const FBL::Exception& e);

// Releases a statement; an exception on the way is only traced (level 2).
void ReleaseStatement(FBL::Statement& statement, const std::string& text);

// A short query in a read-only transaction and statement of its own, the
// rows handed to `rows`, committed; under the legacy retry rule (`rows` may
// run again: it starts afresh each time).
int32_t QueryWithRecovery(const std::string& sql, const std::function<void(FBL::IStatement*)>& rows);

// A 32-bit number in decimal, as SQL text takes it (never the locale).
std::string Decimal(int64_t value);

}  // namespace drusk::qzdba15
