#ifndef PROBECLIENT_H
#define PROBECLIENT_H

#include <QString>

#include <atomic>
#include <thread>

// Another client of the agent's local channel, beside an attack: answered
// once before the constructor returns (a client already served when the
// attack begins), then on a thread of its own it sends a command no router
// serves every 100 ms and
// waits for its 9972, from construction until finish(), keeping the
// slowest round trip and the commands left unanswered (after which it
// connects anew).
class ProbeClient
{
public:
    explicit ProbeClient(const QString &socket);
    ~ProbeClient();
    ProbeClient(const ProbeClient &) = delete;
    ProbeClient &operator=(const ProbeClient &) = delete;

    void finish();
    qint64 slowestMs() const { return m_slowest; }
    int unanswered() const { return m_unanswered; }
    int calls() const { return m_calls; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ready{false};
    std::atomic<qint64> m_slowest{0};
    std::atomic<int> m_unanswered{0};
    std::atomic<int> m_calls{0};
    std::thread m_thread;
};

#endif
