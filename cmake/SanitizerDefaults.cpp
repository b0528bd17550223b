// Linked into every target of the sanitizer build only.
//
// The leak checker of this compiler's runtime learns the thread-local block
// of a dlopen'ed library from __tls_get_addr and, on this C library, guesses
// the block's bounds from the bytes in front of it. When the block happens to
// sit 16 bytes past a page boundary those bytes are an allocator header, the
// guess is garbage, and the checker crashes scanning it at the program's end
// ("Tracer caught signal 11"), failing a run whose tests all passed. The
// client library is always dlopen'ed, so the runtime keeps out of
// __tls_get_addr; the stacks, static thread-local data and heap are still
// scanned.
//
// The tests start these programs thousands of times, and most of what each
// one does is take memory and let it go: freed blocks are kept from reuse up
// to 16 MB (not 256), so a program mostly reuses pages it has touched instead
// of faulting in fresh ones, and a new block is not first filled with a
// pattern. Together a sixth of their CPU; a use after a free is still caught
// for the last 16 MB freed.
extern "C" const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0:quarantine_size_mb=16:max_malloc_fill_size=0";
}
