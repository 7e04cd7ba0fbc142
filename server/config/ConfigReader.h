// ConfigReader: reads one JSON object of the configuration, naming every fault by its field path.
//
// Each object of the configuration has one reading function that asks the reader for its members
// (String, Size, Strings, Object, Array ...); the keys asked for are the keys that object knows.
// Finish then refuses every member that was not asked for, suggesting the known key nearest to it
// (edit distance), so that a misspelled key never passes unnoticed. Adding a key to an object is
// one call in its reading function (Config.cpp).
//
// Every fault throws ConfigError with a message that begins with the field path
// (`desks[2].lcdAddress: expected a string, found the number 11`).
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace qserver {

class ConfigError : public std::runtime_error {
public:
    ConfigError(const std::string& path, const std::string& what);
};

// The path of a member ("desks[2]" + "lcdAddress") and of an array item ("desks" + 2).
std::string MemberPath(const std::string& object, const std::string& key);
std::string ItemPath(const std::string& array, size_t index);

// The number of single-byte insertions, deletions and substitutions that turn a into b.
size_t EditDistance(const std::string& a, const std::string& b);

// REQUIRES: node outlives the reader.
class ConfigReader {
public:
    // Throws when node is not an object (path "" is the top of the file).
    ConfigReader(const nlohmann::json& node, std::string path);

    const std::string& Path() const { return m_path; }
    // Whether the object has the member (of any type): for a key whose absence means something
    // of its own.
    bool Has(const char* key) const { return m_node.contains(key); }

    // Optional members: out keeps its value when the key is absent; an absent required member
    // makes Finish throw "missing". Each throws when the member has another type.
    void String(const char* key, std::string& out, bool required = false);
    // A whole number from min to max.
    void Size(const char* key, size_t& out, size_t min = 0, size_t max = SIZE_MAX);
    // A whole number from min to max, negative ones too.
    void Int(const char* key, int& out, int min, int max);
    void Bool(const char* key, bool& out);
    void Strings(const char* key, std::vector<std::string>& out);
    // An object member, read by read.
    void Object(const char* key, const std::function<void(ConfigReader&)>& read);
    // An array of objects, each item read by read (with its index).
    void Array(const char* key, const std::function<void(ConfigReader&, size_t)>& read,
               bool required = false);
    // A key this object refuses with a reason of its own (e.g. a password in the clear).
    void Refuse(const char* key, const std::string& reason);

    // Throws for the first member none of the calls above named, then for the first required
    // member that is absent (a misspelled key is named before the key it misses).
    void Finish();

private:
    const nlohmann::json* Member(const char* key, bool required);
    [[noreturn]] void Expected(const char* key, const char* what, const nlohmann::json& found);

    const nlohmann::json& m_node;
    std::string m_path;
    std::vector<std::string> m_known;
    std::string m_missing;  // the first required key that is absent
};

// How a JSON value reads in a message: `the number 11`, `the string "x"`, `an array`.
std::string DescribeJson(const nlohmann::json& value);

}  // namespace qserver
