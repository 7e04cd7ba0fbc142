// The texts of the desks' protocol as the server writes them: field values escaped, events built
// field by field, and the "Error" event. Pure functions of their arguments; any thread.
#pragma once

#include <string>

namespace qserver {

// The value of the field key ("/Name") in text, unescaped; empty (or -1 for a number) when absent.
std::string Value(const std::string& text, const char* key);
int IntValue(const std::string& text, const char* key);
// value with the protocol's escapes, ready to stand as a field's value.
std::string Escaped(const std::string& value);

// An event text: "/Data" and its kind, then fields with escaped values, then sections.
class Event {
public:
    explicit Event(const char* kind) : m_text(std::string("/Data ") + kind) {}
    Event& Add(const char* key, const std::string& value) {
        m_text += '/';
        m_text += key;
        m_text += ' ';
        m_text += Escaped(value);
        return *this;
    }
    Event& Add(const char* key, long long value) { return Add(key, std::to_string(value)); }
    // The first section ends the head with a lone "/", so that the head's last value (the kind
    // itself when there is no other field) does not run on into the marker.
    Event& Section(const char* marker, const std::string& record) {
        if (!m_sections) {
            m_text += '/';
            m_sections = true;
        }
        m_text += marker;
        m_text += record;
        return *this;
    }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
    bool m_sections = false;
};

// The text of an "Error" event to the caller at address.
std::string ErrorText(const std::string& address, int code, const std::string& message);
// The "Error" 12018 of a server that does not hold the lease (a standby).
std::string StandbyText(const std::string& address);

}  // namespace qserver
