/*
 * Keeps one extra connection busy on a thread started from the member initializer; the constructor
 * spins until the thread sets m_ready. m_thread is declared last in the class, so every atomic it
 * touches is constructed before it runs, and the test reads those counters from its own thread
 * while the loop writes them.
 */
#include "probeclient.h"

#include "frameclient.h"

#include <QElapsedTimer>
#include <QJsonObject>

#include <chrono>

ProbeClient::ProbeClient(const QString &socket)
    : m_thread([this, socket] {
          FrameClient c;
          // A first connect that fails counts as one unanswered and ends the thread at once.
          if (!c.connectTo(socket, 5000)) {
              ++m_unanswered;
              m_ready = true;
              return;
          }
          // Answered once before the test goes on: a client that is already
          // served when the hostile peers come.
          if (c.call(QJsonObject{{"cmd", "no_such_command"}}, 10000).value("err").toInt() != 9972)
              ++m_unanswered;
          m_ready = true;
          while (!m_stop) {
              QElapsedTimer rtt;
              rtt.start();
              if (c.call(QJsonObject{{"cmd", "no_such_command"}}, 10000).value("err").toInt() != 9972) {
                  ++m_unanswered;
                  c.close();
                  // After a miss the connection starts afresh; if that fails the thread ends and
                  // the counters stop.
                  if (!c.connectTo(socket, 5000))
                      return;
              }
              // The measured time includes the reconnect after a miss.
              if (rtt.elapsed() > m_slowest)
                  m_slowest = rtt.elapsed();
              ++m_calls;
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
      })
{
    while (!m_ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ProbeClient::~ProbeClient() { finish(); }

void ProbeClient::finish()
{
    // The loop checks m_stop only between calls, so joining can wait for a call's time-out, a
    // reconnect and the 100 ms sleep.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}
