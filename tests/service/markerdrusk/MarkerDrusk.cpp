// A library named as the conversion library whose loading alone leaves a
// mark: its constructor appends a line to the file $TELU_TEST_LOAD_MARK
// names, as any code root loads would run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void Mark()
{
    const char* file = std::getenv("TELU_TEST_LOAD_MARK");
    if (file == nullptr)
        return;
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    static const char line[] = "loaded\n";
    (void)!::write(fd, line, sizeof line - 1);
    ::close(fd);
}

}  // namespace
