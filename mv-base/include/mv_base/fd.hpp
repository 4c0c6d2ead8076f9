#pragma once

// An owned file descriptor, closed with the object.

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "mv_base/result.hpp"

namespace mv_base {

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (m_fd >= 0) ::close(m_fd);
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }
    // Closes now, so that a failing close (a delayed write error) is seen.
    Result<void> close() {
        const int fd = std::exchange(m_fd, -1);
        if (fd >= 0 && ::close(fd) != 0) return Error::from_errno(errno);
        return {};
    }

private:
    int m_fd;
};

}  // namespace mv_base
