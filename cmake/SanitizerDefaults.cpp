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
extern "C" const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
