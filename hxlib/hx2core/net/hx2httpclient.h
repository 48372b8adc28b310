#ifndef HX2HTTPCLIENT_H
#define HX2HTTPCLIENT_H

#include "hx2tcpclient.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

class HX2HttpClientPrivate;

// HTTP/1.1 on one connection of the TCP engine: cuts the byte stream into
// requests (request line, header fields, a body sized by Content-Length)
// and hands each complete request to httpRequest(), which answers with one
// of the respond() calls.  Requests sent back to back are answered in
// order.  A concrete handler implements httpRequest().
//
// Bounds: a head (request line and header fields) of more than 16 KiB is
// answered 431, a Content-Length that is not a decimal number 400, one above
// 16 MiB 413, any Transfer-Encoding 501; each closes the connection.  A
// head whose lines end otherwise than in CR LF (a bare LF, a CR inside a
// line) is answered 400 as soon as that is seen.  Header values reach the
// handler trimmed, as sent (not percent-decoded); names are kept as sent,
// but names are compared without regard to case (RFC 9110): a field
// replaces an earlier one of the same name in any case, and handlers look
// fields up with field().
class HX2HttpClient : public HX2TcpClient
{
public:
    static constexpr int HeadLimit = 16 * 1024;
    static constexpr qint64 BodyLimit = 16 * 1024 * 1024;

    explicit HX2HttpClient(HX2TcpSocket *socket);
    ~HX2HttpClient() override;

    void received(QByteArray &data) override;

    // The Content-Type for a file suffix (exact, case-sensitive); empty when
    // the table has none.
    virtual QByteArray respondContentType(const QString &suffix) const;

    // Sends one response to the request being handled.  With keep false
    // the response says "Connection: close" and the connection closes after
    // it; with keep true the connection stays open for the next request
    // unless the request asked to close it (Connection: close, or HTTP/1.0
    // without keep-alive).  The body of a response to HEAD is not sent.
    virtual void respond(int code, const QByteArray &body, const QByteArray &contentType, bool keep);
    virtual void respond(const QByteArray &body, const QByteArray &contentType, bool keep);
    virtual void respond(const QJsonObject &object, bool keep);

    // The handler's reaction to one request; runs on an engine worker.
    virtual void httpRequest(const QString &method, const QString &path, const QString &version,
                             const QByteArray &query, const QHash<QByteArray, QByteArray> &params,
                             const QHash<QString, QString> &headers, const QByteArray &body) = 0;
    // Called for each complete request; calls httpRequest().
    virtual void request(const QString &method, const QString &path, const QString &version,
                         const QByteArray &query, const QHash<QByteArray, QByteArray> &params,
                         const QHash<QString, QString> &headers, const QByteArray &body);

    // The file that a request path names under root: the path is
    // percent-decoded once, may not contain a ".." segment, and must lead,
    // symbolic links followed, to a place under root (the kernel checks it
    // as it opens the file); a directory is looked into for the index names
    // in turn.  outPath is the absolute path under the resolved root.
    bool absoluteFilePath(QString &outPath, QString &outSuffix, const QString &path, const QString &root,
                          const QStringList &indexNames) const;
    // The whole of a regular file of at most 64 MiB; the file that
    // absoluteFilePath() just found is read from the descriptor it opened.
    bool loadFile(QByteArray &out, const QString &path) const;

    // Tests: look files up by resolving links and comparing paths, as on a
    // kernel without openat2().
    static void setBeneathLookup(bool enabled);

    // The value of the header field `name`, whatever the case of the name
    // as it was sent; empty, with *found false, when there is none.
    static QString field(const QHash<QString, QString> &headers, const QString &name, bool *found = nullptr);
    // Whether the request may act for the page that sent it: true without
    // an "Origin" field (not a browser, or one that sends none for this
    // request), otherwise only when it names the site of the "Host" field:
    // scheme http, the same host and the same port (80 where either leaves
    // it out); a page of another site, or on another port of this host, may
    // not speak for the user.
    static bool sameOrigin(const QHash<QString, QString> &headers);

protected:
    // The bytes after the request being handled belong to another protocol:
    // the parser stops and leaves them in the connection's input.
    void switchProtocols();
    bool protocolSwitched() const;

private:
    bool parseHead(const QByteArray &head);
    // The connection's deadline for the request on its way (`pending`: a
    // head has begun).
    void updateDeadline(bool pending);
    void dispatch(const QByteArray &body);
    void fail(int code);

    std::unique_ptr<HX2HttpClientPrivate> d;
};

#endif
