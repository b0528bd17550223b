#pragma once
// A program other than the database server on the server's port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace telu::test {

// Another program on the server's port: it takes each connection and closes
// it at once, and counts them.
class PortHolder
{
public:
    explicit PortHolder(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        m_listening = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 64) == 0;
        if (!m_listening)
            return;
        m_thread = std::thread([this] {
            while (!m_stop.load())
            {
                pollfd ready{m_fd, POLLIN, 0};
                if (::poll(&ready, 1, 50) != 1)
                    continue;
                const int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0)
                {
                    ++m_connections;
                    ::close(connection);
                }
            }
        });
    }
    ~PortHolder() { Stop(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool Listening() const { return m_listening; }
    int Connections() const { return m_connections.load(); }
    // The port is free again.
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_listening = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

}  // namespace telu::test
