/*
 * Tests labels and instances against patterns in which '%' stands for any run of characters, even
 * none. Read turns a request into a list of collapsed, distinct patterns. The label tests walk a
 * pattern through Advance, which tracks all reachable positions at once, so the work grows with
 * pattern length times text length and needs no backtracking.
 */
#include "LikePattern.h"

#include "trm/Param.h"
#include "trm/Wildcard.h"

#include <algorithm>
#include <set>

namespace TRM {

namespace {

// Pattern positions reachable after consuming the text.
std::vector<char> Advance(const std::string& pattern, const std::string& text)
{
    const size_t n = pattern.size();
    // Position i means that the first i pattern characters have matched the text so far; n means
    // the whole pattern has. For "a%" and the text "a", positions 1 and 2 end up set.
    std::vector<char> states(n + 1, false);
    auto close = [&](std::vector<char>& s) {
        // A '%' may match nothing, so its position also opens the next one; going upwards carries
        // this through several '%' in one pass.
        for (size_t i = 0; i < n; ++i)
            if (s[i] && pattern[i] == '%')
                s[i + 1] = true;
    };
    states[0] = true;
    close(states);
    std::vector<char> next(n + 1, false);
    for (char c : text) {
        std::fill(next.begin(), next.end(), false);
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

std::string CLikePattern::Collapse(const std::string& pattern)
{
    std::string out;
    out.reserve(pattern.size());
    for (char c : pattern)
        if (c != '%' || out.empty() || out.back() != '%')
            out += c;
    return out;
}

CRet CLikePattern::Read(const CParam& request, const PatternLimits_t& limits, std::vector<std::string>& patterns)
{
    std::vector<const CParam*> given;
    if (request.HasMember("pattern") && request["pattern"].IsString())
        given.push_back(&request["pattern"]);
    const CParam& list = request["patterns"];
    if (list.IsArray())
        for (size_t i = 0; i < list.Length(); ++i)
            given.push_back(&list[i]);
    std::set<std::string> seen;
    for (const CParam* p : given) {
        const std::string text = p->ToString("");
        if (!p->IsString() || text.empty())
            return CRet::Fail("'pattern' (text) or 'patterns' (list of texts) is needed");
        // The length is checked before collapsing, so repeated '%' count towards it.
        if (text.size() > limits.maxBytes)
            return CRet::Fail("a pattern is longer than %zu characters", limits.maxBytes);
        const std::string pattern = Collapse(text);
        // "a%%" and "a%" collapse to the same pattern, and a repeat is skipped before the count is
        // checked, so it uses up no place.
        if (!seen.insert(pattern).second)
            continue;
        if (patterns.size() == limits.maxPerList)
            return CRet::Fail("at most %zu patterns per request", limits.maxPerList);
        patterns.push_back(pattern);
    }
    if (patterns.empty())
        return CRet::Fail("'pattern' (text) or 'patterns' (list of texts) is needed");
    return CRet::Ok();
}

bool CLikePattern::Matches(const std::string& label, const COid& inst) const
{
    return WildcardMatch(m_Pattern, label, inst);
}

bool CLikePattern::MayMatchLabel(const std::string& label) const
{
    // The label and the pattern's text before its first '%' agree as far as
    // both go.
    const size_t literal = std::min(m_Pattern.find('%'), m_Pattern.size());
    // A cheap rejection that spares the walk through Advance.
    const size_t n = std::min(literal, label.size());
    if (m_Pattern.compare(0, n, label, 0, n) != 0)
        return false;
    const std::vector<char> states = Advance(m_Pattern, label);
    if (states[m_Pattern.size()])
        return true; // the pattern names the label itself (every instance)
    // With the label used up, the rest of the pattern must be able to begin an instance: "ab.1"
    // stands at '.' after "ab" and may match, "abc" stands at 'c' and cannot.
    for (size_t i = 0; i < m_Pattern.size(); ++i)
        if (states[i] && (m_Pattern[i] == '%' || m_Pattern[i] == '.'))
            return true;
    return false;
}

bool CLikePattern::MatchesEveryInstance(const std::string& label) const
{
    // "X%" matching "label." matches "label." followed by anything.
    return !m_Pattern.empty() && m_Pattern.back() == '%' && Advance(m_Pattern, label + ".")[m_Pattern.size()];
}

bool CLikePattern::HasPlainLabel() const
{
    return LabelPart().find('%') == std::string::npos;
}

std::string CLikePattern::LabelPart() const
{
    // Without a '.', find gives npos and the whole pattern is the label part.
    return m_Pattern.substr(0, m_Pattern.find('.'));
}

} // namespace TRM
