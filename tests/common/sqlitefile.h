#ifndef SQLITEFILE_H
#define SQLITEFILE_H

#include <QString>
#include <QStringList>

// Reads a database file the way another program would, through SQLite's own
// C interface: one text per row, its columns joined by "|", NULL as "NULL".
// A statement that fails gives one row "ERROR: <message>".
QStringList sqliteRows(const QString &path, const QString &sql);

// Holds a database file's exclusive lock while it lives (BEGIN EXCLUSIVE on
// a connection of its own), so that every other connection waits.
class SqliteLock
{
public:
    explicit SqliteLock(const QString &path);
    ~SqliteLock();
    bool locked() const { return m_locked; }
    void release();

private:
    void *m_db = nullptr;
    bool m_locked = false;
};

#endif
