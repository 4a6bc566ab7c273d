#pragma once
// The result of an operation of the TCP library: a success flag and, for a
// failure, its reason (the system's error text or one of the library's own
// texts). Every success carries the empty message; a default result is a
// failure.

#include <string>
#include <utility>

class pipe_ret_t {
public:
    pipe_ret_t() = default;
    pipe_ret_t(bool successFlag, std::string msg) : m_Successful(successFlag), m_Message(std::move(msg)) {}

    static pipe_ret_t success(const std::string& msg = "") { return pipe_ret_t(true, msg); }
    static pipe_ret_t failure(const std::string& msg) { return pipe_ret_t(false, msg); }

    bool isSuccessful() const { return m_Successful; }
    std::string message() const { return m_Message; }

private:
    bool m_Successful = false;
    std::string m_Message;
};
