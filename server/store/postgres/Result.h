// PostgresStore::Result: one result of libpq; and the text forms in which values go to the
// database and its messages come back.
#pragma once

#include <libpq-fe.h>

#include <cstdlib>
#include <string>

#include "store/postgres/PostgresStore.h"

namespace qserver {

// A number as a statement's parameter (every parameter is sent as text).
std::string Number(long long value);
// libpq's messages span lines (and end with a line break): one line, for the log.
std::string Trimmed(const char* message);

// One result of libpq, cleared with the object.
class PostgresStore::Result {
public:
    explicit Result(PGresult* result = nullptr) : m_result(result) {}
    ~Result() { PQclear(m_result); }
    Result(Result&& other) noexcept : m_result(other.m_result) { other.m_result = nullptr; }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Result& operator=(Result&&) = delete;

    bool Ok() const {
        const ExecStatusType status = PQresultStatus(m_result);
        return m_result && (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK);
    }
    int Rows() const { return Ok() ? PQntuples(m_result) : 0; }
    std::string Text(int row, int column) const {
        return std::string(PQgetvalue(m_result, row, column),
                           static_cast<size_t>(PQgetlength(m_result, row, column)));
    }
    long long Int(int row, int column) const {
        return std::strtoll(PQgetvalue(m_result, row, column), nullptr, 10);
    }
    bool Bool(int row, int column) const { return PQgetvalue(m_result, row, column)[0] == 't'; }
    std::string Message() const { return Trimmed(PQresultErrorMessage(m_result)); }

private:
    PGresult* m_result;
};

}  // namespace qserver
