#pragma once
#include <stdexcept>
#include <string>

namespace platform {

// A file operation that failed (open, write, close, read).
class IOError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A network operation that failed: refused, timed out, bad answer.
class NetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Leaves a handler silently: the caller drops it without any report.
class Abort : public std::exception {
public:
    const char* what() const noexcept override { return "Operation aborted"; }
};

}  // namespace platform
