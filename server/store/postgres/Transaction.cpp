// PostgresStore's transactions: the writes kept until Commit, which sends them as one pipeline;
// savepoints as places in the kept writes (PostgresStore.h).
#include <libpq-fe.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "store/postgres/PostgresStore.h"
#include "store/postgres/Result.h"

namespace qserver {

void PostgresStore::Begin() {
    if (!m_inTransaction) {
        m_inTransaction = true;
        m_writes.clear();
        m_savepoint = SIZE_MAX;
    }
}

void PostgresStore::Savepoint() {
    if (m_inTransaction) {
        m_savepoint = m_writes.size();
        // A command's writes fail only at the commit here (they are sent then): a failure told
        // before belongs to what came before, not to the command that begins. Begin keeps it, so
        // that a read of the state that failed at the start is still seen after the core's first
        // transaction.
        m_error.clear();
    }
}

void PostgresStore::ReleaseSavepoint() {
    m_savepoint = SIZE_MAX;
}

void PostgresStore::RollbackToSavepoint() {
    if (m_savepoint != SIZE_MAX) {
        m_writes.resize(m_savepoint);
    }
    m_savepoint = SIZE_MAX;
}

void PostgresStore::Rollback() {
    m_inTransaction = false;
    m_writes.clear();
    m_savepoint = SIZE_MAX;
}

bool PostgresStore::Commit() {
    if (!m_inTransaction) {
        return true;
    }
    std::vector<KeptWrite> writes;
    writes.swap(m_writes);
    Rollback();
    if (writes.empty()) {
        return true;  // nothing was written
    }
    if (!m_conn) {
        m_error = "the connection to the database is closed";
        return false;
    }
    const int64_t sent = m_clock();
    if (PQenterPipelineMode(m_conn) != 1) {
        Fail("cannot begin a pipeline: " + Trimmed(PQerrorMessage(m_conn)));
        return false;
    }
    auto send = [this](const char* sql, const std::vector<std::string>& values) {
        std::vector<const char*> pointers;
        for (const std::string& value : values) {
            pointers.push_back(value.c_str());
        }
        return PQsendQueryParams(m_conn, sql, static_cast<int>(values.size()), nullptr,
                                 pointers.data(), nullptr, nullptr, 0) == 1;
    };
    bool sentAll = send("BEGIN", {});
    for (const KeptWrite& write : writes) {
        sentAll = sentAll && send(write.sql, write.values);
    }
    sentAll = sentAll && send("COMMIT", {}) && PQpipelineSync(m_conn) == 1;
    // The results: one (then a null) per query, BEGIN first and COMMIT last, then the
    // synchronisation. After a failure the rest of the pipeline is skipped (aborted).
    const size_t queries = writes.size() + 2;
    size_t query = 0;
    bool committed = false;
    std::string failure = sentAll ? "" : Trimmed(PQerrorMessage(m_conn));
    for (size_t nulls = 0; sentAll && nulls <= queries;) {
        PGresult* raw = PQgetResult(m_conn);
        if (!raw) {
            ++query;
            ++nulls;
            if (PQstatus(m_conn) == CONNECTION_BAD) {
                break;
            }
            continue;
        }
        const Result result(raw);
        const ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_PIPELINE_SYNC) {
            break;
        }
        if (status == PGRES_FATAL_ERROR && failure.empty()) {
            failure = result.Message();
        }
        if (query == queries - 1 && status == PGRES_COMMAND_OK &&
            std::strcmp(PQcmdStatus(raw), "COMMIT") == 0) {
            committed = true;
        }
        if (PQstatus(m_conn) == CONNECTION_BAD) {
            break;
        }
    }
    if (m_conn && PQstatus(m_conn) != CONNECTION_BAD) {
        PQexitPipelineMode(m_conn);
    }
    if (committed) {
        if (m_leaseHeld) {
            m_leaseProvenAt = sent;
        }
        return true;
    }
    Fail("commit: " + (failure.empty() ? std::string("no answer to COMMIT") : failure));
    // An explicit transaction that failed stays open, aborted, after the pipeline.
    if (m_conn && PQtransactionStatus(m_conn) != PQTRANS_IDLE) {
        Run("ROLLBACK");
    }
    return false;
}

void PostgresStore::Keep(const char* sql, std::vector<std::string> values) {
    values.insert(values.begin(), m_site);
    if (m_inTransaction) {
        m_writes.push_back({sql, std::move(values)});
    } else {
        Run(sql, values);
    }
}

}  // namespace qserver
