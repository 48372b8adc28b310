/*
 * Each use opens its own SQLite connection. sqliteRows opens read-only and flattens every result
 * row into text. SqliteLock opens read-write and holds an exclusive transaction until release or
 * destruction, which rolls it back so nothing is written.
 */
#include "sqlitefile.h"

#include <sqlite3.h>

QStringList sqliteRows(const QString &path, const QString &sql)
{
    sqlite3 *db = nullptr;
    QStringList rows;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        rows << QStringLiteral("ERROR: ") + QString::fromUtf8(sqlite3_errmsg(db));
        // sqlite3_close accepts a null handle, so this is fine even when the open produced none.
        sqlite3_close(db);
        return rows;
    }
    // A locked database is retried for up to 10 s before a step fails with busy, so a briefly held
    // SqliteLock delays the read instead of failing it.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK) {
        rows << QStringLiteral("ERROR: ") + QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close(db);
        return rows;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        QStringList columns;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            // NULL is detected by column type, because its text form would be a null pointer.
            columns << (sqlite3_column_type(stmt, c) == SQLITE_NULL
                            ? QStringLiteral("NULL")
                            : QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, c))));
        }
        rows << columns.join(QLatin1Char('|'));
    }
    // An error partway through keeps the rows already read and adds the error row last.
    if (rc != SQLITE_DONE)
        rows << QStringLiteral("ERROR: ") + QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

SqliteLock::SqliteLock(const QString &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return;
    }
    m_db = db;
    // Without a busy timeout, BEGIN EXCLUSIVE fails at once if another connection holds a lock,
    // and locked() stays false.
    m_locked = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

SqliteLock::~SqliteLock()
{
    release();
    // m_db is still null after a failed open, which sqlite3_close accepts.
    sqlite3_close(static_cast<sqlite3 *>(m_db));
}

void SqliteLock::release()
{
    // ROLLBACK ends the transaction and releases the lock; calling release again does nothing.
    if (m_locked)
        sqlite3_exec(static_cast<sqlite3 *>(m_db), "ROLLBACK", nullptr, nullptr, nullptr);
    m_locked = false;
}
