/*
 * Replies through the output, addressed by the text's own /CallerAddr value, keeping nothing.
 */
#include "network/StandbyResponder.h"

#include "wire/EventText.h"

namespace qserver {

void StandbyResponder::OnText(int connection, const std::string& text) {
    m_output.Send(connection, StandbyText(Value(text, "/CallerAddr")));
}

}  // namespace qserver
