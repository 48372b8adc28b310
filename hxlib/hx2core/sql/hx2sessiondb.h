#ifndef HX2SESSIONDB_H
#define HX2SESSIONDB_H

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

class HX2Cabinet;
class HX2Error;
class HX2SessionDbPrivate;

// Login sessions: a token of letters and digits stands for a set of named
// text values.  A session lives 20 minutes after it was created or last
// written (set); reading (get) does not renew it.  The sessions are kept in
// a private temporary SQLite database that lives as long as the program.
//
// Each operation holds the store's lock from its lazy first open to its
// commit, so a removal on another thread never interleaves with it.
class HX2SessionDb
{
public:
    HX2SessionDb();
    ~HX2SessionDb();
    HX2SessionDb(const HX2SessionDb &) = delete;
    HX2SessionDb &operator=(const HX2SessionDb &) = delete;

    // Session lifetime in milliseconds.
    static constexpr int Expire = 1200000;

    // Bounds, so that no caller can fill the disk under the store's
    // temporary database: a token and a value's name of at most 256 bytes
    // (UTF-8), a value of at most 64 KiB (its text), 64 values per session,
    // and 16 MiB for all sessions together, counting for each session its
    // token and for each value its name and text, plus 64 bytes for each.
    // A write over one of a session's own bounds is refused whole (error
    // 9995).  A write that the 16 MiB would refuse takes the room of the
    // least recently written sessions of the peer whose sessions hold the
    // most (the writer's own when that is the writer): however much one
    // peer writes, it only ever displaces its own sessions once it holds
    // the most.
    static constexpr int MaxTokenBytes = 256;
    static constexpr int MaxNameBytes = 256;
    static constexpr int MaxValueBytes = 64 * 1024;
    static constexpr int MaxValues = 64;
    static constexpr qint64 MaxTotalBytes = qint64(16) * 1024 * 1024;
    static constexpr int EntryBytes = 64;

    // A new token: base 62 of "hx2sid", the local time and two random UUIDs.
    QString generate() const;
    // The values of a live session; {} for an unknown or expired token.
    QJsonObject get(const QString &token) const;
    // Stores the values (a blank token is replaced by a new one, which the
    // caller's variable receives) and renews the session; returns all its
    // values as strings, {} on failure.  A write over a bound stores
    // nothing and returns {}, with 9995 and the cause in *error.  A new
    // session is counted as `peer`'s (the uid of a local caller); callers
    // that name none count as one peer, NoPeer.
    static constexpr qint64 NoPeer = -1;
    QJsonObject set(QString &token, const QJsonObject &values, HX2Error *error = nullptr, qint64 peer = NoPeer) const;
    void remove(const QString &token) const;
    // The caller's session by the cabinet's "protocol": HTTP (4) looks the
    // token up, WebSocket (8) gives the cabinet's "sessions", others {}.
    QJsonObject get(const HX2Cabinet *cabinet, const QString &token) const;
    // Where the sessions are kept: empty (a private temporary database).
    QString database() const;
    // What all sessions hold, in the measure of the 16 MiB bound, and what
    // one peer's hold; -1 when the database cannot be read.
    qint64 held() const;
    qint64 heldBy(qint64 peer) const;

    // Test seam: the clock that expiry is measured with (local time);
    // an empty function restores the real one.
    void setClock(const std::function<QDateTime()> &now);

private:
    std::unique_ptr<HX2SessionDbPrivate> d;
};

#endif
