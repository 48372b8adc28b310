#ifndef HX2DBSQLITE_H
#define HX2DBSQLITE_H

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class HX2DBSqlitePrivate;

// Access object for one SQLite database.  Its owner loads an engine text
// that names SQL statements and calls them by name with a JSON object of
// named parameters ("SQL: name" opens a statement, "Params:" its parameter
// list, "--" starts a comment, "@name" is the same as ":name"); rows come
// back as JSON objects keyed by the lower-cased column names.
//
// Typing.  A JSON number that is integral and within 32 bits is bound as an
// integer, any other number as a REAL; a string as TEXT; a boolean, null,
// array or object (and a missing key) leaves the parameter NULL.  In a row,
// INTEGER and REAL columns give numbers, TEXT gives a string, BLOB and NULL
// columns are left out.
//
// Every operation holds the object's one lock, and a transaction holds it
// from transactionBegin() to transactionCommit(), so statements of other
// threads (callDetach) never run inside another thread's transaction and no
// thread reads another's last insert id.  That lock is what serialises the
// connection's use: it is opened without SQLite's own locking.
class HX2DBSqlite
{
public:
    HX2DBSqlite();
    // Waits for the detached calls still running on this object, then closes
    // the connection.
    ~HX2DBSqlite();
    HX2DBSqlite(const HX2DBSqlite &) = delete;
    HX2DBSqlite &operator=(const HX2DBSqlite &) = delete;

    // Builds a new statement map from an engine text, or from the file or Qt
    // resource it names, and replaces the old map; false only for an empty
    // argument.
    bool loadSqlEngine(const QString &source);
    // The schema run when open() creates the database; unchanged when the
    // file cannot be read.
    void loadSqlCreator(const QString &path);
    // The lines of an engine text: non-empty lines, each cut at its first
    // "--" and trimmed (a line that held only a comment stays, empty).
    static QStringList delSqlComments(const QString &text);

    // Opens the database, creating it (and a missing directory, mode 755)
    // with the creator script when the file is missing; *created is set to
    // true when that happened.  An empty path opens a private temporary
    // database.
    bool open(const QString &path, bool *created = nullptr);
    // Opens an existing database file; never creates one.
    bool openOnly(const QString &path);
    void close();
    bool isOpen() const;

    // Runs every statement of the text in order.  True only when all of
    // them ran to their end; the first that cannot be prepared or fails while
    // it runs stops the text, its message goes to lastError() and the result
    // is false (rows of the statements before it stay in rows).  changes is
    // the number of rows the last statement changed; lastId the row id of the
    // last row the text inserted, 0 when it inserted none.
    bool exec(int &changes, qint64 &lastId, QList<QJsonObject> &rows, const QString &sql, const QJsonObject &params);
    bool exec(int &changes, qint64 &lastId, const QString &sql, const QJsonObject &params);
    // Runs the named statement (names are lower case; an unknown name fails
    // with "sqlid not found: <name>").
    bool call(int &changes, qint64 &lastId, QList<QJsonObject> &rows, const QString &name, const QJsonObject &params);
    bool call(int &changes, qint64 &lastId, const QString &name, const QJsonObject &params);
    // Appends the rows to the array; its elements stay.
    bool call(QJsonArray &rows, const QString &name, const QJsonObject &params);
    // Runs the named statement on a detached thread; nothing when closed.
    void callDetach(const QString &name, const QJsonObject &params);

    // "begin transaction": false when closed or refused.  On success the
    // calling thread holds the object until transactionCommit().
    bool transactionBegin();
    // "commit transaction"; a commit that fails is rolled back, so the
    // connection never stays inside a transaction.  Releases the hold.
    bool transactionCommit();

    // The message of the last failure of exec() or call().
    QString lastError() const;
    // The statement map: name -> {"id", "text", "params"}.
    QJsonObject statements() const;
    QString creatorSql() const;

private:
    std::unique_ptr<HX2DBSqlitePrivate> d;
};

#endif
