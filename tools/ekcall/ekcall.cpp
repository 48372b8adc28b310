// ekcall: sends one command to a running ekagent and prints the reply.
//   ekcall SOCKET '{"cmd":"disk_allist"}'
//   ekcall SOCKET disk_alload '{"flags":7}'
// Exit status: 0 when the reply's "err" is 0, 3 when it is not (the reply
// is printed either way), 1 when no reply came, 2 for a wrong command line.
#include "hx2rpcpacket.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: ekcall SOCKET JSON-COMMAND | ekcall SOCKET CMD [JSON-PARAMS]\n");
        return 2;
    }
    QJsonObject command;
    const QJsonDocument doc = QJsonDocument::fromJson(args.at(2).toUtf8());
    if (doc.isObject()) {
        command = doc.object();
    } else {
        command.insert(QStringLiteral("cmd"), args.at(2));
        if (args.size() > 3) {
            const QJsonDocument params = QJsonDocument::fromJson(args.at(3).toUtf8());
            if (!params.isObject()) {
                std::fprintf(stderr, "ekcall: parameters must be a JSON object\n");
                return 2;
            }
            command.insert(QStringLiteral("params"), params.object());
        }
    }

    // A path relative to here ("run/ekagent.sock") rather than a bare name
    // that Qt would look for in the temporary directory.
    QString name = args.at(1);
    if (name.contains(QLatin1Char('/')))
        name = QFileInfo(name).absoluteFilePath();
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(5000)) {
        std::fprintf(stderr, "ekcall: cannot connect to %s: %s\n", qPrintable(args.at(1)), qPrintable(socket.errorString()));
        return 1;
    }
    socket.write(HX2RpcPacket(command).toDatagram());
    socket.flush();

    QByteArray buffer;
    HX2RpcPacket reply;
    for (;;) {
        const int result = reply.fromDatagram(buffer);
        if (result == HX2RpcPacket::DataFrame && !reply.json.isEmpty())
            break;
        if (result == HX2RpcPacket::Bad) {
            std::fprintf(stderr, "ekcall: malformed reply\n");
            return 1;
        }
        if (result == HX2RpcPacket::Incomplete) {
            if (!socket.waitForReadyRead(3600000)) {
                std::fprintf(stderr, "ekcall: no reply\n");
                return 1;
            }
            buffer.append(socket.readAll());
        }
    }
    std::fputs(QJsonDocument(reply.json).toJson(QJsonDocument::Indented).constData(), stdout);
    const QJsonValue err = reply.json.value(QStringLiteral("err"));
    return err.isDouble() && err.toDouble() == 0 ? 0 : 3;
}
