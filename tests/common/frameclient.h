#ifndef FRAMECLIENT_H
#define FRAMECLIENT_H

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// A blocking client of the agent's local channel over a plain AF_UNIX
// socket: what a local program on the appliance does, byte for byte.
class FrameClient
{
public:
    FrameClient() = default;
    ~FrameClient();
    FrameClient(const FrameClient &) = delete;
    FrameClient &operator=(const FrameClient &) = delete;

    bool connectTo(const QString &path, int timeoutMs = 5000);
    void close();
    bool isConnected() const { return m_fd >= 0; }
    // The connected socket, for tests that drive it by hand (non-blocking
    // floods and the like).
    int descriptor() const { return m_fd; }

    bool sendRaw(const QByteArray &bytes);
    bool send(const QJsonObject &command);
    // The next data frame's JSON (keep-alives skipped); false on time-out or
    // when the peer closed the connection.
    bool readReply(QJsonObject &reply, int timeoutMs = 30000);
    // The raw bytes of the next frame, as the agent wrote them.
    bool readFrameBytes(QByteArray &frame, int timeoutMs = 30000);
    QJsonObject call(const QJsonObject &command, int timeoutMs = 30000);
    QJsonObject call(const QString &cmd, const QJsonObject &params = QJsonObject(), int timeoutMs = 30000);
    // True when the peer closes the connection within the time, with no
    // bytes sent before the close.
    bool waitClosedSilently(int timeoutMs);

private:
    bool fill(int want, int timeoutMs);
    int m_fd = -1;
    QByteArray m_buffer;
};

#endif
