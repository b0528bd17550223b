#pragma once
// The bodies of the copy, move, backup and link procedures; the lookup
// procedures register them in their place of the creation order.
namespace qzdba {

extern const char16_t* const kBodyCopyVisual;
extern const char16_t* const kBodyCopyStream;
extern const char16_t* const kBodyCopySubdir;
extern const char16_t* const kBodyCopyEntry;
extern const char16_t* const kBodyCopyDirectory;
extern const char16_t* const kBodyCopyDirectory2;
extern const char16_t* const kBodySetBackupOf;
extern const char16_t* const kBodyLinkHard;
extern const char16_t* const kBodyMoveSubdir;

}  // namespace qzdba
