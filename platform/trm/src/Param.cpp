/*
 * Implements a JSON-like value tree with its parser, its writers and lenient conversions between
 * scalar types. Parsing first tries the quick scanner ScanPlain and falls back to nlohmann's
 * parser; both send the same events to CParamTreeBuilder, which fills the tree in place. An object
 * keeps names in m_Keys and values in m_Items at matching positions, in insertion order, and adds
 * the lookup table m_Index once it has grown. Reading through a const value yields a shared null
 * for anything absent, whereas access through a non-const value creates what is missing.
 */
#include "trm/Param.h"

#include "trm/Convert.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace TRM {

namespace {

using Json = nlohmann::ordered_json;

// The tree is built, copied and freed recursively: deeper documents are
// refused rather than run the stack out.
const size_t kMaxDepth = 512;

// One immutable null shared by all failed const lookups. It lets callers chain lookups through
// missing members without testing each step, and the reference stays valid after the call.
const CParam& NullParam()
{
    static const CParam null;
    return null;
}

// A real number converted to an integer type: truncated, saturating, NaN gives def.
template <typename T>
T RealToInteger(double value, T def)
{
    // NaN compares false with everything, so it would slip past both bounds below and reach a cast
    // whose result is undefined.
    if (std::isnan(value))
        return def;
    if (value <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    // The comparison must include equality: the largest int64_t isn't representable as a double
    // and rounds up to 2^63, which no longer fits the type. Equality sends that value to the
    // maximum instead of the cast.
    if (value >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// A 64-bit integer converted to a narrower or unsigned type, saturating.
template <typename T>
T IntToInteger(int64_t value)
{
    // Negative and non-negative values are handled apart so that each comparison stays within one
    // signedness. As examples, -5 to uint32_t gives 0, and 5000000000 to int32_t gives 2147483647.
    if (value < 0) {
        if (!std::is_signed<T>::value)
            return T(0);
        if (value < static_cast<int64_t>(std::numeric_limits<T>::min()))
            return std::numeric_limits<T>::min();
        return static_cast<T>(value);
    }
    // Compared as unsigned, because the maximum of uint64_t doesn't fit into int64_t; value is
    // known to be non-negative here.
    if (static_cast<uint64_t>(value) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

} // namespace

namespace {

// Measures bracket depth in one pass without recursion, so it can run before any tree is built.
// "[[1]]" passes with a limit of 2 and fails with 1. Brackets inside strings don't count, and
// malformed text may pass, since syntax is left to the parser.
bool NestingWithinRange(const char* p, const char* end, size_t limit)
{
    size_t depth = 0;
    bool inString = false, escaped = false;
    for (; p < end; ++p) {
        const char c = *p;
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote doesn't end the
            // string, while the quote after an escaped backslash does.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Guarded by depth > 0, as a stray closing bracket would otherwise wrap the unsigned
            // counter to a huge value.
            --depth;
        }
    }
    return true;
}

} // namespace

bool CParam::NestingWithin(const std::string& text, size_t limit)
{
    return NestingWithinRange(text.data(), text.data() + text.size(), limit);
}

// Builds the tree straight from the parser's events, without a JSON tree
// in between.
class CParamTreeBuilder : public nlohmann::json_sax<Json> {
public:
    // Values are written straight into root, which must be null at the start and outlive the
    // builder. A parse that fails midway leaves a partial tree there.
    explicit CParamTreeBuilder(CParam& root) : m_Root(root) {}

    bool null() override
    {
        // The slot is already null, but the call is still needed: in an array it adds the element,
        // and for a repeated member it clears the earlier value.
        Fresh();
        return true;
    }
    bool boolean(bool value) override
    {
        CParam& slot = Fresh();
        slot.m_Type = CParam::TYPE_BOOL;
        slot.m_Bool = value;
        return true;
    }
    bool number_integer(number_integer_t value) override
    {
        CParam& slot = Fresh();
        slot.m_Type = CParam::TYPE_NUMBER;
        slot.m_Int = static_cast<int64_t>(value);
        return true;
    }
    bool number_unsigned(number_unsigned_t value) override
    {
        // Integers beyond the signed range are clamped, as m_Int is signed: 18446744073709551615
        // is stored as 9223372036854775807.
        return number_integer(value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                  ? std::numeric_limits<int64_t>::max()
                                  : static_cast<int64_t>(value));
    }
    bool number_float(number_float_t value, const string_t&) override
    {
        CParam& slot = Fresh();
        slot.m_Type = CParam::TYPE_REAL;
        slot.m_Real = value;
        return true;
    }
    bool string(string_t& value) override
    {
        CParam& slot = Fresh();
        slot.m_Type = CParam::TYPE_STRING;
        // Takes over the caller's buffer. ScanPlain passes its word here and assigns it afresh
        // before the next use.
        slot.m_String = std::move(value);
        return true;
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return Open(CParam::TYPE_OBJECT); }
    bool key(string_t& name) override
    {
        // Creates the member at once, or finds it again if the name is repeated, and remembers its
        // place for the value that follows. Nothing else is added to this object in between, so
        // the pointer still holds when Slot uses it.
        m_Slot = &(*Innermost())[name];
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(CParam::TYPE_ARRAY); }
    bool end_array() override { return Close(); }
    // Returning false makes sax_parse stop and report failure instead of throwing.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // The place of the next value: the root, an array's new element or the
    // member whose name came last.
    CParam& Slot()
    {
        if (m_Depth == 0)
            return m_Root;
        CParam& open = *Innermost();
        // Indexing one past the end of a non-const array grows it by a null element, which becomes
        // the slot.
        if (open.IsArray())
            return open[open.Length()];
        return *m_Slot;
    }
    // The place of the next value, null (a repeated member's earlier value goes).
    CParam& Fresh()
    {
        CParam& slot = Slot();
        // Without this reset, a second array under the same name would be appended to the items of
        // the first.
        if (slot.m_Type != CParam::TYPE_NULL)
            slot = CParam();
        return slot;
    }
    bool Open(CParam::Type_e type)
    {
        CParam& slot = Fresh();
        slot.m_Type = type;
        // Only the innermost open value grows, so the outer ones stay put.
        if (m_Depth < kNear)
            m_Near[m_Depth] = &slot;
        else
            m_Far.push_back(&slot);
        ++m_Depth;
        return true;
    }
    bool Close()
    {
        // The depth is lowered first and then compared: closing the 17th open value brings it to
        // 16, which equals kNear, so the entry comes off m_Far. Closing the 16th touches m_Near
        // alone, where the stale pointer is simply overwritten later.
        if (--m_Depth >= kNear)
            m_Far.pop_back();
        return true;
    }
    // Needs at least one open value, since a depth of 0 would index before the array. Slot tests
    // for that first, and a key arrives only inside an object.
    CParam* Innermost() const { return m_Depth > kNear ? m_Far.back() : m_Near[m_Depth - 1]; }

    CParam& m_Root;
    // The open objects and arrays, outermost first: the first few here,
    // deeper ones in m_Far.
    static const size_t kNear = 16;
    CParam* m_Near[kNear];
    std::vector<CParam*> m_Far;
    size_t m_Depth = 0;
    CParam* m_Slot = nullptr;
};

namespace {

// The text of requests and answers as they usually are (strings of
// printable ASCII without escapes, integers of up to 18 digits, literals,
// objects and arrays no deeper than maxDepth) fed to the builder without the
// general parser. Anything else answers false, and the general parser reads
// the whole text again, so both accept and build exactly the same.
bool ScanPlain(const char* const text, const char* const end, size_t maxDepth, CParamTreeBuilder& builder)
{
    const char* p = text;
    // Serves as both the bracket stack and the depth counter, so the scan itself doesn't recurse.
    std::string open; // the closing bracket of each open object or array
    std::string word;
    auto skipSpace = [&] {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    };
    auto scanString = [&] {
        if (p == end || *p != '"')
            return false;
        const char* const start = ++p;
        while (p < end && *p != '"') {
            const auto u = static_cast<unsigned char>(*p);
            // Control characters, backslashes and bytes outside printable ASCII end the quick
            // scan, so escapes and UTF-8 validation are left to the general parser.
            if (u < 0x20 || u > 0x7E || *p == '\\')
                return false;
            ++p;
        }
        if (p == end)
            return false;
        word.assign(start, p);
        ++p;
        return true;
    };
    // Reads a name and its colon. It runs after an opening brace and after a comma within an
    // object, so a trailing comma as in {"a":1,} fails for want of a quote.
    auto scanKey = [&] {
        skipSpace();
        if (!scanString())
            return false;
        skipSpace();
        if (p == end || *p != ':')
            return false;
        ++p;
        builder.key(word);
        return true;
    };
    auto scanLiteral = [&](const char* literal, size_t length) {
        // The remaining length is checked before memcmp, which would otherwise read past the end
        // of the text. Characters that trail the literal, as in "trueX", are caught by the loop
        // that runs after each value.
        if (static_cast<size_t>(end - p) < length || std::memcmp(p, literal, length) != 0)
            return false;
        p += length;
        return true;
    };
    auto scanNumber = [&] {
        const bool negative = *p == '-';
        if (negative)
            ++p;
        const char* const digits = p;
        int64_t value = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            // Digits after the 18th are still counted but no longer added, so value can't overflow
            // before the count check below refuses the number. Eighteen nines fit into int64_t
            // with room to spare.
            if (p - digits < 18)
                value = value * 10 + (*p - '0');
            ++p;
        }
        const size_t count = static_cast<size_t>(p - digits);
        // A lone minus, leading zeros such as "01" and the text "-0" are left to the general
        // parser to judge.
        if (count == 0 || count > 18 || (*digits == '0' && (count > 1 || negative)))
            return false;
        // A fraction or exponent makes it a real number, which is also left to the general parser,
        // even though its integer part has been read by now.
        if (p < end && (*p == '.' || *p == 'e' || *p == 'E'))
            return false;
        builder.number_integer(negative ? -value : value);
        return true;
    };

    // Each round reads one value, then closes whatever ends behind it. {"a":[1]} sends
    // start_object, key, start_array, number_integer, end_array and end_object, in that order.
    for (;;) {
        // A value.
        skipSpace();
        if (p == end)
            return false;
        const char c = *p;
        if (c == '{' || c == '[') {
            // Refuses the same depth as NestingWithinRange does: with a maxDepth of 2, the third
            // open bracket fails.
            if (open.size() >= maxDepth)
                return false;
            ++p;
            open += c == '{' ? '}' : ']';
            if (c == '{')
                builder.start_object(0);
            else
                builder.start_array(0);
            skipSpace();
            if (p == end)
                return false;
            // A container with content goes round again for its first value, with an object's name
            // read beforehand. An empty one drops through, and the loop below finds its closing
            // bracket.
            if (*p != open.back()) {
                if (c == '{' && !scanKey())
                    return false;
                continue;
            }
            // Empty: closed below.
        } else if (c == '"') {
            if (!scanString())
                return false;
            builder.string(word);
        } else if (c == 't' || c == 'f') {
            if (!scanLiteral(c == 't' ? "true" : "false", c == 't' ? 4 : 5))
                return false;
            builder.boolean(c == 't');
        } else if (c == 'n') {
            if (!scanLiteral("null", 4))
                return false;
            builder.null();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (!scanNumber())
                return false;
        } else {
            return false;
        }
        // After a value: close what ends here, then the next value.
        for (;;) {
            skipSpace();
            // With no bracket open the document is complete, and anything but white space after it
            // makes the scan fail.
            if (open.empty())
                return p == end;
            if (p == end)
                return false;
            if (*p == open.back()) {
                ++p;
                if (open.back() == '}')
                    builder.end_object();
                else
                    builder.end_array();
                open.pop_back();
                // The container just closed is itself a finished value, so its parent may end here
                // too, as in "[[1]]".
                continue;
            }
            if (*p != ',')
                return false;
            ++p;
            if (open.back() == '}' && !scanKey())
                return false;
            break;
        }
    }
}

// Compact JSON text as nlohmann's dump writes it. Plain strings and integers
// are written here; other strings (escapes, UTF-8, invalid bytes) and real
// numbers go through nlohmann, so the text stays the same to the byte.
void WriteString(const std::string& text, std::string& out)
{
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') {
            // Nothing has been added to out yet when an unusual character turns up, so the whole
            // string can go to nlohmann without undoing a partial write. Invalid UTF-8 is replaced
            // there instead of raising an exception.
            out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

// Appends to out and recurses into objects and arrays, keeping members in insertion order. Types
// without a case of their own are written as null.
void WriteCompact(const CParam& p, std::string& out)
{
    switch (p.GetType()) {
    case CParam::TYPE_OBJECT:
        out += '{';
        for (size_t i = 0; i < p.Length(); ++i) {
            if (i)
                out += ',';
            WriteString(p.GetMemberName(i), out);
            out += ':';
            WriteCompact(p[i], out);
        }
        out += '}';
        return;
    case CParam::TYPE_ARRAY:
        out += '[';
        for (size_t i = 0; i < p.Length(); ++i) {
            if (i)
                out += ',';
            WriteCompact(p[i], out);
        }
        out += ']';
        return;
    case CParam::TYPE_STRING:
        WriteString(p.ToString(), out);
        return;
    case CParam::TYPE_BOOL:
        out += p.ToBool() ? "true" : "false";
        return;
    case CParam::TYPE_NUMBER:
        out += std::to_string(p.ToInt64());
        return;
    case CParam::TYPE_REAL:
        // JSON has no notation for NaN or infinity, and nlohmann writes both as null, so such a
        // value doesn't come back as a real number.
        out += Json(p.ToDouble()).dump();
        return;
    default:
        out += "null";
        return;
    }
}

// Indented JSON text as nlohmann's dump(4) writes it, member by member (a
// tree of nlohmann's ordered objects would look each member up as it is
// added, which grows with the square of an object's size).
void WritePretty(const CParam& p, std::string& out, size_t indent)
{
    const bool object = p.GetType() == CParam::TYPE_OBJECT;
    // Scalars and empty containers have no inner lines, so they take the compact form: an empty
    // object stays {} on one line.
    if ((!object && p.GetType() != CParam::TYPE_ARRAY) || p.Length() == 0) {
        WriteCompact(p, out);
        return;
    }
    out += object ? "{\n" : "[\n";
    for (size_t i = 0; i < p.Length(); ++i) {
        // The indent passed in is that of the line on which the value starts, and the caller has
        // already written it. Members therefore go four deeper, and the closing bracket returns to
        // the given indent.
        out.append(indent + 4, ' ');
        if (object) {
            WriteString(p.GetMemberName(i), out);
            out += ": ";
        }
        WritePretty(p[i], out, indent + 4);
        out += i + 1 < p.Length() ? ",\n" : "\n";
    }
    out.append(indent, ' ');
    out += object ? '}' : ']';
}

} // namespace

CParam::CParam() = default;

CParam::CParam(Type_e type) : m_Type(type) {}

CParam::CParam(const std::string& text) : m_Type(TYPE_STRING), m_String(text) {}

CParam::CParam(std::string&& text) : m_Type(TYPE_STRING), m_String(std::move(text)) {}

// A null pointer gives an empty string, not a null value. This overload is also what keeps string
// literals from choosing the bool constructor, since a pointer converts to bool more readily than
// to std::string.
CParam::CParam(const char* text) : m_Type(TYPE_STRING), m_String(text ? text : "") {}

CParam::CParam(bool value) : m_Type(TYPE_BOOL), m_Bool(value) {}

CParam::CParam(int64_t value) : m_Type(TYPE_NUMBER), m_Int(value) {}

CParam::CParam(double value) : m_Type(TYPE_REAL), m_Real(value) {}

CParam CParam::StringArray(const std::vector<std::string>& items)
{
    // The type is set up front, so an empty list gives an empty array; without it the result would
    // be null.
    CParam p(TYPE_ARRAY);
    for (const auto& item : items)
        p.Append(CParam(item));
    return p;
}

CParam::Type_e CParam::GetType() const { return m_Type; }
bool CParam::IsNull() const { return m_Type == TYPE_NULL; }
bool CParam::IsObject() const { return m_Type == TYPE_OBJECT; }
bool CParam::IsArray() const { return m_Type == TYPE_ARRAY; }
bool CParam::IsString() const { return m_Type == TYPE_STRING; }

// Numbers and booleans are never empty, not even 0 or false.
bool CParam::IsEmpty() const
{
    switch (m_Type) {
    case TYPE_NULL:
        return true;
    case TYPE_OBJECT:
    case TYPE_ARRAY:
        return m_Items.empty();
    case TYPE_STRING:
        return m_String.empty();
    default:
        return false;
    }
}

bool CParam::Deserialize(const std::string& text, size_t maxDepth)
{
    return DeserializePart(text.data(), text.size(), maxDepth);
}

// Builds into a local root and assigns it at the end. On failure the value becomes null, so what
// it held before is lost either way.
bool CParam::DeserializePart(const char* text, size_t length, size_t maxDepth)
{
    // Callers can tighten the nesting limit but not raise it above kMaxDepth.
    maxDepth = std::min(maxDepth, kMaxDepth);
    const char* const end = text + length;
    CParam root;
    {
        CParamTreeBuilder plain(root);
        if (ScanPlain(text, end, maxDepth, plain)) {
            *this = std::move(root);
            return true;
        }
    }
    // The quick scan may have stopped halfway and left part of a tree, so the general parser has
    // to start from a null root.
    root = CParam();
    CParamTreeBuilder builder(root);
    // The depth check must come first: copying or even freeing a tree that is too deep would
    // recurse just as far.
    if (!NestingWithinRange(text, end, maxDepth) || !Json::sax_parse(text, end, &builder)) {
        *this = CParam();
        return false;
    }
    *this = std::move(root);
    return true;
}

std::string CParam::Serialize(bool pretty) const
{
    // Text that is not valid UTF-8 is written with replacement characters
    // rather than failing the whole document.
    std::string out;
    if (pretty)
        WritePretty(*this, out, 0);
    else
        WriteCompact(*this, out);
    return out;
}

// Appends to what out already holds, which lets callers assemble a larger text without temporary
// strings.
void CParam::SerializeTo(std::string& out) const
{
    WriteCompact(*this, out);
}

void CParam::SerializeString(const std::string& text, std::string& out)
{
    WriteString(text, out);
}

size_t CParam::FindMember(const std::string& key) const
{
    // An empty index means it hasn't been built, not that the object has no members. When it isn't
    // empty it must cover all of m_Keys, which operator[] and RemoveMember see to.
    if (m_Index.empty()) {
        // A small object is searched in order: cheaper than keeping an index.
        for (size_t i = 0; i < m_Keys.size(); ++i)
            if (m_Keys[i] == key)
                return i;
        return kNoMember;
    }
    auto it = m_Index.find(key);
    return it == m_Index.end() ? kNoMember : it->second;
}

bool CParam::HasMember(const std::string& key) const
{
    return m_Type == TYPE_OBJECT && FindMember(key) != kNoMember;
}

// Finds or creates a member. A value of another type is first replaced by an empty object, so its
// content is lost. The returned reference may dangle once another member is added or removed,
// because the items sit in a vector.
CParam& CParam::operator[](const std::string& key)
{
    if (m_Type != TYPE_OBJECT)
        *this = CParam(TYPE_OBJECT);
    const size_t found = FindMember(key);
    if (found != kNoMember)
        return m_Items[found];
    if (m_Keys.empty()) {
        // Room for a few members at once: objects seldom have only one.
        m_Keys.reserve(4);
        m_Items.reserve(4);
    }
    m_Keys.push_back(key);
    m_Items.emplace_back();
    // Once the index exists, each new member joins it. Until then nothing is kept, and the member
    // that takes the count past kIndexFrom causes the whole index to be built, including itself.
    if (!m_Index.empty())
        m_Index.emplace(key, m_Items.size() - 1);
    else if (m_Keys.size() > kIndexFrom)
        for (size_t i = 0; i < m_Keys.size(); ++i)
            m_Index.emplace(m_Keys[i], i);
    return m_Items.back();
}

// Never changes the value: a missing member or a value that isn't an object gives the shared null,
// which hides the difference. Use HasMember to tell an absent member from one that is null.
const CParam& CParam::operator[](const std::string& key) const
{
    if (m_Type != TYPE_OBJECT)
        return NullParam();
    const size_t found = FindMember(key);
    return found == kNoMember ? NullParam() : m_Items[found];
}

std::vector<std::string> CParam::GetMemberNames() const
{
    return m_Type == TYPE_OBJECT ? m_Keys : std::vector<std::string>();
}

std::string CParam::GetMemberName(size_t index) const
{
    return (m_Type == TYPE_OBJECT && index < m_Keys.size()) ? m_Keys[index] : std::string();
}

bool CParam::RemoveMember(const std::string& key)
{
    if (m_Type != TYPE_OBJECT)
        return false;
    const size_t pos = FindMember(key);
    if (pos == kNoMember)
        return false;
    // Names and values are erased at the same position, as the two vectors must stay in step.
    m_Items.erase(m_Items.begin() + static_cast<std::ptrdiff_t>(pos));
    m_Keys.erase(m_Keys.begin() + static_cast<std::ptrdiff_t>(pos));
    m_Index.erase(key);
    // Later members have moved down by one, so their stored positions follow: removing position 1
    // of 4 turns 2 and 3 into 1 and 2.
    for (auto& entry : m_Index)
        if (entry.second > pos)
            --entry.second;
    return true;
}

// On an object this picks a member by insertion position and never adds one. Any other value that
// isn't an array is replaced by an empty array, losing its content.
CParam& CParam::operator[](size_t index)
{
    if (m_Type == TYPE_OBJECT) {
        if (index < m_Items.size())
            return m_Items[index];
        // No member at that position: a scratch value that belongs to nobody.
        thread_local CParam scratch;
        // Cleared on each call so that what an earlier caller wrote doesn't show. A reference from
        // a previous call on the same thread sees the reset as well.
        scratch = CParam();
        return scratch;
    }
    if (m_Type != TYPE_ARRAY)
        *this = CParam(TYPE_ARRAY);
    // Gaps are filled with nulls: index 3 on an empty array gives four elements. Growth may move
    // the items, so references taken earlier can't be kept.
    if (index >= m_Items.size())
        m_Items.resize(index + 1);
    return m_Items[index];
}

const CParam& CParam::operator[](size_t index) const
{
    if ((m_Type == TYPE_ARRAY || m_Type == TYPE_OBJECT) && index < m_Items.size())
        return m_Items[index];
    return NullParam();
}

void CParam::Append(const CParam& item)
{
    // A scalar, object or null becomes an array holding just the new item; the old value isn't
    // kept as a first element.
    if (m_Type != TYPE_ARRAY)
        *this = CParam(TYPE_ARRAY);
    m_Items.push_back(item);
}

// Counts members or elements. A string gives 0, whatever its number of characters.
size_t CParam::Length() const
{
    return (m_Type == TYPE_OBJECT || m_Type == TYPE_ARRAY) ? m_Items.size() : 0;
}

// The default is used for null, objects and arrays. An empty string is returned as it is, not
// replaced by def.
std::string CParam::ToString(const std::string& def) const
{
    switch (m_Type) {
    case TYPE_STRING:
        return m_String;
    case TYPE_NUMBER:
        return NumberToText(m_Int);
    case TYPE_REAL:
        return NumberToText(m_Real);
    case TYPE_BOOL:
        return m_Bool ? "true" : "false";
    default:
        return def;
    }
}

namespace {

// Common core of the four integer conversions. Numbers out of range saturate rather than wrap, so
// -1 read as uint32_t gives 0; null, objects and arrays give def.
template <typename T>
T ScalarToInteger(CParam::Type_e type, const std::string& text, int64_t i, double real, bool b, T def)
{
    switch (type) {
    case CParam::TYPE_STRING:
        return TextToNumber<T>(text, def);
    case CParam::TYPE_NUMBER:
        return IntToInteger<T>(i);
    case CParam::TYPE_REAL:
        return RealToInteger<T>(real, def);
    case CParam::TYPE_BOOL:
        return b ? T(1) : T(0);
    default:
        return def;
    }
}

} // namespace

uint32_t CParam::ToUInt32(uint32_t def) const
{
    return ScalarToInteger<uint32_t>(m_Type, m_String, m_Int, m_Real, m_Bool, def);
}

int32_t CParam::ToInt32(int32_t def) const
{
    return ScalarToInteger<int32_t>(m_Type, m_String, m_Int, m_Real, m_Bool, def);
}

uint64_t CParam::ToUInt64(uint64_t def) const
{
    return ScalarToInteger<uint64_t>(m_Type, m_String, m_Int, m_Real, m_Bool, def);
}

int64_t CParam::ToInt64(int64_t def) const
{
    return ScalarToInteger<int64_t>(m_Type, m_String, m_Int, m_Real, m_Bool, def);
}

double CParam::ToDouble(double def) const
{
    switch (m_Type) {
    case TYPE_REAL:
        return m_Real;
    case TYPE_NUMBER:
        // Integers beyond 2^53 may be rounded here, as a double has no more precision than that.
        return static_cast<double>(m_Int);
    case TYPE_BOOL:
        return m_Bool ? 1.0 : 0.0;
    case TYPE_STRING: {
        // Real numbers read as the integer conversion reads integers: empty
        // text gives def, text that does not start with a number gives 0.
        size_t i = 0;
        // strtod skips white space on its own, but it wouldn't tell blank text from text without a
        // number, and the two give different results.
        while (i < m_String.size() && std::isspace(static_cast<unsigned char>(m_String[i])))
            ++i;
        if (i == m_String.size())
            return def;
        char* end = nullptr;
        const double d = std::strtod(m_String.c_str() + i, &end);
        // An unmoved end pointer means strtod found no number. A number with trailing text does
        // move it, so "3.5abc" gives 3.5.
        if (end == m_String.c_str() + i)
            return static_cast<double>(TextToNumber<int64_t>(m_String, 0));
        return d;
    }
    default:
        return def;
    }
}

bool CParam::ToBool(bool def) const
{
    switch (m_Type) {
    case TYPE_BOOL:
        return m_Bool;
    case TYPE_STRING:
        return TextToNumber<bool>(m_String, def);
    case TYPE_NUMBER:
        return m_Int != 0;
    case TYPE_REAL:
        // NaN differs from zero, so it reads as true.
        return m_Real != 0.0;
    default:
        return def;
    }
}

bool CParam::operator==(const CParam& other) const
{
    const bool numeric = (m_Type == TYPE_NUMBER || m_Type == TYPE_REAL) &&
                         (other.m_Type == TYPE_NUMBER || other.m_Type == TYPE_REAL);
    // An integer and a real are compared as doubles, so 1 equals 1.0. Other mixed types are
    // unequal: neither "1" nor true equals 1.
    if (numeric && m_Type != other.m_Type)
        return ToDouble() == other.ToDouble();
    if (m_Type != other.m_Type)
        return false;
    switch (m_Type) {
    case TYPE_NULL:
        return true;
    case TYPE_BOOL:
        return m_Bool == other.m_Bool;
    case TYPE_NUMBER:
        return m_Int == other.m_Int;
    case TYPE_REAL:
        return m_Real == other.m_Real;
    case TYPE_STRING:
        return m_String == other.m_String;
    case TYPE_ARRAY:
        // Elements are compared in order and through this same operator, so [1] equals [1.0] but
        // [1, 2] differs from [2, 1].
        return m_Items == other.m_Items;
    case TYPE_OBJECT:
        // Objects are equal when they hold the same members, in any order.
        if (m_Items.size() != other.m_Items.size())
            return false;
        // Names are unique within an object and the sizes already match, so finding each of our
        // members in the other proves that it has no extra ones.
        for (size_t i = 0; i < m_Keys.size(); ++i) {
            const size_t found = other.FindMember(m_Keys[i]);
            if (found == kNoMember || !(m_Items[i] == other.m_Items[found]))
                return false;
        }
        return true;
    }
    return false;
}

} // namespace TRM
