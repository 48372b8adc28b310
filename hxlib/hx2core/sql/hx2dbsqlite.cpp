/*
 * Wraps one SQLite connection behind a recursive operation lock and runs either raw SQL texts or
 * statements looked up by name in a map parsed from an engine text. A named call copies its text
 * under a shared map lock and hands it to exec(). exec() prepares the text's statements one at a
 * time, binds the JSON parameters, steps each one to collect rows and then resets it. A text that
 * holds exactly one statement keeps its prepared form in a per-connection cache. An update hook
 * records inserts, so the last insert id comes only from a statement that inserted. A transaction
 * keeps the operation lock held between calls, and detached calls are counted so that the
 * destructor can wait for them.
 */
#include "hx2dbsqlite.h"

#include "hx2dbstatement.h"
#include "hx2jsonshape.h"
#include "hx2logger.h"
#include "hx2process.h"
#include "hx2utils.h"
#include "hx2worker.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutexLocker>
#include <QVarLengthArray>

#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace {

// How long a statement waits for a lock held by another connection (the
// desktop database is shared with another program) before it fails.
constexpr int BusyTimeoutMs = 5000;
// Prepared single-statement texts kept per connection; the cache is simply
// emptied when it grows past this.
constexpr int StatementCacheSize = 64;

// Builds a map entry of text and params in which every listed parameter is typed "string". Unlike
// the entries stored by OpenStatement, it carries no "id" key.
QJsonObject builtin(const char *text, std::initializer_list<const char *> params)
{
    QJsonObject declared;
    for (const char *name : params)
        declared.insert(QLatin1String(name), QStringLiteral("string"));
    return QJsonObject{{QStringLiteral("text"), QString::fromUtf8(text)}, {QStringLiteral("params"), declared}};
}

// The key/value statements every loaded map starts from.
QJsonObject builtinStatements()
{
    // parseEngine starts every map from these four entries. An engine statement whose lower-cased
    // name is the same replaces the entry, because storeInto inserts over it.
    return QJsonObject{
        {QStringLiteral("configure_alload"),
         builtin("SELECT CFG_Key AS key, CFG_Value AS value FROM SYS_Configure ORDER BY CFG_Key;", {"key"})},
        {QStringLiteral("configure_get"),
         builtin("SELECT CFG_Value AS value FROM SYS_Configure WHERE CFG_Key = :key LIMIT 1;", {"key"})},
        {QStringLiteral("configure_change"),
         builtin("UPDATE SYS_Configure SET CFG_Value = :value WHERE cfg_key = :key;", {"key", "value"})},
        {QStringLiteral("configure_append"),
         builtin("INSERT INTO SYS_Configure( CFG_Key, CFG_Value)VALUES( :key, :value);", {"key", "value"})},
    };
}

// This is only a case-insensitive prefix test. "sql:foo" matches "SQL:", and so does any line that
// merely begins with those letters.
bool startsWithWord(const QString &line, const char *word)
{
    return line.startsWith(QLatin1String(word), Qt::CaseInsensitive);
}

// One statement of an engine text while its lines are read.
struct OpenStatement
{
    QString name;
    QString sql;
    QJsonObject params;
    // A "Params:" line sets this. From then until the next "SQL:" header, every line is read as a
    // parameter rather than as SQL.
    bool inParams = false;

    // A statement with no name or no SQL lines is dropped without notice. Every "@" becomes ":",
    // including any inside string literals; for example "WHERE a = @id" becomes "WHERE a = :id".
    void storeInto(QJsonObject &map) const
    {
        if (name.isEmpty() || sql.isEmpty())
            return;
        QString text = sql;
        text.replace(QLatin1Char('@'), QLatin1Char(':'));
        map.insert(name, QJsonObject{{QStringLiteral("id"), name},
                                     {QStringLiteral("text"), text},
                                     {QStringLiteral("params"), params}});
    }
};

// "name type" (the type up to its next blank, "string" when absent); a
// leading ":" or "@" of the name is dropped.
void addParameter(QJsonObject &params, const QString &line)
{
    // The line is split at its first space only. For example, ":id  Integer extra" gives the name
    // "id", the trimmed rest "Integer extra" and, cut at its next blank and lower-cased, the type
    // "integer".
    const int space = line.indexOf(QLatin1Char(' '));
    QString name = space < 0 ? line : line.left(space);
    QString type = QStringLiteral("string");
    if (space >= 0) {
        type = line.mid(space + 1).trimmed();
        const int next = type.indexOf(QLatin1Char(' '));
        if (next >= 0)
            type = type.left(next);
    }
    if (name.startsWith(QLatin1Char(':')) || name.startsWith(QLatin1Char('@')))
        name.remove(0, 1);
    if (!name.isEmpty())
        params.insert(name, type.toLower());
}

// The lines arrive already cut at "--" and trimmed by delSqlComments. A statement is stored when
// the next "SQL:" header begins, and the last one is stored after the loop.
QJsonObject parseEngine(const QStringList &lines)
{
    QJsonObject map = builtinStatements();
    OpenStatement open;
    for (const QString &line : lines) {
        if (line.isEmpty())
            continue;
        if (startsWithWord(line, "SQL:")) {
            open.storeInto(map);
            open = OpenStatement();
            // mid(4) skips "SQL:". Because the name is lower-cased, call() finds a statement only
            // by its lower-case name.
            open.name = line.mid(4).trimmed().toLower();
            continue;
        }
        if (startsWithWord(line, "Params:")) {
            open.inParams = true;
            continue;
        }
        // Lines before the first header belong to no statement and are ignored, including any
        // parameters listed there.
        if (open.name.isEmpty())
            continue;
        if (open.inParams)
            addParameter(open.params, line);
        else
            open.sql += line + QLatin1Char('\n');
    }
    open.storeInto(map);
    return map;
}

// Returns end when only whitespace remains. exec() relies on this to see that prepare left nothing
// but trailing blanks.
const char *skipBlanks(const char *pos, const char *end)
{
    while (pos < end && (*pos == ' ' || *pos == '\t' || *pos == '\n' || *pos == '\r' || *pos == '\f' || *pos == '\v'))
        ++pos;
    return pos;
}


} // namespace

class HX2DBSqlitePrivate
{
public:
    // Held for every operation, and from transactionBegin() to
    // transactionCommit() by the thread that began the transaction.
    mutable std::recursive_mutex opLock;
    sqlite3 *handle = nullptr;
    std::atomic<bool> opened{false};
    // True while transactionBegin's extra level of opLock is held. closeLocked and
    // transactionCommit release that level and clear this flag.
    bool inTransaction = false;
    // onRowChange sets this from inside sqlite3_step, and step() clears it before each step loop.
    // It therefore reflects only the current statement and its triggers.
    bool insertSeen = false;
    // Texts of one statement, prepared once per connection.
    QHash<QString, HX2DBStatement *> cache;
    // Guarded by opLock; loadSqlCreator, open() and creatorSql() all take that lock.
    QString creatorSql;

    mutable std::mutex errorLock;
    QString lastError;

    // Guard the statement map (and its index name -> SQL text) only; never
    // held while SQL runs.
    mutable std::shared_mutex mapLock;
    QJsonObject statements;
    QHash<QString, QString> texts;

    std::mutex detachLock;
    std::condition_variable detachDone;
    // Counts the callDetach workers that have not finished. The destructor waits on detachDone
    // until this reaches zero.
    int detached = 0;

    void setError(const QString &text)
    {
        std::lock_guard<std::mutex> lock(errorLock);
        lastError = text;
    }

    // Deletes the cached statement objects. closeLocked calls it before closing the handle.
    void clearCache()
    {
        qDeleteAll(cache);
        cache.clear();
    }

    // Binds the named parameters from params by the typing rules; the UTF-8
    // texts stay in buffers until the statement has run.
    bool bind(HX2DBStatement &statement, const QJsonObject &params, QVarLengthArray<QByteArray, 8> &buffers)
    {
        // The key at position i binds to SQLite's 1-based index i+1. An empty key is skipped. A
        // key absent from params stays unbound, which after sqlite3_clear_bindings means NULL.
        for (size_t i = 0; i < statement.keys.size(); ++i) {
            const QString &key = statement.keys[i];
            if (key.isEmpty())
                continue;
            const auto it = params.constFind(key);
            if (it == params.constEnd())
                continue;
            const QJsonValue value = it.value();
            const int index = int(i) + 1;
            int rc = SQLITE_OK;
            if (value.isDouble()) {
                const double v = value.toDouble();
                // An integral number within qint32 binds as an integer: 42.0 binds INTEGER 42,
                // while 2.5 or 3000000000.0 binds as REAL.
                if (std::trunc(v) == v && v >= std::numeric_limits<qint32>::min()
                    && v <= std::numeric_limits<qint32>::max())
                    rc = sqlite3_bind_int64(statement.stmt, index, static_cast<sqlite3_int64>(v));
                else
                    rc = sqlite3_bind_double(statement.stmt, index, v);
            } else if (value.isString()) {
                // With SQLITE_STATIC, SQLite uses these bytes without copying them, so buffers
                // must outlive the step. run() clears the bindings before buffers is destroyed.
                buffers.append(value.toString().toUtf8());
                const QByteArray &text = buffers.last();
                rc = sqlite3_bind_text64(statement.stmt, index, text.constData(),
                                         static_cast<sqlite3_uint64>(text.size()), SQLITE_STATIC, SQLITE_UTF8);
            }
            if (rc != SQLITE_OK) {
                setError(QString::fromUtf8(sqlite3_errstr(rc)));
                return false;
            }
        }
        return true;
    }

    // Runs one prepared statement to its end and leaves it reset with no
    // bindings.  changes counts the rows this very statement changed (0 when
    // it changed none, whatever an earlier statement did); lastId is set
    // only when this statement inserted a row, never from the connection's
    // memory of an earlier insert.
    bool run(HX2DBStatement &statement, int &changes, qint64 &lastId, QList<QJsonObject> *rows,
             const QJsonObject &params)
    {
        // Declared here rather than in step(), so that the bound texts survive until sqlite3_reset
        // and sqlite3_clear_bindings have run.
        QVarLengthArray<QByteArray, 8> buffers;
        const bool ok = step(statement, changes, lastId, rows, params, buffers);
        sqlite3_reset(statement.stmt);
        sqlite3_clear_bindings(statement.stmt); // before the buffers go
        return ok;
    }

    bool step(HX2DBStatement &statement, int &changes, qint64 &lastId, QList<QJsonObject> *rows,
              const QJsonObject &params, QVarLengthArray<QByteArray, 8> &buffers)
    {
        if (!bind(statement, params, buffers))
            return false;
        sqlite3_stmt *const stmt = statement.stmt;
        // sqlite3_changes still reports an earlier statement's count when the current one changes
        // nothing. Comparing total changes before and after tells the two apart: a SELECT run
        // after an UPDATE of 3 rows reports 0, not 3.
        const sqlite3_int64 totalBefore = sqlite3_total_changes64(handle);
        insertSeen = false;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (rows)
                rows->append(statement.row());
        }
        if (rc != SQLITE_DONE) {
            setError(QString::fromUtf8(sqlite3_errmsg(handle)));
            return false;
        }
        changes = sqlite3_total_changes64(handle) != totalBefore ? sqlite3_changes(handle) : 0;
        // lastId is set only when all three conditions hold: the hook saw an insert, rows changed,
        // and the text begins like an insert. An UPDATE whose trigger inserts fails the last test,
        // so lastId keeps its earlier value.
        if (insertSeen && changes > 0 && isInsert(stmt))
            lastId = sqlite3_last_insert_rowid(handle);
        return true;
    }

    // An INSERT or REPLACE (possibly behind a WITH clause), by its first word.
    static bool isInsert(sqlite3_stmt *stmt)
    {
        const char *p = sqlite3_sql(stmt);
        if (!p)
            return false;
        for (;;) {
            while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
                ++p;
            if (p[0] == '-' && p[1] == '-') {
                while (*p && *p != '\n')
                    ++p;
            } else if (p[0] == '/' && p[1] == '*') {
                const char *close = std::strstr(p + 2, "*/");
                p = close ? close + 2 : p + std::strlen(p);
            } else {
                break;
            }
        }
        return sqlite3_strnicmp(p, "INSERT", 6) == 0 || sqlite3_strnicmp(p, "REPLACE", 7) == 0
               || sqlite3_strnicmp(p, "WITH", 4) == 0;
    }

    // Notes that the running statement (or a trigger of it) inserted a row;
    // an upsert that only updated inserts none.
    static void onRowChange(void *self, int op, const char *, const char *, sqlite3_int64)
    {
        // connect registers this hook with the private object as self. It runs on the thread that
        // steps the statement, which holds opLock while doing so.
        if (op == SQLITE_INSERT)
            static_cast<HX2DBSqlitePrivate *>(self)->insertSeen = true;
    }

    bool exec(int &changes, qint64 &lastId, QList<QJsonObject> *rows, const QString &sql, const QJsonObject &params)
    {
        // The mutex is recursive so that transactionBegin and transactionCommit, which already
        // hold it, can call exec on the same thread.
        std::lock_guard<std::recursive_mutex> lock(opLock);
        changes = 0;
        lastId = 0;
        if (!handle) {
            setError(QStringLiteral("database is not open"));
            return false;
        }
        // Only a text that held exactly one statement is ever cached, so running the cached
        // statement alone skips no other statement.
        if (HX2DBStatement *cached = cache.value(sql))
            return run(*cached, changes, lastId, rows, params);

        const QByteArray text = sql.toUtf8();
        const char *const end = text.constData() + text.size();
        const char *pos = skipBlanks(text.constData(), end);
        const char *const first = pos;
        bool ran = false;
        while (pos < end) {
            sqlite3_stmt *stmt = nullptr;
            const char *tail = nullptr;
            // prepare_v2 compiles only the first statement from pos and points tail at the rest.
            // For "A; B;", A runs first and then B is prepared from tail.
            const int rc = sqlite3_prepare_v2(handle, pos, int(end - pos), &stmt, &tail);
            if (rc != SQLITE_OK) {
                setError(QString::fromUtf8(sqlite3_errmsg(handle)));
                sqlite3_finalize(stmt);
                return false;
            }
            const char *const next = skipBlanks(tail ? tail : end, end);
            // A stretch of only comments or blanks gives a null stmt. The loop breaks when tail
            // made no progress, so it cannot spin forever.
            if (!stmt) { // only comments
                if (next <= pos)
                    break;
                pos = next;
                continue;
            }
            auto *statement = new HX2DBStatement(stmt);
            const bool ok = run(*statement, changes, lastId, rows, params);
            // A text of one statement is kept for its next run.
            if (ok && pos == first && next == end) {
                if (cache.size() >= StatementCacheSize)
                    clearCache();
                cache.insert(sql, statement);
            } else {
                delete statement;
            }
            if (!ok)
                return false;
            ran = true;
            pos = next;
        }
        // An empty or comment-only text returns false without setting lastError.
        return ran;
    }

    bool call(int &changes, qint64 &lastId, QList<QJsonObject> *rows, const QString &name, const QJsonObject &params)
    {
        QString text;
        {
            // The map is held only for the lookup. The text is copied so that loadSqlEngine on
            // another thread can swap the map while the SQL runs.
            std::shared_lock<std::shared_mutex> lock(mapLock);
            const auto it = texts.constFind(name);
            if (it == texts.constEnd()) {
                changes = 0;
                lastId = 0;
                setError(QStringLiteral("sqlid not found: ") + name);
                return false;
            }
            text = it.value();
        }
        return exec(changes, lastId, rows, text, params);
    }

    // The caller holds opLock, so while a transaction is open the caller is the thread that began
    // it, and releasing the extra level here is valid.
    void closeLocked()
    {
        clearCache();
        if (handle)
            sqlite3_close_v2(handle);
        handle = nullptr;
        opened.store(false);
        if (inTransaction) { // closing rolled the transaction back
            inTransaction = false;
            opLock.unlock();
        }
    }

    // sqlite3_open_v2; on failure nothing stays open.  The connection is
    // used only under opLock, so SQLite's own per-call locking of it
    // (serialized mode) would guard nothing: it is opened without.
    bool connect(const QString &path, int flags)
    {
        sqlite3 *db = nullptr;
        const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            // open_v2 can return a handle even when it fails, so the message is read from that
            // handle and the handle is then closed.
            setError(QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
            sqlite3_close_v2(db);
            return false;
        }
        sqlite3_busy_timeout(db, BusyTimeoutMs);
        // The hook's context is this private object. close() in the destructor removes the handle
        // before the object is freed.
        sqlite3_update_hook(db, &HX2DBSqlitePrivate::onRowChange, this);
        handle = db;
        opened.store(true);
        return true;
    }
};

HX2DBSqlite::HX2DBSqlite() : d(std::make_unique<HX2DBSqlitePrivate>()) {}

HX2DBSqlite::~HX2DBSqlite()
{
    {
        std::unique_lock<std::mutex> lock(d->detachLock);
        // This must finish before the unique_ptr frees the private object, because detached
        // workers call into it.
        d->detachDone.wait(lock, [this] { return d->detached == 0; });
    }
    close();
}

// Blank lines are dropped before comments are cut. A "--" inside a literal also cuts the line, so
// "SELECT '--x'" becomes "SELECT '".
QStringList HX2DBSqlite::delSqlComments(const QString &text)
{
    QStringList out;
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    out.reserve(lines.size());
    for (const QString &line : lines) {
        const int comment = line.indexOf(QLatin1String("--"));
        out.append((comment < 0 ? line : line.left(comment)).trimmed());
    }
    return out;
}

bool HX2DBSqlite::loadSqlEngine(const QString &source)
{
    if (source.isEmpty())
        return false;
    // The argument is read as a file or resource path when such a file exists and opens. Otherwise
    // the argument itself is parsed as the engine text, untrimmed.
    QString text = source;
    QFile file(source);
    if (file.exists() && file.open(QIODevice::ReadOnly | QIODevice::Text))
        text = QString::fromUtf8(file.readAll()).trimmed();
    QJsonObject map = parseEngine(delSqlComments(text));
    // The name-to-text index is built without the lock. Both maps are then swapped in under the
    // exclusive lock, so a reader sees either the old pair or the new pair.
    QHash<QString, QString> texts;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        texts.insert(it.key(), it.value().toObject().value(QLatin1String("text")).toString());
    std::unique_lock<std::shared_mutex> lock(d->mapLock);
    d->statements.swap(map);
    d->texts.swap(texts);
    return true;
}

void HX2DBSqlite::loadSqlCreator(const QString &path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    const QString text = QString::fromUtf8(file.readAll()).trimmed();
    std::lock_guard<std::recursive_mutex> lock(d->opLock);
    d->creatorSql = text;
}

bool HX2DBSqlite::open(const QString &path, bool *created)
{
    std::lock_guard<std::recursive_mutex> lock(d->opLock);
    // Reopening always closes the current connection first, including any open transaction.
    d->closeLocked();

    // An empty path is SQLite's private temporary database: no directory is
    // involved.  Only a directory made here gets its mode set.
    const bool existed = !path.isEmpty() && QFileInfo::exists(path);
    if (!path.isEmpty() && !existed) {
        const QString dir = QFileInfo(path).absolutePath();
        if (!QFileInfo::exists(dir)) {
            HX2Process::runWaited(QStringLiteral("mkdir"), {QStringLiteral("-p"), dir});
            if (QFileInfo(dir).isDir())
                HX2Process::runWaited(QStringLiteral("chmod"), {QStringLiteral("755"), dir});
        }
    }

    // existed was decided before this connect, because SQLITE_OPEN_CREATE makes the file exist
    // afterwards. A file that already existed gets no schema run.
    if (!d->connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE))
        return false;
    if (existed)
        return true;

    // Without a creator script the new database cannot be built. This failure is printed but not
    // stored in lastError.
    if (d->creatorSql.isEmpty()) {
        QMutexLocker printLock(&PRINTMUTEX());
        PRINTPOS("../hxlib/hx2core/hx2dbsqlite", 126, "open");
        PRINTNAME(QStringLiteral("\"缺少数据库创建SQL\""));
        PRINTLN(QStringLiteral("缺少数据库创建SQL"));
        return false;
    }
    int changes = 0;
    qint64 lastId = 0;
    // When the schema fails, the connection closes and the new file is removed, so the next open()
    // tries to create it again rather than taking a half-built file for an existing one.
    if (!d->exec(changes, lastId, nullptr, d->creatorSql, QJsonObject())) {
        d->closeLocked();
        if (!path.isEmpty())
            QFile::remove(path);
        return false;
    }
    if (created)
        *created = true;
    return true;
}

bool HX2DBSqlite::openOnly(const QString &path)
{
    std::lock_guard<std::recursive_mutex> lock(d->opLock);
    d->closeLocked();
    // An empty or missing path returns false without a lastError message. The previous connection
    // is closed either way.
    if (path.isEmpty() || !QFileInfo::exists(path))
        return false;
    return d->connect(path, SQLITE_OPEN_READWRITE);
}

void HX2DBSqlite::close()
{
    std::lock_guard<std::recursive_mutex> lock(d->opLock);
    d->closeLocked();
}

// The flag is atomic so that callDetach can read it without opLock, which a transaction may hold
// for a long time.
bool HX2DBSqlite::isOpen() const { return d->opened.load(); }

bool HX2DBSqlite::exec(int &changes, qint64 &lastId, QList<QJsonObject> &rows, const QString &sql,
                       const QJsonObject &params)
{
    return d->exec(changes, lastId, &rows, sql, params);
}

bool HX2DBSqlite::exec(int &changes, qint64 &lastId, const QString &sql, const QJsonObject &params)
{
    return d->exec(changes, lastId, nullptr, sql, params);
}

bool HX2DBSqlite::call(int &changes, qint64 &lastId, QList<QJsonObject> &rows, const QString &name,
                       const QJsonObject &params)
{
    return d->call(changes, lastId, &rows, name, params);
}

bool HX2DBSqlite::call(int &changes, qint64 &lastId, const QString &name, const QJsonObject &params)
{
    return d->call(changes, lastId, nullptr, name, params);
}

// changes and lastId are discarded by this overload.
bool HX2DBSqlite::call(QJsonArray &rows, const QString &name, const QJsonObject &params)
{
    int changes = 0;
    qint64 lastId = 0;
    QList<QJsonObject> list;
    const bool ok = d->call(changes, lastId, &list, name, params);
    for (const QJsonObject &row : qAsConst(list))
        rows.append(row);
    return ok;
}

void HX2DBSqlite::callDetach(const QString &name, const QJsonObject &params)
{
    // This check is only a snapshot. The detached call can still find the database closed, and
    // that failure goes only to lastError.
    if (!d->opened.load())
        return;
    {
        std::lock_guard<std::mutex> lock(d->detachLock);
        ++d->detached;
    }
    // The destructor waits for the detached calls, so the worker may use
    // the private part as long as it runs.
    HX2DBSqlitePrivate *const p = d.get();
    // Each increment must be matched by exactly one run of done: either at the end of the worker
    // or after a failed start.
    auto done = [p] {
        std::lock_guard<std::mutex> lock(p->detachLock);
        --p->detached;
        p->detachDone.notify_all();
    };
    // name and params are captured by value because the thread may run after the caller's copies
    // are gone. The call's result is discarded.
    HX2Worker worker(
        [p, name, params, done] {
            {
                int changes = 0;
                qint64 lastId = 0;
                p->call(changes, lastId, nullptr, name, params);
            }
            done();
        },
        "ek-sql-detach");
    // When the worker did not start, the count is undone so that the destructor does not wait for
    // it forever.
    if (!worker.start()) {
        done();
        HX2Logger::report(HX2Logger::Warn, QStringLiteral("sqlite"), name, "%s",
                          "no thread for a detached call: dropped");
        return;
    }
    worker.detach();
}

bool HX2DBSqlite::transactionBegin()
{
    // The lock is taken by hand, not by a guard, so that it stays held after a successful return;
    // every failure path unlocks it. A second begin on the same thread is refused through
    // inTransaction.
    d->opLock.lock();
    int changes = 0;
    qint64 lastId = 0;
    if (!d->handle || d->inTransaction
        || !d->exec(changes, lastId, nullptr, QStringLiteral("begin transaction"), QJsonObject())) {
        d->opLock.unlock();
        return false;
    }
    d->inTransaction = true; // the lock stays held until the commit
    return true;
}

bool HX2DBSqlite::transactionCommit()
{
    std::lock_guard<std::recursive_mutex> lock(d->opLock);
    if (!d->handle)
        return false;
    int changes = 0;
    qint64 lastId = 0;
    const bool ok = d->exec(changes, lastId, nullptr, QStringLiteral("commit transaction"), QJsonObject());
    // sqlite3_get_autocommit returning zero means a transaction is still open after the failed
    // commit. lastError() copies the commit's message before the rollback can overwrite it.
    if (!ok && !sqlite3_get_autocommit(d->handle)) {
        // A refused commit leaves the transaction open; end it so that the
        // connection can begin the next one.  The commit's message stays.
        const QString message = lastError();
        d->exec(changes, lastId, nullptr, QStringLiteral("rollback transaction"), QJsonObject());
        d->setError(message);
    }
    // Releases the extra level taken by transactionBegin, while lock_guard releases its own. After
    // closeLocked, or for a commit with no begin, inTransaction is false and nothing extra is
    // unlocked.
    if (d->inTransaction) {
        d->inTransaction = false;
        d->opLock.unlock();
    }
    return ok;
}

QString HX2DBSqlite::lastError() const
{
    std::lock_guard<std::mutex> lock(d->errorLock);
    return d->lastError;
}

// Returns a copy of the map taken under the shared lock.
QJsonObject HX2DBSqlite::statements() const
{
    std::shared_lock<std::shared_mutex> lock(d->mapLock);
    return d->statements;
}

QString HX2DBSqlite::creatorSql() const
{
    // Taking opLock means this waits for any open transaction on another thread.
    std::lock_guard<std::recursive_mutex> lock(d->opLock);
    return d->creatorSql;
}
