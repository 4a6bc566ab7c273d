#pragma once
// The result of a read, an operation or a validation: a success flag, a value
// and a message (shown to the client when an operation is refused).

#include "trm/Param.h"

#include <string>

namespace TRM {

class CRet {
public:
    CRet() = default; // success, null value
    explicit CRet(const CParam& value) : m_Value(value) {}

    static CRet Ok(const CParam& value = CParam()) { return CRet(value); }
    // A failure with a printf-style message.
    static CRet Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

    bool IsSuccess() const { return m_Success; }
    explicit operator bool() const { return m_Success; }
    const CParam& GetValue() const { return m_Value; }
    CParam& GetValue() { return m_Value; }
    void SetValue(const CParam& value) { m_Value = value; }
    const std::string& GetMessage() const { return m_Message; }
    void SetFailure(const std::string& message)
    {
        m_Success = false;
        m_Message = message;
    }

private:
    bool m_Success = true;
    CParam m_Value;
    std::string m_Message;
};

} // namespace TRM
