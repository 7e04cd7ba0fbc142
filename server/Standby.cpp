/*
 * Builds the standby reply from the text's own /CallerAddr value and sends it on the same
 * connection.
 */
#include "Standby.h"

#include "text/MessageText.h"

namespace qserver {

void StandbyResponder::OnText(int connection, const std::string& text) {
    const std::string address = GetStrValue(CString(text), CString("/CallerAddr")).Str();
    m_output.Send(connection, ServerCore::StandbyText(address));
}

}  // namespace qserver
