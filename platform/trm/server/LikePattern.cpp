#include "LikePattern.h"

#include <vector>

namespace TRM {

namespace {

// Pattern positions reachable after consuming the text.
std::vector<bool> Advance(const std::string& pattern, const std::string& text)
{
    const size_t n = pattern.size();
    std::vector<bool> states(n + 1, false);
    auto close = [&](std::vector<bool>& s) {
        for (size_t i = 0; i < n; ++i)
            if (s[i] && pattern[i] == '%')
                s[i + 1] = true;
    };
    states[0] = true;
    close(states);
    for (char c : text) {
        std::vector<bool> next(n + 1, false);
        for (size_t i = 0; i < n; ++i) {
            if (!states[i])
                continue;
            if (pattern[i] == '%')
                next[i] = true;
            else if (pattern[i] == c)
                next[i + 1] = true;
        }
        close(next);
        states.swap(next);
    }
    return states;
}

} // namespace

bool CLikePattern::Matches(const std::string& text) const
{
    return Advance(m_Pattern, text)[m_Pattern.size()];
}

bool CLikePattern::MayMatchLabel(const std::string& label) const
{
    const std::vector<bool> states = Advance(m_Pattern, label);
    if (states[m_Pattern.size()])
        return true; // the pattern names the label itself (every instance)
    for (size_t i = 0; i < m_Pattern.size(); ++i)
        if (states[i] && (m_Pattern[i] == '%' || m_Pattern[i] == '.'))
            return true;
    return false;
}

bool CLikePattern::HasPlainLabel() const
{
    return LabelPart().find('%') == std::string::npos;
}

std::string CLikePattern::LabelPart() const
{
    return m_Pattern.substr(0, m_Pattern.find('.'));
}

} // namespace TRM
