#pragma once
// The framework's JSON-like tree value: objects (members kept in insertion
// order), arrays and scalars. Used for variable values, operation values, row
// data, functor arguments and results, and the JSON files the server reads and
// writes. Parsing and writing JSON text go through nlohmann::ordered_json;
// the tree itself is a plain value (copies are deep).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace TRM {

class CParam {
public:
    enum Type_e {
        TYPE_NULL = 0,
        TYPE_OBJECT = 1,
        TYPE_ARRAY = 2,
        TYPE_BOOL = 3,
        TYPE_NUMBER = 4, // integer
        TYPE_STRING = 5, // the type of every variable value
        TYPE_REAL = 6,
    };

    CParam();                              // null
    explicit CParam(Type_e type);          // an empty value of the type ("" for a string)
    CParam(const std::string& text);       // a string
    CParam(std::string&& text);            // a string
    CParam(const char* text);              // a string
    explicit CParam(bool value);
    explicit CParam(int64_t value);
    explicit CParam(int value) : CParam(static_cast<int64_t>(value)) {}
    explicit CParam(uint32_t value) : CParam(static_cast<int64_t>(value)) {}
    explicit CParam(double value);
    // An array of strings.
    static CParam StringArray(const std::vector<std::string>& items);

    Type_e GetType() const;
    bool IsNull() const;
    bool IsObject() const;
    bool IsArray() const;
    bool IsString() const;
    // Null, or an empty object, array or string.
    bool IsEmpty() const;

    // Parsing and writing. Deserialize/DeserializeFile leave the value null and
    // return false when the text is not JSON, or nests more than maxDepth
    // arrays and objects (at most 512). File paths are board paths.
    bool Deserialize(const std::string& text, size_t maxDepth = 512);
    // The same for the text [text, text + length).
    bool DeserializePart(const char* text, size_t length, size_t maxDepth = 512);
    bool DeserializeFile(const std::string& path);
    std::string Serialize(bool pretty = false) const;
    // The compact text of Serialize() appended to out.
    void SerializeTo(std::string& out) const;
    // text as a JSON string, as Serialize writes a string value, appended to out.
    static void SerializeString(const std::string& text, std::string& out);
    // Written atomically (temporary file, fsync, rename).
    bool SerializeToFile(const std::string& path) const;
    // True when no more than limit arrays and objects are open at any point
    // of the JSON text (brackets inside strings do not count); deeper text is
    // refused before it is parsed.
    static bool NestingWithin(const std::string& text, size_t limit);

    // Objects. The non-const operator[] turns a null value into an object and
    // creates a missing member (null); the const one answers a null value for
    // a missing member or a value that is not an object.
    bool HasMember(const std::string& key) const;
    CParam& operator[](const std::string& key);
    const CParam& operator[](const std::string& key) const;
    CParam& operator[](const char* key) { return (*this)[std::string(key)]; }
    const CParam& operator[](const char* key) const { return (*this)[std::string(key)]; }
    std::vector<std::string> GetMemberNames() const;
    std::string GetMemberName(size_t index) const; // "" when out of range
    bool RemoveMember(const std::string& key);

    // Arrays (the non-const operator[] turns a null value into an array and
    // grows it as needed; the const one answers null out of range). For an
    // object, index i gives the i-th member.
    CParam& operator[](size_t index);
    const CParam& operator[](size_t index) const;
    CParam& operator[](int index) { return (*this)[static_cast<size_t>(index)]; }
    const CParam& operator[](int index) const { return (*this)[static_cast<size_t>(index)]; }
    void Append(const CParam& item);

    // Members of an object, elements of an array, 0 otherwise.
    size_t Length() const;

    // Scalars. A string converts with the value text conversion; a number
    // converts directly (saturating); null, objects and arrays give def.
    std::string ToString(const std::string& def = "") const;
    uint32_t ToUInt32(uint32_t def = 0) const;
    int32_t ToInt32(int32_t def = 0) const;
    uint64_t ToUInt64(uint64_t def = 0) const;
    int64_t ToInt64(int64_t def = 0) const;
    double ToDouble(double def = 0.0) const;
    bool ToBool(bool def = false) const;

    bool operator==(const CParam& other) const;
    bool operator!=(const CParam& other) const { return !(*this == other); }

private:
    friend class CParamTreeBuilder; // fills parsed values in place
    static const size_t kNoMember = static_cast<size_t>(-1);
    // Objects with more members than this keep m_Index.
    static const size_t kIndexFrom = 8;
    // The position of an object's member; kNoMember when it has none of that name.
    size_t FindMember(const std::string& key) const;

    Type_e m_Type = TYPE_NULL;
    bool m_Bool = false;
    int64_t m_Int = 0;
    double m_Real = 0.0;
    std::string m_String;
    std::vector<CParam> m_Items;            // array elements or object member values
    std::vector<std::string> m_Keys;        // object member names, in order
    std::map<std::string, size_t> m_Index;  // object member name -> position (larger objects only)
};

// The body of a framework file: a JSON file whose top level may be the body
// itself or an envelope {"Body": {...}}.
class CTrmFile {
public:
    explicit CTrmFile(const std::string& path);
    bool IsLoaded() const { return m_Loaded; }
    const CParam& Body() const { return m_Body; }

private:
    bool m_Loaded = false;
    CParam m_Body;
};

} // namespace TRM
