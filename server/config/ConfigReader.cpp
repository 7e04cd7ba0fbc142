/*
 * Turns one JSON object at a time into typed values and throws a ConfigError at the first fault.
 * The typed calls (String, Size, Object and so on) fetch through Member, which notes the key in
 * m_known whether or not it is present, and they write to the caller's variable only after the
 * value has passed. Finish compares the object's members with m_known, so it must come after the
 * last of these calls. Object and Array build a child reader with a longer path, run the callback
 * and call Finish themselves; code that builds a reader directly has to call it.
 */
#include "config/ConfigReader.h"

#include <algorithm>

namespace qserver {

ConfigError::ConfigError(const std::string& path, const std::string& what)
    : std::runtime_error(path.empty() ? what : path + ": " + what) {}

std::string MemberPath(const std::string& object, const std::string& key) {
    return object.empty() ? key : object + "." + key;
}

std::string ItemPath(const std::string& array, size_t index) {
    return array + "[" + std::to_string(index) + "]";
}

// Fills the edit-distance table row by row and keeps just the current row. From "ab" to "b" the
// row goes from 0 1 to 1 1 and then to 2 1, so the distance is its last entry, 1.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Before the write row[j] still belongs to the shorter prefix of a; it is saved
            // because the next column needs it as its diagonal.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string DescribeJson(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return std::string("the boolean ") + (value.get<bool>() ? "true" : "false");
        case nlohmann::json::value_t::string: {
            std::string text = value.get<std::string>();
            if (text.size() > 40) {
                text = text.substr(0, 40) + "...";
            }
            return "the string \"" + text + "\"";
        }
        case nlohmann::json::value_t::array:
            return "an array";
        case nlohmann::json::value_t::object:
            return "an object";
        default:
            return "the number " + value.dump();
    }
}

ConfigReader::ConfigReader(const nlohmann::json& node, std::string path)
    : m_node(node), m_path(std::move(path)) {
    // path has been moved from by now, so the message takes m_path. This test lets the other
    // methods treat m_node as an object without asking again.
    if (!node.is_object()) {
        throw ConfigError(m_path, "expected an object, found " + DescribeJson(node));
    }
}

const nlohmann::json* ConfigReader::Member(const char* key, bool required) {
    // Recorded before the lookup, so an absent optional key still counts as known and can be
    // suggested for a misspelled one.
    m_known.emplace_back(key);
    const auto found = m_node.find(key);
    if (found == m_node.end()) {
        if (required && m_missing.empty()) {
            m_missing = key;
        }
        return nullptr;
    }
    return &*found;
}

// Throws in every case, so callers go on after it without a return and may rely on the checked
// type.
void ConfigReader::Expected(const char* key, const char* what, const nlohmann::json& found) {
    throw ConfigError(MemberPath(m_path, key),
                      std::string("expected ") + what + ", found " + DescribeJson(found));
}

void ConfigReader::String(const char* key, std::string& out, bool required) {
    const nlohmann::json* value = Member(key, required);
    if (!value) {
        return;
    }
    if (!value->is_string()) {
        Expected(key, "a string", *value);
    }
    out = value->get<std::string>();
}

void ConfigReader::Size(const char* key, size_t& out, size_t min, size_t max) {
    const nlohmann::json* value = Member(key, false);
    if (!value) {
        return;
    }
    // A negative number makes whole false, and the || below then stops before the conversion to
    // unsigned, where -1 would become a huge value. 3.0 is held as a floating-point number and is
    // refused too.
    const bool whole =
        value->is_number_unsigned() || (value->is_number_integer() && value->get<long long>() >= 0);
    const std::string range = max == SIZE_MAX ? "a whole number of at least " + std::to_string(min)
                                              : "a whole number from " + std::to_string(min) +
                                                    " to " + std::to_string(max);
    if (!whole || value->get<unsigned long long>() < min ||
        value->get<unsigned long long>() > max) {
        Expected(key, range.c_str(), *value);
    }
    out = static_cast<size_t>(value->get<unsigned long long>());
}

void ConfigReader::Int(const char* key, int& out, int min, int max) {
    const nlohmann::json* value = Member(key, false);
    if (!value) {
        return;
    }
    const std::string range =
        "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    if (!value->is_number_integer() || value->get<long long>() < min ||
        value->get<long long>() > max) {
        Expected(key, range.c_str(), *value);
    }
    out = static_cast<int>(value->get<long long>());
}

void ConfigReader::Bool(const char* key, bool& out) {
    const nlohmann::json* value = Member(key, false);
    if (!value) {
        return;
    }
    if (!value->is_boolean()) {
        Expected(key, "true or false", *value);
    }
    out = value->get<bool>();
}

void ConfigReader::Strings(const char* key, std::vector<std::string>& out) {
    const nlohmann::json* value = Member(key, false);
    if (!value) {
        return;
    }
    if (!value->is_array()) {
        Expected(key, "an array of strings", *value);
    }
    // Collected apart, so a bad item leaves out as it was; a good array replaces the old contents,
    // and an empty one clears them.
    std::vector<std::string> items;
    for (size_t i = 0; i < value->size(); ++i) {
        const nlohmann::json& item = (*value)[i];
        if (!item.is_string()) {
            throw ConfigError(ItemPath(MemberPath(m_path, key), i),
                              "expected a string, found " + DescribeJson(item));
        }
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
}

void ConfigReader::Object(const char* key, const std::function<void(ConfigReader&)>& read) {
    const nlohmann::json* value = Member(key, false);
    if (!value) {
        return;
    }
    // The constructor refuses a value that is not an object, so no type test is needed here.
    ConfigReader reader(*value, MemberPath(m_path, key));
    read(reader);
    reader.Finish();
}

void ConfigReader::Array(const char* key, const std::function<void(ConfigReader&, size_t)>& read,
                         bool required) {
    const nlohmann::json* value = Member(key, required);
    if (!value) {
        return;
    }
    if (!value->is_array()) {
        Expected(key, "an array of objects", *value);
    }
    for (size_t i = 0; i < value->size(); ++i) {
        ConfigReader reader((*value)[i], ItemPath(MemberPath(m_path, key), i));
        read(reader, i);
        reader.Finish();
    }
}

void ConfigReader::Refuse(const char* key, const std::string& reason) {
    if (m_node.contains(key)) {
        throw ConfigError(MemberPath(m_path, key), reason);
    }
    // Reached when the key is absent; Finish can then suggest it for a near misspelling.
    m_known.emplace_back(key);
}

void ConfigReader::Finish() {
    for (const auto& member : m_node.items()) {
        if (std::find(m_known.begin(), m_known.end(), member.key()) != m_known.end()) {
            continue;
        }
        const std::string* nearest = nullptr;
        size_t best = SIZE_MAX;
        for (const std::string& known : m_known) {
            const size_t distance = EditDistance(member.key(), known);
            // The strict comparison keeps the key asked for first when two are equally near.
            if (distance < best) {
                best = distance;
                nearest = &known;
            }
        }
        // A suggestion only where the key is plausibly a misspelling of it.
        if (nearest && best <= std::max<size_t>(2, nearest->size() / 3)) {
            // For "lcdAddress", 10 characters, the limit is 10 / 3 = 3 edits; for a key of up to 8
            // characters it is 2.
            throw ConfigError(MemberPath(m_path, member.key()),
                              "unknown key; did you mean \"" + *nearest + "\"?");
        }
        std::string known;
        for (const std::string& key : m_known) {
            known += (known.empty() ? "" : ", ") + key;
        }
        throw ConfigError(MemberPath(m_path, member.key()),
                          "unknown key; the keys known here are " + known);
    }
    if (!m_missing.empty()) {
        throw ConfigError(MemberPath(m_path, m_missing), "missing (it is required)");
    }
}

}  // namespace qserver
